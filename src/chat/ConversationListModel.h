#pragma once

#include "storage/WorkspaceTypes.h"

#include <QAbstractListModel>
#include <QList>
#include <QSet>
#include <QSortFilterProxyModel>
#include <QString>
#include <QUuid>

#include <optional>

namespace nimbra {

// The window's conversations, one row each in stored order (the newest at the end), with the
// selection, the unread marks, the search, the rename and delete requests and the multi-select.
// Every change is made with row operations: one conversation changed is one row's dataChanged,
// and what happened to its messages is told by messagesChanged with the ids touched, so that a
// timeline redraws only those. The list is never empty.
class ConversationListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(QUuid selectedConversationID READ selectedConversationID NOTIFY
                       selectedConversationIDChanged)
    Q_PROPERTY(QSet<QUuid> unreadConversationIDs READ unreadConversationIDs NOTIFY
                       unreadConversationIDsChanged)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    Q_PROPERTY(QString renameDraft READ renameDraft WRITE setRenameDraft NOTIFY renameDraftChanged)
    Q_PROPERTY(std::optional<QUuid> renamingConversationID READ renamingConversationID WRITE
                       setRenamingConversationID NOTIFY renamingConversationIDChanged)
    Q_PROPERTY(std::optional<QUuid> deletingConversationID READ deletingConversationID WRITE
                       setDeletingConversationID NOTIFY deletingConversationIDChanged)
    Q_PROPERTY(bool isConfirmingClearAll READ isConfirmingClearAll WRITE setIsConfirmingClearAll
                       NOTIFY isConfirmingClearAllChanged)
    Q_PROPERTY(bool isSelectingConversations READ isSelectingConversations WRITE
                       setIsSelectingConversations NOTIFY isSelectingConversationsChanged)
    Q_PROPERTY(QSet<QUuid> selectedConversationIDs READ selectedConversationIDs WRITE
                       setSelectedConversationIDs NOTIFY selectedConversationIDsChanged)

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        TitleRole,
        CreatedAtRole,
        UpdatedAtRole,
        MessageCountRole,
        IsSelectedRole, // the conversation shown in the pane
        IsUnreadRole,
        IsTickedRole, // ticked in multi-select mode
    };
    Q_ENUM(Role)

    // What happened to a conversation's messages.
    enum class MessageChange { appended, edited, removed };
    Q_ENUM(MessageChange)

    // Seeded with one new empty conversation, selected.
    explicit ConversationListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The conversations in stored order.
    const QList<ConversationThread> &conversations() const { return m_conversations; }
    // The row of a conversation; -1 when there is none.
    int rowOf(const QUuid &id) const;
    bool contains(const QUuid &id) const { return rowOf(id) >= 0; }

    QUuid selectedConversationID() const { return m_selectedConversationID; }
    const QSet<QUuid> &unreadConversationIDs() const { return m_unreadConversationIDs; }
    const QString &searchText() const { return m_searchText; }
    void setSearchText(const QString &value);
    const QString &renameDraft() const { return m_renameDraft; }
    void setRenameDraft(const QString &value);
    const std::optional<QUuid> &renamingConversationID() const { return m_renamingConversationID; }
    void setRenamingConversationID(const std::optional<QUuid> &value);
    const std::optional<QUuid> &deletingConversationID() const { return m_deletingConversationID; }
    void setDeletingConversationID(const std::optional<QUuid> &value);
    bool isConfirmingClearAll() const { return m_isConfirmingClearAll; }
    void setIsConfirmingClearAll(bool value);
    bool isSelectingConversations() const { return m_isSelectingConversations; }
    void setIsSelectingConversations(bool value);
    const QSet<QUuid> &selectedConversationIDs() const { return m_selectedConversationIDs; }
    void setSelectedConversationIDs(const QSet<QUuid> &value);

    ConversationThread activeConversation() const;
    QList<WorkspaceMessage> messages() const;
    qsizetype messageCount() const;
    // Whether a conversation matches the search: its title or a message's text contains the
    // trimmed search text (canonically equivalent forms alike, any case). Everything matches an
    // empty search.
    bool matchesSearch(const ConversationThread &conversation) const;
    // The conversations that match the search, the most recently updated first.
    QList<ConversationThread> filteredConversations() const;

    void selectConversation(const QUuid &id);
    void newConversation();
    void beginRenamingActiveConversation();
    void renameConversation(const QUuid &id, const QString &text);
    void deleteConversation(const QUuid &id);
    void clearAllConversations();
    void beginConversationSelection(const QUuid &id);
    void toggleConversationSelection(const QUuid &id);
    void finishConversationSelection();
    void deleteSelectedConversations();
    // Appends to the conversation (none: the message is dropped), then drops the oldest messages
    // over the workspace's limit, first conversation first. `titleForUntitled`: the title a
    // conversation still called "新对话" takes with this message.
    void appendMessage(const WorkspaceMessage &message, const QUuid &conversationID,
                       const std::optional<QString> &titleForUntitled = std::nullopt);
    // Puts `message` in place of the conversation's message with its id (a streamed or edited
    // message); false when there is none.
    bool updateMessage(const WorkspaceMessage &message, const QUuid &conversationID);
    bool removeMessage(const QUuid &messageID, const QUuid &conversationID);
    void markUnread(const QUuid &id);

    // The list as loaded, before anyone observes it.
    void restore(const QList<ConversationThread> &conversations, QUuid selected);
    // Brings the list to `target` (never empty) row by row: rows that are gone are removed, new
    // ones inserted, moved ones moved and changed ones changed; the rest stay untouched. Selects
    // `selected`, drops unread and ticked marks of conversations that are gone.
    void replaceConversations(const QList<ConversationThread> &target, const QUuid &selected);

    static ConversationThread freshConversation();

signals:
    void selectedConversationIDChanged();
    void unreadConversationIDsChanged();
    void searchTextChanged();
    void renameDraftChanged();
    void renamingConversationIDChanged();
    void deletingConversationIDChanged();
    void isConfirmingClearAllChanged();
    void isSelectingConversationsChanged();
    void selectedConversationIDsChanged();
    // The messages of one conversation that were appended, edited or removed.
    void messagesChanged(const QUuid &conversationID,
                         nimbra::ConversationListModel::MessageChange change,
                         const QList<QUuid> &messageIDs);
    // Conversations the user deleted (not those dropped by a limit), for the account service.
    void conversationsDeleted(const QList<QUuid> &ids);
    // What is saved of the list changed (the conversations or the selection).
    void workspaceChanged();
    // The user went to a conversation afresh (chose one, made one, cleared all): the composer
    // starts empty, and takes the focus when `focusComposer`.
    void conversationEntered(bool focusComposer);

private:
    void setSelectedConversationID(const QUuid &value);
    void setUnreadConversationIDs(const QSet<QUuid> &value);
    // Emits dataChanged for the rows of the ids in exactly one of the two sets.
    void rowsFlipped(const QSet<QUuid> &before, const QSet<QUuid> &after, int role);
    void insertConversation(int row, const ConversationThread &conversation);
    // Removes rows [first, last].
    void removeRows(int first, int last);
    // Removes the rows whose conversations `doomed` accepts, in runs; their ids in list order.
    template<typename Predicate>
    QList<QUuid> removeWhere(Predicate doomed);
    // Puts `next` in place of the conversation at `row` (the same id): one dataChanged for the
    // row and the message changes, only when something differs.
    void replaceAt(int row, const ConversationThread &next);
    void rowChanged(int row, const QList<int> &roles);
    // Drops the oldest messages over the limit, first conversation first.
    void trimMessages();

    QList<ConversationThread> m_conversations;
    qsizetype m_messageCount = 0; // over all conversations
    QUuid m_selectedConversationID;
    QSet<QUuid> m_unreadConversationIDs;
    QString m_searchText;
    QString m_searchQuery; // the search text trimmed and composed, as compared
    QString m_renameDraft;
    std::optional<QUuid> m_renamingConversationID;
    std::optional<QUuid> m_deletingConversationID;
    bool m_isConfirmingClearAll = false;
    bool m_isSelectingConversations = false;
    QSet<QUuid> m_selectedConversationIDs;
};

// The conversations as the sidebar lists them: those that match the search, the most recently
// updated first. A search keystroke only removes and inserts the rows that stop or start
// matching.
class ConversationSearchModel : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit ConversationSearchModel(ConversationListModel *conversations,
                                     QObject *parent = nullptr);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const override;
    bool lessThan(const QModelIndex &left, const QModelIndex &right) const override;

private:
    ConversationListModel *m_conversations;
};

} // namespace nimbra
