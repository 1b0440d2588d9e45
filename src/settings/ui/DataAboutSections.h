#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;

namespace nimbra {

class ChatController;

// The data section's buttons and notices, shared by the data and about sections.
namespace dataActions {
QPushButton *exportAllConversationsButton(ChatController *controller, QWidget *parent);
QPushButton *importConversationBackupButton(ChatController *controller, QWidget *parent);
// Only raises the settings window's confirmation.
QPushButton *clearAllConversationsButton(ChatController *controller, QWidget *parent);
QString localPhotoPrivacyCopy();
QString importantAnswerWarning();
} // namespace dataActions

// The "数据与隐私" section: what the workspace holds and where, import, export, the folder in the
// file manager, and clearing all conversations.
class DataSettingsSection : public QWidget {
    Q_OBJECT
public:
    // `dataFolder`: the folder the workspace lives in, shown as it is (the home folder as "~").
    DataSettingsSection(ChatController *controller, const QString &dataFolder,
                        QWidget *parent = nullptr);

    // The home folder at the start of a path written "~".
    static QString displayedFolder(const QString &folder, const QString &home);

private:
    void refreshCounts();

    ChatController *m_controller;
    QLabel *m_conversations;
    QLabel *m_messages;
};

// The "关于" section: icon, name and version, the local-first note and the answer warning.
class AboutSettingsSection : public QWidget {
    Q_OBJECT
public:
    explicit AboutSettingsSection(QWidget *parent = nullptr);

    // The version the program was built as (the project's), "1.0" when the build gives none.
    static QString appVersion();
};

} // namespace nimbra
