#pragma once

#include <QWidget>

class QComboBox;

namespace nimbra {

class SettingsLabel;
class WorkspaceSettings;

// The "语言" section: the reply language, one of the 30 entries of the reply-language table.
class LanguageSettingsSection : public QWidget {
    Q_OBJECT
public:
    explicit LanguageSettingsSection(WorkspaceSettings *settings, QWidget *parent = nullptr);

private:
    void refresh();

    WorkspaceSettings *m_settings;
    QComboBox *m_picker;
    SettingsLabel *m_caption;
};

} // namespace nimbra
