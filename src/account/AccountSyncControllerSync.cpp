// Conversation synchronisation: pending deletions, upload, paged download and the merge.

#include "account/AccountSyncController.h"

#include "account/SyncConversion.h"
#include "platform/Codecs.h"
#include "platform/Memory.h"
#include "storage/WorkspacePersistenceStore.h"

#include <QHash>

#include <algorithm>

namespace nimbra {

// Starts one run and hands done either the merged list or an error. With no session the snapshot
// comes back unchanged as a success, so a caller can go on with local data; a device without the
// sync capability gets an error. Otherwise performSynchronization sends pending deletions,
// uploads, downloads and merges, in that order, each step starting from the callback of the one
// before.
void AccountSyncController::synchronize(QList<ConversationThread> snapshot, SyncDone done)
{
    if (!done)
        done = [](auto) {};
    if (!m_session) {
        later([done, snapshot = std::move(snapshot)] { done(snapshot); });
        return;
    }
    // A copy, since m_session can be replaced or dropped while requests are out. The run later
    // compares the token of this copy with the current session.
    const AccountSession session = *m_session;
    if (!session.device.capabilities.contains(QStringLiteral("sync"))) {
        later([done] {
            done(tl::unexpected(AccountSyncError::missingCapability(QStringLiteral("sync"))));
        });
        return;
    }
    // Counts runs, because they can overlap. With two under way, the first to end takes the count
    // from 2 to 1 and the syncing flag stays set; the second takes it to 0 and clears it.
    ++m_syncOperationCount;
    setIsSyncing(true);
    setSyncStatus(QStringLiteral("正在同步…"));
    performSynchronization(
            std::move(snapshot), session,
            [this, done](tl::expected<QList<ConversationThread>, AccountSyncError> result) {
                // An invalidation meanwhile has already set the count to 0.
                m_syncOperationCount = std::max<qint64>(0, m_syncOperationCount - 1);
                // Worked out before done is called, since done may start another run and change
                // the count.
                const bool idle = m_syncOperationCount == 0;
                setIsSyncing(!idle);
                done(std::move(result));
                // Both sides' conversations were in memory at once, some of them twice.
                if (idle)
                    releaseFreeMemorySoon();
            });
}

// Chains the steps of a run. Each path has to call done, because the wrapper passed in by
// synchronize lowers the run count there; a path without it would leave the syncing flag set.
void AccountSyncController::performSynchronization(QList<ConversationThread> local,
                                                   AccountSession session, SyncDone done)
{
    // One list serves the upload, the merge and the early exits, which hand it back unchanged when
    // the session is no longer the same.
    const auto shared = std::make_shared<QList<ConversationThread>>(std::move(local));
    // A run that ends after the session was dropped or replaced reports nothing.
    const auto fail = [this, shared, session, done](const AccountSyncError &error) {
        if (!hasSessionToken(session.token)) {
            done(*shared);
            return;
        }
        // The offline texts are set only if handleAuthenticatedError does not claim the error.
        if (!handleAuthenticatedError(error, session.token)) {
            setSyncStatus(QStringLiteral("账户暂时离线 · 本机对话仍可使用"));
            setErrorMessage(error.description());
        }
        done(tl::unexpected(error));
    };
    // Deletions go out before the download, or the hub's pages would still contain what was
    // deleted here. Ids that the hub does not confirm stay pending and are kept out of the merged
    // result instead.
    flushPendingDeletions(session, [=, this] {
        uploadConversations(shared, session, 0, [=, this](std::optional<AccountSyncError> error) {
            if (error) {
                fail(*error);
                return;
            }
            // The run holds a bounded part of what the hub sends, folded in page by
            // page.
            const auto merge
                    = std::make_shared<ConversationMerge>(*shared, ConversationMerge::runLimits());
            loadAllConversations(
                    session, merge, [=, this](std::optional<AccountSyncError> downloadError) {
                        if (downloadError) {
                            fail(*downloadError);
                            return;
                        }
                        // Read after the download, so a deletion started during the run
                        // is kept out too.
                        QList<ConversationThread> merged
                                = merge->result(pendingDeletionIDs(session.account.id));
                        // The session may have changed during the download, and the success path
                        // has not checked for that yet. The merged list is then dropped, and the
                        // status and error texts are left alone.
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

// Sends one conversation per call and goes on to the next from the answer, so requests leave in
// list order and one at a time. With 5 conversations and a limit of 3, indexes 0 to 2 are sent and
// the other two are not uploaded in this run. An empty list ends at once without error. An error
// other than 409 ends the upload and, through fail, the whole run.
void AccountSyncController::uploadConversations(
        std::shared_ptr<QList<ConversationThread>> local, AccountSession session, qsizetype index,
        std::function<void(std::optional<AccountSyncError>)> done)
{
    if (index >= std::min(local->size(), maximumUploadedConversations)) {
        done(std::nullopt);
        return;
    }
    // Converted when its turn comes, so the whole list is not held a second time in converted
    // form.
    const SyncConversation record = SyncConversion::syncConversation(local->at(index));
    client(session.baseURL)
            .requestData({.baseURL = session.baseURL,
                          .path = HubPaths::conversation(record.id),
                          .method = "PUT",
                          .body = HubCall::json(record.toJson()),
                          .token = session.token},
                         this,
                         [this, local, session, index,
                          done](tl::expected<QByteArray, AccountSyncError> answer) {
                             // A 409 refuses this conversation alone.
                             if (!answer && !answer.error().isServer(409)) {
                                 done(answer.error());
                                 return;
                             }
                             uploadConversations(local, session, index + 1, done);
                         });
}

// Begins at cursor 0 and page 0. The pages are collected in merge itself, so done carries just an
// error or nullopt.
void AccountSyncController::loadAllConversations(AccountSession session,
                                                 std::shared_ptr<ConversationMerge> merge,
                                                 Failed done)
{
    loadConversationPage(std::move(session), 0, 0, std::move(merge), std::move(done));
}

void AccountSyncController::loadConversationPage(AccountSession session, qint64 cursor, int page,
                                                 std::shared_ptr<ConversationMerge> merge,
                                                 Failed done)
{
    client(session.baseURL)
            .send<ConversationsResponse>(
                    {.baseURL = session.baseURL,
                     .path = HubPaths::conversations(cursor),
                     .token = session.token},
                    this,
                    [this, session, cursor, page, merge,
                     done](tl::expected<ConversationsResponse, AccountSyncError> answer) {
                        if (!answer) {
                            done(answer.error());
                            return;
                        }
                        // Added before the test for the end, so that the last, short page is
                        // merged too.
                        merge->add(answer->conversations);
                        // Three things end the download. A page with fewer than
                        // fullConversationPage entries is the last one; a cursor that has not
                        // advanced would fetch the same page again; and the page limit bounds the
                        // run. Pages count from 0, so with a limit of 10, page 9 gives 10 >= 10
                        // and is the last. Each of these ends counts as success.
                        if (answer->conversations.size() < fullConversationPage
                            || answer->cursor <= cursor || page + 1 >= maximumConversationPages) {
                            done(std::nullopt);
                            return;
                        }
                        loadConversationPage(session, answer->cursor, page + 1, merge, done);
                    });
}

// ---- Deletions ----

void AccountSyncController::deleteConversation(const QUuid &conversationID, Done done)
{
    // Without a session there is no account to store the deletion under, so nothing is recorded or
    // sent.
    if (!m_session) {
        later(done);
        return;
    }
    const AccountSession session = *m_session;
    // Stored before the request goes out. If the call fails or the application ends first, the id
    // is still there for flushPendingDeletions in the next run.
    addPendingDeletion(session.account.id, conversationID);
    client(session.baseURL)
            .requestData({.baseURL = session.baseURL,
                          .path = HubPaths::conversation(conversationID),
                          .method = "DELETE",
                          .token = session.token},
                         this,
                         [this, session, conversationID,
                          done](tl::expected<QByteArray, AccountSyncError> answer) {
                             // A 404 means that the hub does not have the conversation, which is
                             // what the deletion was to achieve. After any other error the id
                             // stays stored.
                             if (answer || answer.error().isServer(404)) {
                                 removePendingDeletion(session.account.id, conversationID);
                             } else if (!handleAuthenticatedError(answer.error(), session.token)
                                        && hasSessionToken(session.token)) {
                                 // Shown only while the session that sent the request is still
                                 // current, so a late answer does not overwrite the status of
                                 // another one.
                                 setSyncStatus(QStringLiteral(
                                         "删除已保存在本机，将在账户服务恢复后同步"));
                             }
                             if (done)
                                 done();
                         });
}

// done takes no error: a deletion that fails stays stored and does not keep the run from going on
// to the upload.
void AccountSyncController::flushPendingDeletions(AccountSession session, Done done)
{
    const QSet<QUuid> pending = pendingDeletionIDs(session.account.id);
    if (pending.isEmpty()) {
        done();
        return;
    }
    flushPendingDeletion(std::move(session), pending.values(), 0, std::move(done));
}

// Works through a list of ids fixed at the start, one request at a time. A deletion added
// meanwhile is not sent by this pass, but it is not lost either, because removePendingDeletion
// reads the stored set afresh for each confirmed id.
void AccountSyncController::flushPendingDeletion(AccountSession session, QList<QUuid> ids,
                                                 qsizetype index, Done done)
{
    if (index >= ids.size()) {
        done();
        return;
    }
    const QUuid id = ids.at(index);
    client(session.baseURL)
            .requestData({.baseURL = session.baseURL,
                          .path = HubPaths::conversation(id),
                          .method = "DELETE",
                          .token = session.token},
                         this,
                         [this, session, ids, index, id,
                          done](tl::expected<QByteArray, AccountSyncError> answer) {
                             // Anything but a confirmation keeps the id for the next run; no 401
                             // rule here.
                             if (answer || answer.error().isServer(404))
                                 removePendingDeletion(session.account.id, id);
                             flushPendingDeletion(session, ids, index + 1, done);
                         });
}

// Each account has its own entry, so deletions made under one account are not sent under another.
// Changing the prefix or the lower-case spelling would leave ids stored earlier unfound.
QString AccountSyncController::pendingDeletionAccount(const QUuid &accountID)
{
    return QLatin1StringView(pendingDeletionPrefix) + codec::uuidString(accountID).toLower();
}

// Reads the keychain on each call. A missing or unreadable entry gives an empty set. The entry
// counts as a whole: with three texts of which the second does not parse, the result is empty, not
// a set of two.
QSet<QUuid> AccountSyncController::pendingDeletionIDs(const QUuid &accountID)
{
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

// Replaces the whole entry. An empty set removes it instead of storing an empty list.
void AccountSyncController::savePendingDeletionIDs(const QSet<QUuid> &ids, const QUuid &accountID)
{
    const QString account = pendingDeletionAccount(accountID);
    if (ids.isEmpty()) {
        (void)m_keychain.remove(account);
        return;
    }
    QStringList texts;
    for (const QUuid &id : ids)
        texts.append(codec::uuidString(id));
    // A QSet has no fixed order; sorting makes equal sets give equal stored values.
    texts.sort();
    (void)m_keychain.save(texts, account);
}

void AccountSyncController::addPendingDeletion(const QUuid &accountID, const QUuid &conversationID)
{
    QSet<QUuid> ids = pendingDeletionIDs(accountID);
    ids.insert(conversationID);
    savePendingDeletionIDs(ids, accountID);
}

// Writes only if the id was present, so a second confirmation for the same id costs no write.
// Removing the last id deletes the entry.
void AccountSyncController::removePendingDeletion(const QUuid &accountID,
                                                  const QUuid &conversationID)
{
    QSet<QUuid> ids = pendingDeletionIDs(accountID);
    if (ids.remove(conversationID))
        savePendingDeletionIDs(ids, accountID);
}

// ---- Merge ----

QList<ConversationThread> AccountSyncController::merge(const QList<ConversationThread> &local,
                                                       const QList<SyncConversation> &remote,
                                                       const QSet<QUuid> &excluding)
{
    // Does in one go what a run does page by page: local list first, then the remote one, then the
    // excluded ids are left out. No limits are passed here, unlike the runLimits that a run uses.
    ConversationMerge merge(local);
    merge.add(remote);
    return merge.result(excluding);
}

ConversationThread AccountSyncController::mergeConversation(const ConversationThread &local,
                                                            const ConversationThread &remote)
{
    return ConversationMerge::mergeConversation(local, remote);
}

} // namespace nimbra
