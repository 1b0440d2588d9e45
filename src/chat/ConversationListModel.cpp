/*
 * Keeps the conversation list, its message total and the marks on it (shown, unread, ticked), and
 * tells views about each kind of change with its own signal. Public operations go through a few
 * row helpers, which wrap list changes in Qt's begin/end or dataChanged calls and adjust
 * m_messageCount along the way. The mark setters work out which rows look different and repaint
 * those. Operations emit workspaceChanged once the list and selection agree again, and deletions
 * are announced after that. ConversationSearchModel sits on top as a filtered and sorted view,
 * asking the list itself whether a row matches.
 */
#include "chat/ConversationListModel.h"

#include "platform/Notify.h"
#include "platform/Text.h"
#include "storage/WorkspacePersistenceStore.h"

#include <QHash>

namespace nimbra {

namespace {

// Composes characters, so that an "é" typed as one code point equals an "e" followed by a
// combining accent. Case is left alone here; matchesSearch ignores it when comparing. Query and
// searched text must both pass through this.
QString searchForm(const QString &text)
{
    return text.normalized(QString::NormalizationForm_C);
}

// The messages of `before` that `after` no longer has, has anew, or has changed, by id.
struct MessageDiff {
    QList<QUuid> removed, appended, edited;
};

// Compares by id. With before holding 1, 2, 3 and after holding a changed 2, the same 3 and a new
// 4, the result is removed 1, edited 2, appended 4. Each list keeps the order of the messages it
// was read from.
MessageDiff diffMessages(const QList<WorkspaceMessage> &before,
                         const QList<WorkspaceMessage> &after)
{
    MessageDiff diff;
    // Points into `before` to avoid copying messages, so `before` must stay unmodified until the
    // diff is done.
    QHash<QUuid, const WorkspaceMessage *> old;
    old.reserve(before.size());
    for (const auto &message : before)
        old.insert(message.id, &message);
    // Ids seen in `after`; what is in `before` but not here was removed.
    QSet<QUuid> kept;
    for (const auto &message : after) {
        const WorkspaceMessage *was = old.value(message.id);
        if (!was)
            diff.appended.append(message.id);
        else if (!(*was == message))
            diff.edited.append(message.id);
        kept.insert(message.id);
    }
    for (const auto &message : before) {
        if (!kept.contains(message.id))
            diff.removed.append(message.id);
    }
    return diff;
}

} // namespace

// Both times come from one reading of the clock, so a new conversation starts with createdAt equal
// to updatedAt.
ConversationThread ConversationListModel::freshConversation()
{
    const Date now = codec::now();
    return ConversationThread{.id = codec::newUuid(),
                              .title = ConversationThread::defaultTitle(),
                              .createdAt = now,
                              .updatedAt = now,
                              .messages = {}};
}

ConversationListModel::ConversationListModel(QObject *parent) : QAbstractListModel(parent)
{
    // The id is needed twice, in the list and as the selection, so the seed is made once and kept.
    // It has no messages, which agrees with m_messageCount starting at 0.
    const ConversationThread seed = freshConversation();
    m_conversations = {seed};
    m_selectedConversationID = seed.id;
}

int ConversationListModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : int(m_conversations.size());
}

QVariant ConversationListModel::data(const QModelIndex &index, int role) const
{
    // Rejects invalid, out-of-range and child indexes, so that the at() below stays within the
    // list.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const ConversationThread &conversation = m_conversations.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case TitleRole: return conversation.title;
    case IdRole: return conversation.id;
    case CreatedAtRole: return conversation.createdAt;
    case UpdatedAtRole: return conversation.updatedAt;
    case MessageCountRole: return conversation.messages.size();
    // The next three roles are not stored in the conversation but looked up in the marks, which is
    // why a change of marks has to go through rowsFlipped to reach the views.
    case IsSelectedRole: return conversation.id == m_selectedConversationID;
    case IsUnreadRole: return m_unreadConversationIDs.contains(conversation.id);
    case IsTickedRole: return m_selectedConversationIDs.contains(conversation.id);
    default: return {};
    }
}

QHash<int, QByteArray> ConversationListModel::roleNames() const
{
    // Replaces the base class's names altogether, so "display" has to be listed again.
    return {{Qt::DisplayRole, "display"},   {IdRole, "id"},
            {TitleRole, "title"},           {CreatedAtRole, "createdAt"},
            {UpdatedAtRole, "updatedAt"},   {MessageCountRole, "messageCount"},
            {IsSelectedRole, "isSelected"}, {IsUnreadRole, "isUnread"},
            {IsTickedRole, "isTicked"}};
}

// A linear search, run anew at each call: rows shift with inserts, removals and moves, so a row
// number must not be kept across them.
int ConversationListModel::rowOf(const QUuid &id) const
{
    for (qsizetype row = 0; row < m_conversations.size(); ++row) {
        if (m_conversations.at(row).id == id)
            return int(row);
    }
    return -1;
}

// Properties

void ConversationListModel::setSearchText(const QString &value)
{
    if (m_searchText == value)
        return;
    m_searchText = value;
    // Must be up to date before the signal, because ConversationSearchModel filters again in
    // response and reads it through matchesSearch. Text made only of spaces becomes an empty
    // query, which matches everything.
    m_searchQuery = searchForm(text::trimmed(value));
    emit searchTextChanged();
}

void ConversationListModel::setRenameDraft(const QString &value)
{
    assignAndNotify(this, m_renameDraft, value, &ConversationListModel::renameDraftChanged);
}

void ConversationListModel::setRenamingConversationID(const std::optional<QUuid> &value)
{
    assignAndNotify(this, m_renamingConversationID, value,
                    &ConversationListModel::renamingConversationIDChanged);
}

void ConversationListModel::setDeletingConversationID(const std::optional<QUuid> &value)
{
    assignAndNotify(this, m_deletingConversationID, value,
                    &ConversationListModel::deletingConversationIDChanged);
}

void ConversationListModel::setIsConfirmingClearAll(bool value)
{
    assignAndNotify(this, m_isConfirmingClearAll, value,
                    &ConversationListModel::isConfirmingClearAllChanged);
}

void ConversationListModel::setIsSelectingConversations(bool value)
{
    assignAndNotify(this, m_isSelectingConversations, value,
                    &ConversationListModel::isSelectingConversationsChanged);
}

// The new set is stored before rowsFlipped runs, since a view answering dataChanged reads
// IsTickedRole from the member. The old set is kept aside to find the rows that differ.
void ConversationListModel::setSelectedConversationIDs(const QSet<QUuid> &value)
{
    if (m_selectedConversationIDs == value)
        return;
    const QSet<QUuid> before = m_selectedConversationIDs;
    m_selectedConversationIDs = value;
    rowsFlipped(before, value, IsTickedRole);
    emit selectedConversationIDsChanged();
}

// Repaints at most two rows, the one left and the one entered. It does not emit workspaceChanged;
// its callers do so when the rest of their change is complete.
void ConversationListModel::setSelectedConversationID(const QUuid &value)
{
    if (m_selectedConversationID == value)
        return;
    const QUuid before = m_selectedConversationID;
    m_selectedConversationID = value;
    rowsFlipped({before}, {value}, IsSelectedRole);
    emit selectedConversationIDChanged();
}

// Follows the same order as the ticks: store, repaint the rows that differ, then announce the set
// as a whole.
void ConversationListModel::setUnreadConversationIDs(const QSet<QUuid> &value)
{
    if (m_unreadConversationIDs == value)
        return;
    const QSet<QUuid> before = m_unreadConversationIDs;
    m_unreadConversationIDs = value;
    rowsFlipped(before, value, IsUnreadRole);
    emit unreadConversationIDsChanged();
}

// With before {A, B} and after {B, C}, the first pass reports A, the second C, and B is skipped in
// both.
void ConversationListModel::rowsFlipped(const QSet<QUuid> &before, const QSet<QUuid> &after,
                                        int role)
{
    for (const QSet<QUuid> *set : {&before, &after}) {
        const QSet<QUuid> &other = set == &before ? after : before;
        for (const QUuid &id : *set) {
            if (other.contains(id))
                continue;
            // An id may have no row any more: removeRows clears marks after the rows are gone, and
            // then there is nothing to repaint.
            if (const int row = rowOf(id); row >= 0)
                rowChanged(row, {role});
        }
    }
}

// Reading

ConversationThread ConversationListModel::activeConversation() const
{
    // The selected id can briefly have no row, for example while a deletion has removed it but not
    // yet chosen another. Listeners that read at that moment get the first conversation instead.
    const int row = rowOf(m_selectedConversationID);
    return m_conversations.value(row >= 0 ? row : 0);
}

QList<WorkspaceMessage> ConversationListModel::messages() const
{
    return activeConversation().messages;
}

// Counts the messages of all conversations, unlike messages(), which returns those of the active
// one. The total is maintained by the row operations, so any new code that adds or drops messages
// must adjust it too.
qsizetype ConversationListModel::messageCount() const
{
    return m_messageCount;
}

bool ConversationListModel::matchesSearch(const ConversationThread &conversation) const
{
    if (m_searchQuery.isEmpty())
        return true;
    // Normalizes the text on each call, so a search costs time in proportion to all the text it
    // has to look at. The title is tried first, which spares the messages when it matches.
    auto matches = [&](const QString &text) {
        return searchForm(text).contains(m_searchQuery, Qt::CaseInsensitive);
    };
    if (matches(conversation.title))
        return true;
    return std::any_of(conversation.messages.cbegin(), conversation.messages.cend(),
                       [&](const WorkspaceMessage &message) { return matches(message.text); });
}

QList<ConversationThread> ConversationListModel::filteredConversations() const
{
    QList<ConversationThread> result;
    for (const auto &conversation : m_conversations) {
        if (matchesSearch(conversation))
            result.append(conversation);
    }
    // Stable, so conversations with equal times stay in stored order, the same order
    // ConversationSearchModel gives.
    std::stable_sort(result.begin(), result.end(),
                     [](const ConversationThread &a, const ConversationThread &b) {
                         return a.updatedAt > b.updatedAt;
                     });
    return result;
}

// Row operations

void ConversationListModel::rowChanged(int row, const QList<int> &roles)
{
    const QModelIndex changed = index(row);
    emit dataChanged(changed, changed, roles);
}

// `row` may equal the list's size, which appends. No messagesChanged is sent for the messages that
// come along; listeners learn of them from the inserted row.
void ConversationListModel::insertConversation(int row, const ConversationThread &conversation)
{
    beginInsertRows({}, row, row);
    m_conversations.insert(row, conversation);
    m_messageCount += conversation.messages.size();
    endInsertRows();
}

// Does not look after the selection or the rule that the list is never empty: callers add a
// replacement first if needed, and select another conversation afterwards.
void ConversationListModel::removeRows(int first, int last)
{
    QSet<QUuid> gone;
    beginRemoveRows({}, first, last);
    // Counts and ids are collected before the removal, while the rows can still be read.
    for (int row = first; row <= last; ++row) {
        m_messageCount -= m_conversations.at(row).messages.size();
        gone.insert(m_conversations.at(row).id);
    }
    m_conversations.remove(first, last - first + 1);
    endRemoveRows();
    // Marks never outlive their conversation, however it went (deleted, dropped by the limit):
    // a tick left behind would be counted and acted on.
    if (m_selectedConversationIDs.intersects(gone))
        setSelectedConversationIDs(QSet<QUuid>(m_selectedConversationIDs).subtract(gone));
    if (m_unreadConversationIDs.intersects(gone))
        setUnreadConversationIDs(QSet<QUuid>(m_unreadConversationIDs).subtract(gone));
}

// Takes the rows in runs: with rows 1, 2 and 4 of five doomed, row 4 goes first, then rows 1 to 2
// together, and the ids come back as those of 1, 2, 4. The predicate is called between removals,
// so it must not depend on state that removeRows changes.
template<typename Predicate>
QList<QUuid> ConversationListModel::removeWhere(Predicate doomed)
{
    QList<QUuid> removed;
    // From the end, so that the rows ahead keep their numbers; a run of rows goes at once.
    for (int last = int(m_conversations.size()) - 1; last >= 0;) {
        if (!doomed(m_conversations.at(last))) {
            --last;
            continue;
        }
        int first = last;
        while (first > 0 && doomed(m_conversations.at(first - 1)))
            --first;
        // Walks down and prepends, which leaves the ids in list order although the runs are found
        // from the end.
        for (int row = last; row >= first; --row)
            removed.prepend(m_conversations.at(row).id);
        removeRows(first, last);
        last = first - 1;
    }
    return removed;
}

// Nothing is emitted when both are equal, so replaceConversations can call this for each row
// without causing needless redraws.
void ConversationListModel::replaceAt(int row, const ConversationThread &next)
{
    ConversationThread &current = m_conversations[row];
    if (current == next)
        return;
    // The diff has to be taken before `current` is overwritten. When only the title or a time
    // differs, the message lists are equal and no diff is built.
    const MessageDiff diff = current.messages == next.messages
            ? MessageDiff{}
            : diffMessages(current.messages, next.messages);
    m_messageCount += next.messages.size() - current.messages.size();
    current = next;
    // An empty role list means that any role may have changed. The row already holds the new
    // content here, so listeners of this and of the signals below read the new state.
    rowChanged(row, {});
    const QUuid id = next.id;
    if (!diff.removed.isEmpty())
        emit messagesChanged(id, MessageChange::removed, diff.removed);
    if (!diff.edited.isEmpty())
        emit messagesChanged(id, MessageChange::edited, diff.edited);
    if (!diff.appended.isEmpty())
        emit messagesChanged(id, MessageChange::appended, diff.appended);
}

// If the limit were 10 and the conversations held 0, 3 and 9 messages, the excess is 2: the first
// row has nothing to give, the second loses its two oldest, and the loop stops at 10. A
// conversation emptied this way keeps its row.
void ConversationListModel::trimMessages()
{
    for (int row = 0; row < m_conversations.size()
         && m_messageCount > WorkspacePersistenceStore::maximumMessages;
         ++row) {
        ConversationThread &conversation = m_conversations[row];
        const qsizetype excess
                = std::min(m_messageCount - WorkspacePersistenceStore::maximumMessages,
                           conversation.messages.size());
        if (excess == 0)
            continue;
        // The ids are noted before the messages are removed, since messagesChanged has to name
        // them.
        QList<QUuid> dropped;
        dropped.reserve(excess);
        for (qsizetype i = 0; i < excess; ++i)
            dropped.append(conversation.messages.at(i).id);
        conversation.messages.remove(0, excess);
        m_messageCount -= excess;
        rowChanged(row, {});
        emit messagesChanged(conversation.id, MessageChange::removed, dropped);
    }
}

// `selected` is a copy: callers may name a conversation of the list being replaced.
void ConversationListModel::restore(const QList<ConversationThread> &conversations, QUuid selected)
{
    // Uses a model reset instead of row signals, and sets the selection without emitting
    // selectedConversationIDChanged. After start-up, use replaceConversations, which reports each
    // change.
    beginResetModel();
    m_conversations = conversations.isEmpty() ? QList{freshConversation()} : conversations;
    m_messageCount = 0;
    for (const auto &conversation : m_conversations)
        m_messageCount += conversation.messages.size();
    // Checked against the new list, which is already in place; an unknown id falls back to the
    // last conversation.
    m_selectedConversationID = contains(selected) ? selected : m_conversations.last().id;
    endResetModel();
    // Marks are cut down to ids that still exist, after the reset has ended, so that the setters'
    // row signals refer to the new rows.
    QSet<QUuid> ids;
    for (const auto &conversation : m_conversations)
        ids.insert(conversation.id);
    setSelectedConversationIDs(QSet<QUuid>(m_selectedConversationIDs).intersect(ids));
    setUnreadConversationIDs(QSet<QUuid>(m_unreadConversationIDs).intersect(ids));
}

// Going from A, B, C to C, A, D: D is appended, B is removed, which leaves A, C, D, and then C
// moves from row 1 to row 0. A and D are by then in place and get a dataChanged only if their
// content differs. The ids in `target` must be distinct.
void ConversationListModel::replaceConversations(const QList<ConversationThread> &target,
                                                 const QUuid &selected)
{
    Q_ASSERT(!target.isEmpty());
    QHash<QUuid, int> wanted;
    for (int i = 0; i < target.size(); ++i)
        wanted.insert(target.at(i).id, i);
    // What stays keeps a row; the selection moves before its row may go.
    if (!wanted.contains(m_selectedConversationID) && wanted.contains(selected))
        setSelectedConversationID(selected);
    // The new ones first, so that the list is never empty.
    for (const auto &conversation : target) {
        if (!contains(conversation.id))
            insertConversation(int(m_conversations.size()), conversation);
    }
    removeWhere([&](const ConversationThread &c) { return !wanted.contains(c.id); });
    // Every id is there now: put each in its place and bring it up to date.
    for (int i = 0; i < target.size(); ++i) {
        // Rows before i are already settled, so the wanted row is at i or further down. Moves
        // therefore go upwards, which lets beginMoveRows take i itself as the destination.
        const int at = rowOf(target.at(i).id);
        if (at != i) {
            beginMoveRows({}, at, at, {}, i);
            m_conversations.move(at, i);
            endMoveRows();
        }
        replaceAt(i, target.at(i));
    }
    setSelectedConversationID(selected);
    QSet<QUuid> ids(wanted.keyBegin(), wanted.keyEnd());
    setUnreadConversationIDs(QSet<QUuid>(m_unreadConversationIDs).intersect(ids));
    setSelectedConversationIDs(QSet<QUuid>(m_selectedConversationIDs).intersect(ids));
    emit workspaceChanged();
}

// Operations

void ConversationListModel::selectConversation(const QUuid &id)
{
    if (!contains(id))
        return;
    // Choosing the conversation already shown changes no selection, but the two signals at the end
    // are still sent, so the composer is entered afresh.
    setSelectedConversationID(id);
    setUnreadConversationIDs(QSet<QUuid>(m_unreadConversationIDs) - QSet<QUuid>{id});
    emit workspaceChanged();
    emit conversationEntered(true);
}

void ConversationListModel::newConversation()
{
    const ConversationThread conversation = freshConversation();
    // Added at the end before old ones are dropped from the front, so the new conversation is not
    // among those removed. With a limit of 3 and three conversations present, the fourth makes the
    // excess 1 and row 0 goes.
    insertConversation(int(m_conversations.size()), conversation);
    const qsizetype excess
            = m_conversations.size() - WorkspacePersistenceStore::maximumConversations;
    if (excess > 0)
        removeRows(0, int(excess) - 1);
    setSelectedConversationID(conversation.id);
    emit workspaceChanged();
    emit conversationEntered(true);
}

void ConversationListModel::beginRenamingActiveConversation()
{
    // The draft is filled before the request is announced, so whoever reacts to the new id finds
    // the current title ready.
    const ConversationThread active = activeConversation();
    setRenameDraft(active.title);
    setRenamingConversationID(active.id);
}

void ConversationListModel::renameConversation(const QUuid &id, const QString &text)
{
    const QString title = text::trimmed(text);
    const int row = rowOf(id);
    // A blank title leaves the old one standing, and updatedAt with it.
    if (title.isEmpty() || row < 0)
        return;
    // Edits a copy and hands it to replaceAt, which compares it with the stored one. The new
    // updatedAt also moves the conversation up in the sidebar.
    ConversationThread renamed = m_conversations.at(row);
    renamed.title = text::scalarPrefix(title, WorkspacePersistenceStore::maximumTitleCharacters);
    renamed.updatedAt = codec::now();
    replaceAt(row, renamed);
    emit workspaceChanged();
}

void ConversationListModel::deleteConversation(const QUuid &id)
{
    const int row = rowOf(id);
    if (row < 0)
        return;
    setUnreadConversationIDs(QSet<QUuid>(m_unreadConversationIDs) - QSet<QUuid>{id});
    // The replacement goes in at row 1, behind the doomed row, so `row` stays right and the list
    // does not become empty in between.
    if (m_conversations.size() == 1)
        insertConversation(1, freshConversation());
    removeRows(row, row);
    // Deleting another conversation leaves the selection alone; deleting the shown one moves it to
    // the last in stored order.
    if (m_selectedConversationID == id)
        setSelectedConversationID(m_conversations.last().id);
    emit workspaceChanged();
    emit conversationsDeleted({id});
}

void ConversationListModel::clearAllConversations()
{
    // The ids are gathered before the blank conversation is added, so that it is not reported as
    // deleted.
    QList<QUuid> old;
    for (const auto &conversation : m_conversations)
        old.append(conversation.id);
    const ConversationThread conversation = freshConversation();
    insertConversation(int(m_conversations.size()), conversation);
    // The blank one is last and must stay: with three old conversations the size is now 4, and
    // rows 0 to 2 are removed.
    removeRows(0, int(m_conversations.size()) - 2);
    setSelectedConversationID(conversation.id);
    setUnreadConversationIDs({});
    setSelectedConversationIDs({});
    emit workspaceChanged();
    emit conversationEntered(false);
    emit conversationsDeleted(old);
}

void ConversationListModel::beginConversationSelection(const QUuid &id)
{
    setIsSelectingConversations(true);
    setSelectedConversationIDs(QSet<QUuid>(m_selectedConversationIDs) << id);
}

void ConversationListModel::toggleConversationSelection(const QUuid &id)
{
    QSet<QUuid> selected = m_selectedConversationIDs;
    // remove() tells whether the id was there, so one call both unticks it and shows whether it
    // needs ticking instead.
    if (!selected.remove(id))
        selected.insert(id);
    setSelectedConversationIDs(selected);
}

void ConversationListModel::finishConversationSelection()
{
    setIsSelectingConversations(false);
    setSelectedConversationIDs({});
}

void ConversationListModel::deleteSelectedConversations()
{
    // A copy is needed: removeRows takes ids out of m_selectedConversationIDs as rows go, while
    // removeWhere still asks the predicate about the remaining ones.
    const QSet<QUuid> ticked = m_selectedConversationIDs;
    const bool any
            = std::any_of(m_conversations.cbegin(), m_conversations.cend(),
                          [&](const ConversationThread &c) { return ticked.contains(c.id); });
    // With nothing ticked in the list, multi-select mode stays on and no signal is sent.
    if (!any)
        return;
    // A blank conversation first when every one goes, so that the list is never empty.
    const bool all
            = std::all_of(m_conversations.cbegin(), m_conversations.cend(),
                          [&](const ConversationThread &c) { return ticked.contains(c.id); });
    if (all)
        insertConversation(int(m_conversations.size()), freshConversation());
    const QList<QUuid> removed
            = removeWhere([&](const ConversationThread &c) { return ticked.contains(c.id); });
    // Checked after the removal; if all were ticked, the last conversation is the blank one just
    // added.
    if (!contains(m_selectedConversationID))
        setSelectedConversationID(m_conversations.last().id);
    setUnreadConversationIDs(QSet<QUuid>(m_unreadConversationIDs)
                             - QSet<QUuid>(removed.cbegin(), removed.cend()));
    emit workspaceChanged();
    finishConversationSelection();
    emit conversationsDeleted(removed);
}

void ConversationListModel::appendMessage(const WorkspaceMessage &message,
                                          const QUuid &conversationID,
                                          const std::optional<QString> &titleForUntitled)
{
    const int row = rowOf(conversationID);
    if (row < 0)
        return;
    ConversationThread &conversation = m_conversations[row];
    // A title is taken over only while the default one is still in place, so a name given by the
    // user is kept.
    if (titleForUntitled && conversation.title == ConversationThread::defaultTitle())
        conversation.title = *titleForUntitled;
    conversation.messages.append(message);
    conversation.updatedAt = codec::now();
    ++m_messageCount;
    rowChanged(row, {});
    // Sent before trimming, so listeners hear of the new message first and of any dropped old ones
    // after it. workspaceChanged follows once the total is within the limit.
    emit messagesChanged(conversationID, MessageChange::appended, {message.id});
    trimMessages();
    emit workspaceChanged();
}

bool ConversationListModel::updateMessage(const WorkspaceMessage &message,
                                          const QUuid &conversationID)
{
    const int row = rowOf(conversationID);
    if (row < 0)
        return false;
    ConversationThread &conversation = m_conversations[row];
    const auto found = std::find_if(conversation.messages.begin(), conversation.messages.end(),
                                    [&](const WorkspaceMessage &m) { return m.id == message.id; });
    if (found == conversation.messages.end())
        return false;
    // An identical message counts as found but leaves updatedAt alone and sends no signals, so
    // repeated updates cause no redraw or reordering.
    if (*found == message)
        return true;
    *found = message;
    conversation.updatedAt = codec::now();
    rowChanged(row, {});
    emit messagesChanged(conversationID, MessageChange::edited, {message.id});
    emit workspaceChanged();
    return true;
}

bool ConversationListModel::removeMessage(const QUuid &messageID, const QUuid &conversationID)
{
    const int row = rowOf(conversationID);
    if (row < 0)
        return false;
    ConversationThread &conversation = m_conversations[row];
    // removeIf returns how many messages went, and the total is lowered by just that number.
    const auto removed = conversation.messages.removeIf(
            [&](const WorkspaceMessage &m) { return m.id == messageID; });
    if (removed == 0)
        return false;
    m_messageCount -= removed;
    rowChanged(row, {});
    emit messagesChanged(conversationID, MessageChange::removed, {messageID});
    emit workspaceChanged();
    return true;
}

void ConversationListModel::markUnread(const QUuid &id)
{
    // Marking a conversation that is already unread changes nothing and emits nothing.
    setUnreadConversationIDs(QSet<QUuid>(m_unreadConversationIDs) << id);
}

// The sidebar's view of the list

ConversationSearchModel::ConversationSearchModel(ConversationListModel *conversations,
                                                 QObject *parent)
    : QSortFilterProxyModel(parent), m_conversations(conversations)
{
    // m_conversations is set in the initializer list, before this call, because the filter and the
    // comparison read the list through it.
    setSourceModel(conversations);
    setSortRole(ConversationListModel::UpdatedAtRole);
    setDynamicSortFilter(true);
    // A proxy keeps source order until sort() is called once; from then on the dynamic setting
    // keeps rows placed as they change.
    sort(0);
    connect(conversations, &ConversationListModel::searchTextChanged, this,
            &ConversationSearchModel::invalidateFilter);
}

// The source is a flat list, so the source row is directly the position in conversations().
// Message texts count as well, so an edited message can make a row appear or vanish.
bool ConversationSearchModel::filterAcceptsRow(int sourceRow, const QModelIndex &) const
{
    return m_conversations->matchesSearch(m_conversations->conversations().at(sourceRow));
}

bool ConversationSearchModel::lessThan(const QModelIndex &left, const QModelIndex &right) const
{
    // Newest first; equal times keep the list's order.
    const auto &conversations = m_conversations->conversations();
    // Returns true when the left one is newer, which turns the ascending sort into newest first.
    // At equal times neither comes before the other.
    return conversations.at(left.row()).updatedAt > conversations.at(right.row()).updatedAt;
}

} // namespace nimbra
