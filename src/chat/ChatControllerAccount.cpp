// The account hooks: starting the account services, synchronising conversations and sending
// deletions to the account service.
#include "chat/ChatController.h"

#include "account/AccountSyncController.h"

#include <QPointer>
#include <QTimer>

namespace nimbra {

namespace {

constexpr int syncDelayMs = 850;
// With the interval below, 50 checks wait about 5 seconds (50 × 100 ms) for the hub to come up.
constexpr int hubStartChecks = 50;
constexpr int hubStartIntervalMs = 100;

} // namespace

void ChatController::connectAccount()
{
    m_syncTimer = new QTimer(this);
    m_syncTimer->setSingleShot(true);
    m_syncTimer->setInterval(syncDelayMs);
    connect(m_syncTimer, &QTimer::timeout, this, &ChatController::runScheduledSync);
}

// Works through its own copy of the list: takes the first id, and the callback passes on the rest,
// so a request starts only after the previous one has called back. The empty list ends the chain.
void ChatController::sendDeletions(QList<QUuid> ids)
{
    if (ids.isEmpty())
        return;
    const QUuid first = ids.takeFirst();
    const QPointer<ChatController> guard(this);
    m_account->deleteConversation(first, [guard, ids] {
        if (guard)
            guard->sendDeletions(ids);
    });
}

void ChatController::scheduleAccountSync()
{
    if (m_restoring || m_applyingSync)
        return;
    // Starting a running timer restarts it, so a burst of changes leads to one synchronisation:
    // changes at 0, 400 and 800 ms give a single timeout at 1650 ms.
    m_syncTimer->start();
}

void ChatController::runScheduledSync()
{
    if (!m_account->isSignedIn())
        return;
    // Kept until the answer arrives, so that applyAccountSync() can tell what the user changed in
    // the meantime.
    const QList<ConversationThread> snapshot = m_conversations->conversations();
    const QPointer<ChatController> guard(this);
    m_account->synchronize(snapshot, [guard, snapshot](auto result) {
        if (!guard)
            return;
        // A background failure goes to the account controller; synchronizeAccount() shows its
        // failures in the chat instead.
        if (result)
            guard->applyAccountSync(*result, snapshot);
        else
            guard->m_account->setErrorMessage(result.error().description());
    });
}

void ChatController::startAccountServices()
{
    if (!m_account->isSignedIn())
        return;
    if (!m_account->shouldManageLocalHub()) {
        synchronizeAccount();
        return;
    }
    m_account->startAccountHub();
    waitForHubThenSync(hubStartChecks);
}

void ChatController::waitForHubThenSync(int checksLeft)
{
    // Tested before the remaining checks, so a hub that is up at the very last check still gets
    // its synchronisation.
    if (m_account->isHubRunning()) {
        synchronizeAccount();
        return;
    }
    // Gives up quietly once the hub is no longer starting or the checks are used up.
    if (!m_account->isHubStarting() || checksLeft <= 0)
        return;
    const QPointer<ChatController> guard(this);
    QTimer::singleShot(hubStartIntervalMs, this, [guard, checksLeft] {
        if (guard)
            guard->waitForHubThenSync(checksLeft - 1);
    });
}

void ChatController::synchronizeAccount(std::function<void()> done)
{
    const QList<ConversationThread> snapshot = m_conversations->conversations();
    const QPointer<ChatController> guard(this);
    m_account->synchronize(snapshot, [guard, snapshot, done](auto result) {
        if (guard) {
            if (result) {
                guard->applyAccountSync(*result, snapshot);
                guard->showError(std::nullopt);
            } else {
                guard->showError(result.error().description());
            }
        }
        // Outside the guard, so the caller is told even if the controller has been destroyed
        // meanwhile.
        if (done)
            done();
    });
}

// A three-way merge of the service's answer, the list that was sent and the list as it is now. Say
// A, B and C were sent, then B was edited, C deleted and D added here. An answer of A, B, C, E
// gives A and E from the service, the local B, no C, and D at the end.
void ChatController::applyAccountSync(const QList<ConversationThread> &merged,
                                      const QList<ConversationThread> &snapshot)
{
    // These point into the two lists, which must stay untouched until the result, made of copies,
    // is complete.
    QHash<QUuid, const ConversationThread *> before, current;
    for (const auto &conversation : snapshot)
        before.insert(conversation.id, &conversation);
    const QList<ConversationThread> &conversations = m_conversations->conversations();
    for (const auto &conversation : conversations)
        current.insert(conversation.id, &conversation);
    // Changed here since the snapshot: new, or different from the snapshot's version.
    auto changedLocally = [&](const QUuid &id) {
        const auto *now = current.value(id);
        const auto *then = before.value(id);
        // False for a conversation deleted here, as `now` is then null.
        return now && (!then || !(*now == *then));
    };

    QList<ConversationThread> result;
    QSet<QUuid> placed;
    for (const auto &remote : merged) {
        // If the answer repeats an id, its first entry wins.
        if (placed.contains(remote.id))
            continue;
        if (before.contains(remote.id) && !current.contains(remote.id))
            continue; // deleted here meanwhile: not brought back
        result.append(changedLocally(remote.id) ? *current.value(remote.id) : remote);
        placed.insert(remote.id);
    }
    // Adds local work the answer lacks. A conversation unchanged since the snapshot and absent
    // from the answer is dropped.
    for (const auto &conversation : conversations) {
        if (!placed.contains(conversation.id) && changedLocally(conversation.id)) {
            result.append(conversation);
            placed.insert(conversation.id);
        }
    }
    // Trims from the front, so the local additions just appended are the last to go.
    while (result.size() > WorkspacePersistenceStore::maximumConversations)
        result.removeFirst();
    // Keeps at least one conversation, which result.last() below relies on.
    if (result.isEmpty()) {
        const Date now = codec::now();
        result.append(ConversationThread{.createdAt = now, .updatedAt = now});
    }

    const QUuid selected = m_conversations->selectedConversationID();
    const bool keepSelection
            = std::any_of(result.cbegin(), result.cend(),
                          [&](const ConversationThread &c) { return c.id == selected; });

    // Saved, but without scheduling another synchronisation: each would start the next forever.
    m_applyingSync = true;
    // The flag covers only what runs inside this call, so the change signal has to reach persist()
    // directly, not through a queued connection.
    m_conversations->replaceConversations(result, keepSelection ? selected : result.last().id);
    m_applyingSync = false;
}

} // namespace nimbra
