/*
 * Brings local conversations and the hub's together in runs, each a chain of futures whose steps
 * hand on an Outcome. An error in uploading or downloading skips the remaining requests and
 * surfaces at the end of run(), where it is turned into the run's result. The SessionCall taken at
 * the start travels through the steps, and isCurrent() decides at the end whether the outcome may
 * still touch the status. Pending deletions are kept in the keychain per account, which is how one
 * made outside a run reaches both the flush and the merge.
 */
#include "account/ConversationSync.h"

#include "account/ConversationMerge.h"
#include "account/OwnerSession.h"
#include "account/SyncConversion.h"
#include "platform/Codecs.h"
#include "platform/Memory.h"
#include "platform/Notify.h"

#include <algorithm>

namespace nimbra {

// The hub, status and owner are held by reference, so they must outlive this object.
ConversationSync::ConversationSync(HubConnection &hub, AccountStatus &status, OwnerSession &owner,
                                   QObject *parent)
    : QObject(parent), m_hub(hub), m_status(status), m_owner(owner)
{ }

void ConversationSync::setIsSyncing(bool value)
{
    assignAndNotify(this, m_isSyncing, value, &ConversationSync::isSyncingChanged);
}

void ConversationSync::sessionInvalidated()
{
    // Runs in flight are not stopped here. Their continuations still arrive and find the count at
    // 0.
    m_runs = 0;
    setIsSyncing(false);
}

// ---- A run ----

QFuture<ConversationSync::Result> ConversationSync::synchronize(QList<ConversationThread> snapshot)
{
    const auto call = m_owner.withSession(this);
    if (!call)
        return futures::ready(Result(std::move(snapshot)));
    if (!call->session().device.capabilities.contains(QStringLiteral("sync")))
        return futures::ready(
                Result(tl::unexpect, AccountSyncError::missingCapability(QStringLiteral("sync"))));
    // Counted only after both early returns, because nothing but the continuation below lowers the
    // count again. A count keeps isSyncing true while runs overlap: with two in flight, the first
    // to end leaves 1 and the second clears the flag.
    ++m_runs;
    setIsSyncing(true);
    m_status.setSyncStatus(QStringLiteral("正在同步…"));
    // A failed run arrives here too, since its error is a value inside Result and not a cancelled
    // future, so the count comes down after failures as well.
    return futures::then(run(std::move(snapshot), *call), this, [this](const Result &result) {
        // An invalidation meanwhile has already set the count to 0.
        m_runs = std::max<qint64>(0, m_runs - 1);
        const bool idle = m_runs == 0;
        setIsSyncing(!idle);
        // Both sides' conversations were in memory at once, some of them twice.
        if (idle)
            releaseFreeMemorySoon();
        return result;
    });
}

QFuture<ConversationSync::Result> ConversationSync::run(QList<ConversationThread> local,
                                                        const SessionCall &call)
{
    using Merged = tl::expected<std::shared_ptr<ConversationMerge>, AccountSyncError>;
    // One shared, constant copy serves the upload, the merge and the returns that hand the
    // snapshot back, all of which read it after this function has returned. The lambdas' [=]
    // likewise copies the SessionCall behind the reference, as the caller's own is gone by then.
    const auto shared = std::make_shared<const QList<ConversationThread>>(std::move(local));

    // Deletions must precede the download: a confirmed id leaves the pending set, so the merge
    // would no longer keep out a copy fetched before the hub dropped it. The flush yields no
    // outcome, so a failed deletion does not stop the run.
    const QFuture<Outcome> uploaded = futures::then(flushPendingDeletions(call), this,
                                                    [=, this] { return upload(shared, call, 0); });
    const QFuture<Merged> downloaded
            = futures::then(uploaded, this, [=, this](const Outcome &outcome) -> QFuture<Merged> {
                  if (!outcome)
                      return futures::ready(Merged(tl::unexpect, outcome.error()));
                  // The run holds a bounded part of what the hub sends, folded in page by page.
                  const auto merge = std::make_shared<ConversationMerge>(
                          *shared, ConversationMerge::runLimits());
                  // The download reports only success or failure. The pages themselves gather in
                  // the shared merge, which is passed on once the last one is in.
                  return futures::then(download(call, merge, 0, 0), this,
                                       [merge](const Outcome &pages) -> Merged {
                                           if (!pages)
                                               return tl::unexpected(pages.error());
                                           return merge;
                                       });
              });
    return futures::then(downloaded, this, [=, this](const Merged &merge) -> Result {
        if (!merge)
            return failed(merge.error(), call, *shared);
        // Read after the download, so a deletion started during the run is kept out too.
        QList<ConversationThread> merged
                = (*merge)->result(pendingDeletionIDs(call.session().account.id));
        // A run that ends after the session was dropped or replaced reports nothing.
        if (!call.isCurrent())
            return *shared;
        m_status.setSyncStatus(QStringLiteral("已同步 · ") + QString::number(merged.size())
                               + QStringLiteral(" 个对话"));
        // Clears the message an earlier failed run may have left.
        m_status.setErrorMessage(std::nullopt);
        return merged;
    });
}

// Turns the error that stopped a run into its result. The session is checked first, so a late
// failure from a replaced session neither reaches the owner nor overwrites the current status, and
// the caller gets its snapshot back as a success.
ConversationSync::Result ConversationSync::failed(const AccountSyncError &error,
                                                  const SessionCall &call,
                                                  const QList<ConversationThread> &local)
{
    if (!call.isCurrent())
        return local;
    // On true the status texts are left alone. The error is returned either way.
    if (!m_owner.handleAuthenticatedError(error, call.session().token)) {
        m_status.setSyncStatus(QStringLiteral("账户暂时离线 · 本机对话仍可使用"));
        m_status.setErrorMessage(error.description());
    }
    return tl::unexpected(error);
}

// Sends one conversation and calls itself for the next from the continuation, so a single PUT is
// in flight at a time and the stack does not grow. With 120 conversations, indexes 0 to 49 are
// sent and index 50 ends the chain; an empty list succeeds without a request.
QFuture<ConversationSync::Outcome> ConversationSync::upload(
        std::shared_ptr<const QList<ConversationThread>> local, const SessionCall &call,
        qsizetype index)
{
    if (index >= std::min(local->size(), maximumUploadedConversations))
        return futures::ready(Outcome());
    const SyncConversation record = SyncConversion::syncConversation(local->at(index));
    return futures::then(
            call.requestData(HubPaths::conversation(record.id), "PUT",
                             HubCall::json(record.toJson())),
            this, [=, this](const HubConnection::Answer<QByteArray> &answer) -> QFuture<Outcome> {
                // A 409 refuses this conversation alone.
                if (!answer && !answer.error().isServer(409))
                    return futures::ready(Outcome(tl::unexpect, answer.error()));
                return upload(local, call, index + 1);
            });
}

QFuture<ConversationSync::Outcome> ConversationSync::download(
        const SessionCall &call, std::shared_ptr<ConversationMerge> merge, qint64 cursor, int page)
{
    return futures::then(
            call.send<ConversationsResponse>(HubPaths::conversations(cursor)), this,
            [=,
             this](const HubConnection::Answer<ConversationsResponse> &answer) -> QFuture<Outcome> {
                if (!answer)
                    return futures::ready(Outcome(tl::unexpect, answer.error()));
                merge->add(answer->conversations);
                // Three ways to finish, all successes: a page under 200 is the last, a cursor that
                // has not advanced would fetch the same page again, and the hundredth page is the
                // limit. For 450 conversations the pages hold 200, 200 and 50, and the third ends
                // the loop.
                if (answer->conversations.size() < fullConversationPage || answer->cursor <= cursor
                    || page + 1 >= maximumConversationPages)
                    return futures::ready(Outcome());
                return download(call, merge, answer->cursor, page + 1);
            });
}

// ---- Deletions ----

QFuture<void> ConversationSync::deleteConversation(const QUuid &conversationID)
{
    // Without a session there is no account to file the deletion under, so nothing is recorded or
    // sent.
    const auto call = m_owner.withSession(this);
    if (!call)
        return futures::ready();
    const QUuid accountID = call->session().account.id;
    addPendingDeletion(accountID, conversationID);
    return futures::then(
            call->requestData(HubPaths::conversation(conversationID), "DELETE"), this,
            [this, call = *call, accountID,
             conversationID](const HubConnection::Answer<QByteArray> &answer) {
                // A 404 counts as confirmation, because the conversation is already gone from the
                // hub. The id is cleared under the account captured before sending, even if the
                // session has changed since.
                if (answer || answer.error().isServer(404)) {
                    removePendingDeletion(accountID, conversationID);
                } else if (!m_owner.handleAuthenticatedError(answer.error(), call.session().token)
                           && call.isCurrent()) {
                    m_status.setSyncStatus(
                            QStringLiteral("删除已保存在本机，将在账户服务恢复后同步"));
                }
            });
}

QFuture<void> ConversationSync::flushPendingDeletions(const SessionCall &call)
{
    const QSet<QUuid> pending = pendingDeletionIDs(call.session().account.id);
    if (pending.isEmpty())
        return futures::ready();
    // The list is fixed here, so the index stays valid while confirmed ids leave the stored set. A
    // deletion added meanwhile is not part of this flush.
    return flushPendingDeletion(call, pending.values(), 0);
}

// Sends the deletions one after another and moves on after a failure: if the second of three
// fails, its id stays stored and the third is still sent.
QFuture<void> ConversationSync::flushPendingDeletion(const SessionCall &call, QList<QUuid> ids,
                                                     qsizetype index)
{
    if (index >= ids.size())
        return futures::ready();
    const QUuid id = ids.at(index);
    return futures::then(call.requestData(HubPaths::conversation(id), "DELETE"), this,
                         [=, this](const HubConnection::Answer<QByteArray> &answer) {
                             // Anything but a confirmation keeps the id for the next run; no 401
                             // rule here.
                             if (answer || answer.error().isServer(404))
                                 removePendingDeletion(call.session().account.id, id);
                             return flushPendingDeletion(call, ids, index + 1);
                         });
}

QString ConversationSync::pendingDeletionAccount(const QUuid &accountID)
{
    // Changing the prefix or the lower-casing would put lists that are already stored out of
    // reach.
    return QLatin1StringView(pendingDeletionPrefix) + codec::uuidString(accountID).toLower();
}

QSet<QUuid> ConversationSync::pendingDeletionIDs(const QUuid &accountID)
{
    const auto stored = m_hub.keychain().load<QStringList>(pendingDeletionAccount(accountID));
    // Both layers of the loaded value must hold something before the list is read.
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

void ConversationSync::savePendingDeletionIDs(const QSet<QUuid> &ids, const QUuid &accountID)
{
    const QString account = pendingDeletionAccount(accountID);
    // An empty set removes the item, so an account with nothing pending leaves no entry behind.
    if (ids.isEmpty()) {
        (void)m_hub.keychain().remove(account);
        return;
    }
    QStringList texts;
    for (const QUuid &id : ids)
        texts.append(codec::uuidString(id));
    // QSet has no fixed order; sorting makes equal sets store the same list.
    texts.sort();
    (void)m_hub.keychain().save(texts, account);
}

void ConversationSync::addPendingDeletion(const QUuid &accountID, const QUuid &conversationID)
{
    QSet<QUuid> ids = pendingDeletionIDs(accountID);
    ids.insert(conversationID);
    savePendingDeletionIDs(ids, accountID);
}

void ConversationSync::removePendingDeletion(const QUuid &accountID, const QUuid &conversationID)
{
    QSet<QUuid> ids = pendingDeletionIDs(accountID);
    // A flush and the original DELETE can both confirm the same id. The second finds it gone and
    // writes nothing.
    if (ids.remove(conversationID))
        savePendingDeletionIDs(ids, accountID);
}

} // namespace nimbra
