#pragma once

#include <QWidget>

class QCheckBox;
class QComboBox;

namespace nimbra {

class SegmentedPicker;
class WorkspaceSettings;

// The "通用" section: appearance, accent colour, message times and the send key, each written
// into the workspace preferences with only its own field changed.
class GeneralSettingsSection : public QWidget {
    Q_OBJECT
public:
    explicit GeneralSettingsSection(WorkspaceSettings *settings, QWidget *parent = nullptr);

private:
    void refresh();

    WorkspaceSettings *m_settings;
    SegmentedPicker *m_appearance;
    QComboBox *m_accent;
    QCheckBox *m_timestamps;
    QComboBox *m_sendKey;
};

} // namespace nimbra
