// Conversation synchronisation: pending deletions, upload, paged download and the merge.

#include "account/MacAccountSyncController.h"

#include "account/MacSyncConversion.h"
#include "platform/Codecs.h"
#include "platform/Memory.h"
#include "storage/WorkspacePersistenceStore.h"

#include <QHash>

#include <algorithm>

namespace nimbra {

namespace {

using RemoteList = tl::expected<QList<MacSyncConversation>, MacAccountSyncError>;

} // namespace

// Synchronises the snapshot with the hub and hands done the merged list, or an error. Without a
// session the snapshot comes back unchanged as a success, so a caller can use the result the same
// way whether signed in or not. A session whose device lacks the sync capability gets an error
// before anything is sent.
void MacAccountSyncController::synchronize(QList<ConversationThread> snapshot, SyncDone done)
{
    // An empty callback is replaced once, so the code below can call done without testing it.
    if (!done)
        done = [](auto) {};
    if (!m_session) {
        later([done, snapshot = std::move(snapshot)] { done(snapshot); });
        return;
    }
    const MacAccountSession session = *m_session;
    if (!session.device.capabilities.contains(QStringLiteral("sync"))) {
        later([done] {
            done(tl::unexpected(MacAccountSyncError::missingCapability(QStringLiteral("sync"))));
        });
        return;
    }
    // Runs may overlap, so they are counted. With two under way the count is 2; the first to end
    // leaves 1 and the syncing state stays on, and the second leaves 0 and turns it off. If an
    // invalidation has already set 0, the lower bound keeps a late ending from making it -1.
    ++m_syncOperationCount;
    setIsSyncing(true);
    setSyncStatus(QStringLiteral("正在同步…"));
    performSynchronization(
            std::move(snapshot), session,
            [this, done](tl::expected<QList<ConversationThread>, MacAccountSyncError> result) {
                // An invalidation meanwhile has already set the count to 0.
                m_syncOperationCount = std::max<qint64>(0, m_syncOperationCount - 1);
                const bool idle = m_syncOperationCount == 0;
                setIsSyncing(!idle);
                // Called after the count is settled, so a callback that starts another run begins
                // from the right number.
                done(std::move(result));
                // Both sides' conversations were in memory at once, some of them twice.
                if (idle)
                    releaseFreeMemorySoon();
            });
}

// Runs the steps strictly in turn: pending deletions, uploads, download, merge. Deletions come
// before the download because a confirmed one leaves the pending set; a list fetched earlier could
// still hold that conversation, and the merge would bring it back.
void MacAccountSyncController::performSynchronization(QList<ConversationThread> local,
                                                      MacAccountSession session, SyncDone done)
{
    // The steps share one snapshot through this pointer. It is not modified, so it can be handed
    // back as it came if the session changes during the run.
    const auto shared = std::make_shared<QList<ConversationThread>>(std::move(local));
    // A run that ends after the session was dropped or replaced reports nothing.
    const auto fail = [this, shared, session, done](const MacAccountSyncError &error) {
        if (!hasSessionToken(session.token)) {
            done(*shared);
            return;
        }
        // The offline status and message are set only if the error was not already dealt with as a
        // session problem. The caller receives the error in both cases.
        if (!handleAuthenticatedError(error, session.token)) {
            setSyncStatus(QStringLiteral("账户暂时离线 · 本机对话仍可使用"));
            setErrorMessage(error.description());
        }
        done(tl::unexpected(error));
    };
    flushPendingDeletions(session, [=, this] {
        uploadConversations(
                shared, session, 0, [=, this](std::optional<MacAccountSyncError> error) {
                    if (error) {
                        fail(*error);
                        return;
                    }
                    loadAllConversations(session, [=, this](RemoteList remote) {
                        if (!remote) {
                            fail(remote.error());
                            return;
                        }
                        // Read after the download, so a deletion started during the run is kept out
                        // too.
                        const QSet<QUuid> pending = pendingDeletionIDs(session.account.id);
                        QList<ConversationThread> merged = merge(*shared, *remote, pending);
                        // The session may have gone during the download. The merged list is then
                        // discarded and the caller gets its own snapshot, so data of a former
                        // account does not enter the local conversations.
                        if (!hasSessionToken(session.token)) {
                            done(*shared);
                            return;
                        }
                        setSyncStatus(QStringLiteral("已同步 · ") + QString::number(merged.size())
                                      + QStringLiteral(" 个对话"));
                        setErrorMessage(std::nullopt);
                        done(std::move(merged));
                    });
                });
    });
}

// Sends the conversations one at a time, each answer starting the next index, up to the list's
// size or the upload limit, whichever is smaller. With three conversations and a higher limit,
// indexes 0, 1 and 2 are sent and index 3 reports success. An error other than 409 stops the
// chain, so the rest is not sent and the download does not start.
void MacAccountSyncController::uploadConversations(
        std::shared_ptr<QList<ConversationThread>> local, MacAccountSession session,
        qsizetype index, std::function<void(std::optional<MacAccountSyncError>)> done)
{
    if (index >= std::min(local->size(), maximumUploadedConversations)) {
        done(std::nullopt);
        return;
    }
    const MacSyncConversation record = MacSyncConversion::syncConversation(local->at(index));
    client(session.baseURL)
            .requestData({.baseURL = session.baseURL,
                          .path = MacHubPaths::conversation(record.id),
                          .method = "PUT",
                          .body = MacHubCall::json(record.toJson()),
                          .token = session.token},
                         this,
                         [this, local, session, index,
                          done](tl::expected<QByteArray, MacAccountSyncError> answer) {
                             // A 409 refuses this conversation alone.
                             if (!answer && !answer.error().isServer(409)) {
                                 done(answer.error());
                                 return;
                             }
                             uploadConversations(local, session, index + 1, done);
                         });
}

// Starts the paged download at cursor 0 and page 0 with an empty list that the page requests fill
// together.
void MacAccountSyncController::loadAllConversations(MacAccountSession session,
                                                    std::function<void(RemoteList)> done)
{
    loadConversationPage(std::move(session), 0, 0, std::make_shared<QList<MacSyncConversation>>(),
                         std::move(done));
}

// Fetches one page, adds it to gathered and calls itself with the cursor from the answer. A
// failure on any page reports only the error, so the merge does not work from a partly loaded
// list.
void MacAccountSyncController::loadConversationPage(
        MacAccountSession session, qint64 cursor, int page,
        std::shared_ptr<QList<MacSyncConversation>> gathered, std::function<void(RemoteList)> done)
{
    client(session.baseURL)
            .send<MacConversationsResponse>(
                    {.baseURL = session.baseURL,
                     .path = MacHubPaths::conversations(cursor),
                     .token = session.token},
                    this,
                    [this, session, cursor, page, gathered,
                     done](tl::expected<MacConversationsResponse, MacAccountSyncError> answer) {
                        if (!answer) {
                            done(tl::unexpected(answer.error()));
                            return;
                        }
                        gathered->append(answer->conversations);
                        // The page is added before this test, so the last one counts too. A short
                        // page means the end, a cursor that did not advance would fetch the same
                        // page again, and the page limit ends the loop in any case. Pages count
                        // from 0: with a limit of 3, page 2 is the last, as 2 + 1 reaches 3.
                        if (answer->conversations.size() < fullConversationPage
                            || answer->cursor <= cursor || page + 1 >= maximumConversationPages) {
                            done(*gathered);
                            return;
                        }
                        loadConversationPage(session, answer->cursor, page + 1, gathered, done);
                    });
}

// ---- Deletions ----

void MacAccountSyncController::deleteConversation(const QUuid &conversationID, Done done)
{
    if (!m_session) {
        later(done);
        return;
    }
    const MacAccountSession session = *m_session;
    // Recorded before the request goes out, so the deletion survives a failed request or a
    // restart. While the id is recorded, synchronisation sends it again and the merge keeps the
    // conversation out.
    addPendingDeletion(session.account.id, conversationID);
    client(session.baseURL)
            .requestData({.baseURL = session.baseURL,
                          .path = MacHubPaths::conversation(conversationID),
                          .method = "DELETE",
                          .token = session.token},
                         this,
                         [this, session, conversationID,
                          done](tl::expected<QByteArray, MacAccountSyncError> answer) {
                             // A 404 says the hub does not have the conversation, which is the
                             // state wanted, so it counts as a confirmation. Otherwise the id
                             // would stay recorded and be sent again in each run.
                             if (answer || answer.error().isServer(404)) {
                                 removePendingDeletion(session.account.id, conversationID);
                             } else if (!handleAuthenticatedError(answer.error(), session.token)
                                        && hasSessionToken(session.token)) {
                                 setSyncStatus(QStringLiteral(
                                         "删除已保存在本机，将在账户服务恢复后同步"));
                             }
                             if (done)
                                 done();
                         });
}

// Sends the deletions recorded for this account. With none recorded, done is called directly,
// before this method returns. done is not tested here, so it must not be empty.
void MacAccountSyncController::flushPendingDeletions(MacAccountSession session, Done done)
{
    const QSet<QUuid> pending = pendingDeletionIDs(session.account.id);
    if (pending.isEmpty()) {
        done();
        return;
    }
    flushPendingDeletion(std::move(session), pending.values(), 0, std::move(done));
}

// Works through a fixed list of ids, one request at a time. A failed deletion does not stop the
// others or the synchronisation, and an id recorded after the list was taken waits for the next
// run.
void MacAccountSyncController::flushPendingDeletion(MacAccountSession session, QList<QUuid> ids,
                                                    qsizetype index, Done done)
{
    if (index >= ids.size()) {
        done();
        return;
    }
    const QUuid id = ids.at(index);
    client(session.baseURL)
            .requestData({.baseURL = session.baseURL,
                          .path = MacHubPaths::conversation(id),
                          .method = "DELETE",
                          .token = session.token},
                         this,
                         [this, session, ids, index, id,
                          done](tl::expected<QByteArray, MacAccountSyncError> answer) {
                             // Anything but a confirmation keeps the id for the next run; no 401
                             // rule here.
                             if (answer || answer.error().isServer(404))
                                 removePendingDeletion(session.account.id, id);
                             flushPendingDeletion(session, ids, index + 1, done);
                         });
}

// Gives each account its own keychain item, so deletions made under one account are not sent under
// another. Prefix and lower case are part of the stored name: changing either would leave existing
// records unfound.
QString MacAccountSyncController::pendingDeletionAccount(const QUuid &accountID)
{
    return QLatin1StringView(pendingDeletionPrefix) + codec::uuidString(accountID).toLower();
}

// Reads the set from the keychain on each call; no copy is kept in memory. The result is empty if
// loading fails, if there is no item or if one entry is not a UUID.
QSet<QUuid> MacAccountSyncController::pendingDeletionIDs(const QUuid &accountID)
{
    // Two layers: the outer one tells whether loading worked, the inner one whether an item
    // exists. Both are tested before the list is used.
    const auto stored = m_keychain.load<QStringList>(pendingDeletionAccount(accountID));
    if (!stored || !*stored)
        return {};
    QSet<QUuid> ids;
    for (const QString &text : **stored) {
        const auto id = codec::parseUuid(text);
        if (!id)
            return {}; // an item that does not decode counts as none
        ids.insert(*id);
    }
    return ids;
}

void MacAccountSyncController::savePendingDeletionIDs(const QSet<QUuid> &ids,
                                                      const QUuid &accountID)
{
    const QString account = pendingDeletionAccount(accountID);
    // An empty set is stored as no item at all, which pendingDeletionIDs reads back as an empty
    // set.
    if (ids.isEmpty()) {
        (void)m_keychain.remove(account);
        return;
    }
    QStringList texts;
    for (const QUuid &id : ids)
        texts.append(codec::uuidString(id));
    // A QSet has no fixed order, so sorting makes equal sets produce the same stored list.
    texts.sort();
    (void)m_keychain.save(texts, account);
}

void MacAccountSyncController::addPendingDeletion(const QUuid &accountID,
                                                  const QUuid &conversationID)
{
    // Read, change and write happen in one go without waiting for a request, so ids recorded by
    // other calls are kept. Adding an id that is already present changes nothing in the set.
    QSet<QUuid> ids = pendingDeletionIDs(accountID);
    ids.insert(conversationID);
    savePendingDeletionIDs(ids, accountID);
}

void MacAccountSyncController::removePendingDeletion(const QUuid &accountID,
                                                     const QUuid &conversationID)
{
    QSet<QUuid> ids = pendingDeletionIDs(accountID);
    // The item is written only if the id was really there, which spares a keychain write when
    // another answer has already removed it.
    if (ids.remove(conversationID))
        savePendingDeletionIDs(ids, accountID);
}

// ---- Merge ----

QList<ConversationThread> MacAccountSyncController::merge(const QList<ConversationThread> &local,
                                                          const QList<MacSyncConversation> &remote,
                                                          const QSet<QUuid> &excluding)
{
    // Slots keep the table's order; a removed entry leaves an empty slot.
    QList<std::optional<ConversationThread>> table;
    // Maps an id to its position in table. An id listed here has a filled slot, because a removal
    // empties the slot and erases the entry together; the merge below relies on that when it
    // dereferences the slot.
    QHash<QUuid, qsizetype> slotOf;
    table.reserve(local.size() + remote.size());
    for (const ConversationThread &thread : local) {
        if (const auto it = slotOf.constFind(thread.id); it != slotOf.cend()) {
            table[*it] = thread; // a repeated local id: the later copy stands
            continue;
        }
        slotOf.insert(thread.id, table.size());
        table.append(thread);
    }
    for (const MacSyncConversation &record : remote) {
        // Removes the local copy as well. With local A, B and C, and a remote list that marks B
        // deleted and adds D, the table becomes A, empty, C, D and the result has three
        // conversations.
        if (excluding.contains(record.id) || record.deleted) {
            if (const auto it = slotOf.find(record.id); it != slotOf.end()) {
                table[*it].reset();
                slotOf.erase(it);
            }
            continue;
        }
        // A record that cannot be converted is passed over, so a local conversation with the same
        // id stays as it is.
        auto converted = MacSyncConversion::conversation(record);
        if (!converted)
            continue;
        if (const auto it = slotOf.constFind(record.id); it != slotOf.cend()) {
            table[*it] = mergeConversation(*table[*it], *converted);
        } else {
            // The position is noted before the append, when the size is still the index the new
            // entry will get.
            slotOf.insert(record.id, table.size());
            table.append(std::move(*converted));
        }
    }
    QList<ConversationThread> merged;
    merged.reserve(slotOf.size());
    for (auto &slot : table) {
        if (slot)
            merged.append(std::move(*slot));
    }
    // Oldest first, as the cut below expects. The stable sort leaves conversations with the same
    // time in table order, so equal input gives an equal result.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const ConversationThread &a, const ConversationThread &b) {
                         return a.updatedAt < b.updatedAt;
                     });
    const qsizetype limit = WorkspacePersistenceStore::maximumConversations;
    // The front holds the oldest, so the most recently updated stay. With 12 conversations and a
    // limit of 10, the first 2 are removed.
    if (merged.size() > limit)
        merged.remove(0, merged.size() - limit);
    return merged;
}

// Joins two copies of one conversation by taking the messages of both, one for each id. The result
// is built field by field, so a field added to ConversationThread has to be set here too or it
// keeps its default.
ConversationThread MacAccountSyncController::mergeConversation(const ConversationThread &local,
                                                               const ConversationThread &remote)
{
    // Remote copies first, local ones replacing them: on an equal id the local copy wins.
    QHash<QUuid, const WorkspaceMessage *> byID;
    // The table holds pointers into the two arguments, so messages are not copied until the final
    // loop; both arguments must stay unchanged until then.
    byID.reserve(remote.messages.size() + local.messages.size());
    for (const WorkspaceMessage &message : remote.messages)
        byID.insert(message.id, &message);
    for (const WorkspaceMessage &message : local.messages)
        byID.insert(message.id, &message);

    // Holds the sort key next to the message, so the id text is made once for each message and not
    // in each comparison.
    struct Keyed {
        Date createdAt;
        QString id;
        const WorkspaceMessage *message;
    };
    std::vector<Keyed> ordered;
    ordered.reserve(size_t(byID.size()));
    for (const WorkspaceMessage *message : std::as_const(byID))
        ordered.push_back({message->createdAt, codec::uuidString(message->id), message});
    // The hash gives no dependable order, so messages with the same time are ordered by id.
    // Without that second key, two merges of the same data could differ in order, and in which
    // messages the limit cuts off.
    std::sort(ordered.begin(), ordered.end(), [](const Keyed &a, const Keyed &b) {
        if (a.createdAt != b.createdAt)
            return a.createdAt < b.createdAt;
        return a.id < b.id;
    });
    const size_t keep = std::min(ordered.size(), size_t(maximumMergedMessages));

    ConversationThread merged;
    merged.id = local.id;
    // On equal times the remote title wins, unlike messages, where the local copy wins.
    merged.title = remote.updatedAt >= local.updatedAt ? remote.title : local.title;
    merged.createdAt = std::min(local.createdAt, remote.createdAt);
    merged.updatedAt = std::max(local.updatedAt, remote.updatedAt);
    merged.messages.reserve(qsizetype(keep));
    // Starts past the oldest messages. With 5 messages and a limit of 3, keep is 3 and the loop
    // takes indexes 2, 3 and 4, the newest three in order of time. keep never exceeds the size, so
    // the unsigned subtraction cannot wrap.
    for (size_t i = ordered.size() - keep; i < ordered.size(); ++i)
        merged.messages.append(*ordered[i].message);
    return merged;
}

} // namespace nimbra
