#pragma once

#include "design/ColorRole.h"
#include "runtime/CloudAIProvider.h"

#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

namespace nimbra {

class ActivityIndicator;
class CloudSettings;
class SegmentedPicker;
class SettingsCard;
class SymbolTextLabel;

// The page on which the user picks where answers come from and, for a cloud provider, saves,
// tests and deletes its API key and sets the model name. A view of the cloud settings: it keeps
// nothing, every change goes through them, and every outcome comes back as their status text. The
// settings window and the first-run setup both embed it; it brings no margins, scrolling or
// background of its own.
class CloudAPISettingsView : public QWidget {
    Q_OBJECT
public:
    explicit CloudAPISettingsView(CloudSettings *settings, QWidget *parent = nullptr);

    // The status line's colour: orange when the text tells of something invalid or failed
    // (literally "无效" or "失败"), else the secondary colour.
    static ColorRole statusColorRole(const QString &status);

private:
    void refreshProvider();
    void refreshKeyField();
    void refreshSavedKey();
    void refreshModelField();
    void refreshTesting();
    void refreshStatus();
    void refreshColors();

    CloudSettings *m_settings;
    SettingsCard *m_sourceCard;
    SegmentedPicker *m_picker;
    QLabel *m_pickerLabel;
    QLabel *m_sourceCaption;
    SettingsCard *m_connectionCard;
    QLineEdit *m_keyField;
    SymbolTextLabel *m_savedKeyLabel;
    QLabel *m_savedKeyNote;
    QLineEdit *m_modelField;
    QPushButton *m_saveButton;
    QPushButton *m_testButton;
    ActivityIndicator *m_testingIndicator;
    QPushButton *m_deleteButton;
    QLabel *m_statusLabel;
    SymbolTextLabel *m_keyringNote;
};

} // namespace nimbra
