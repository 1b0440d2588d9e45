/*
 * Writes workspace states one at a time on a serial queue, through a single pending slot shared
 * under the mutex. Scheduling overwrites the slot and starts a drain only when none is scheduled;
 * the drain keeps emptying the slot until it finds nothing. If B and C are scheduled while A is
 * being written, C is written next and B never is. Results go back to the handlers through their
 * relays.
 */
#include "storage/WorkspaceSaveCoordinator.h"

#include "platform/Log.h"

namespace nimbra {

WorkspaceSaveCoordinator::WorkspaceSaveCoordinator() = default;

WorkspaceSaveCoordinator::~WorkspaceSaveCoordinator()
{
    // The queued drain captures `this`, so it has to finish before the members go.
    waitForPendingWrites();
}

void WorkspaceSaveCoordinator::setFailureHandler(QObject *context, std::function<void()> handler)
{
    Relay relay(context);
    std::lock_guard lock(m_mutex);
    m_failureRelay = std::move(relay);
    m_failureHandler = std::move(handler);
}

void WorkspaceSaveCoordinator::setKeptAsideHandler(QObject *context,
                                                   std::function<void(const QString &)> handler)
{
    Relay relay(context);
    std::lock_guard lock(m_mutex);
    m_keptAsideRelay = std::move(relay);
    m_keptAsideHandler = std::move(handler);
}

void WorkspaceSaveCoordinator::schedule(const WorkspaceState &state,
                                        std::shared_ptr<WorkspacePersistenceStore> store)
{
    bool startDrain = false;
    {
        std::lock_guard lock(m_mutex);
        m_pendingState = state;
        m_pendingStore = std::move(store);
        // The drain clears this flag in the same locked block that finds the slot empty, so a
        // state stored here is either picked up by the running drain or starts a new one.
        if (!m_isDrainScheduled) {
            m_isDrainScheduled = true;
            startDrain = true;
        }
    }
    if (startDrain)
        m_queue.async([this] { drain(); });
}

void WorkspaceSaveCoordinator::waitForPendingWrites()
{
    m_queue.sync([] {});
}

void WorkspaceSaveCoordinator::drain()
{
    for (;;) {
        std::optional<WorkspaceState> state;
        std::shared_ptr<WorkspacePersistenceStore> store;
        {
            std::lock_guard lock(m_mutex);
            if (!m_pendingState || !m_pendingStore) {
                m_isDrainScheduled = false;
                return;
            }
            // The exchange leaves the slot empty; a moved-from optional would still count as
            // holding a state.
            state = std::exchange(m_pendingState, std::nullopt);
            store = std::exchange(m_pendingStore, nullptr);
        }
        const auto saved = store->save(*state);
        if (!saved)
            qCWarning(lcStorage) << "workspace save failed:" << describe(saved.error());
        std::lock_guard lock(m_mutex);
        if (!saved) {
            if (m_failureHandler)
                m_failureRelay->post(m_failureHandler);
        } else if (saved->unreadableFileKeptAs && m_keptAsideHandler) {
            // Handler and path are copied into the closure, because `saved` is gone by the next
            // turn of the loop.
            m_keptAsideRelay->post([handler = m_keptAsideHandler,
                                    path = *saved->unreadableFileKeptAs] { handler(path); });
        }
    }
}

} // namespace nimbra
