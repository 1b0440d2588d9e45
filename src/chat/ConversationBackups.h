#pragma once

#include "chat/ChatTypes.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace nimbra {

struct ChatServices;
class ConversationListModel;

// Backups of the conversations: the current one or the ticked ones as Markdown, all of them as
// JSON, and a backup brought back in after the user confirms what it holds. Also shows the data
// folder in the file manager.
class ConversationBackups : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::optional<WorkspaceState> pendingImportedState READ pendingImportedState NOTIFY
                       pendingImportedStateChanged)
    Q_PROPERTY(bool isConfirmingImport READ isConfirmingImport WRITE setIsConfirmingImport NOTIFY
                       isConfirmingImportChanged)

public:
    // `workspaceState`: the workspace as it would be saved now. `showError`: where failures go.
    ConversationBackups(std::shared_ptr<const ChatServices> services,
                        ConversationListModel &conversations,
                        std::function<WorkspaceState()> workspaceState, ErrorReport showError,
                        QObject *parent = nullptr);
    ~ConversationBackups() override;

    const std::optional<WorkspaceState> &pendingImportedState() const
    {
        return m_pendingImportedState;
    }
    bool isConfirmingImport() const { return m_isConfirmingImport; }
    void setIsConfirmingImport(bool value);

    void exportCurrentConversation();
    void exportSelectedConversations();
    void exportConversations();
    // Asks for a backup; a readable one waits for the user's confirmation.
    void chooseConversationBackup();
    QString pendingImportSummary() const;
    // Brings in what fits within the workspace's limits and is not there yet.
    void confirmConversationImport();
    void cancelConversationImport();
    void revealDataFolder();

signals:
    void pendingImportedStateChanged();
    void isConfirmingImportChanged();

private:
    void setPendingImportedState(const std::optional<WorkspaceState> &value);

    std::shared_ptr<const ChatServices> m_services;
    ConversationListModel &m_conversations;
    std::function<WorkspaceState()> m_workspaceState;
    ErrorReport m_showError;

    std::optional<WorkspaceState> m_pendingImportedState;
    bool m_isConfirmingImport = false;
};

} // namespace nimbra
