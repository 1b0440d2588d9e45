#include "storage/WorkspaceSaveCoordinator.h"

#include "platform/Log.h"
#include "platform/MainDispatcher.h"

namespace nimbra {

WorkspaceSaveCoordinator &WorkspaceSaveCoordinator::shared()
{
    static WorkspaceSaveCoordinator coordinator;
    return coordinator;
}

WorkspaceSaveCoordinator::WorkspaceSaveCoordinator() = default;

WorkspaceSaveCoordinator::~WorkspaceSaveCoordinator()
{
    waitForPendingWrites();
}

void WorkspaceSaveCoordinator::setFailureHandler(std::function<void()> handler)
{
    std::lock_guard lock(m_mutex);
    m_failureHandler = std::move(handler);
}

void WorkspaceSaveCoordinator::setKeptAsideHandler(std::function<void(const QString &)> handler)
{
    std::lock_guard lock(m_mutex);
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
            state = std::exchange(m_pendingState, std::nullopt);
            store = std::exchange(m_pendingStore, nullptr);
        }
        const auto saved = store->save(*state);
        std::function<void()> failureHandler;
        std::function<void(const QString &)> keptAsideHandler;
        {
            std::lock_guard lock(m_mutex);
            failureHandler = m_failureHandler;
            keptAsideHandler = m_keptAsideHandler;
        }
        if (!saved) {
            qCWarning(lcStorage) << "workspace save failed:" << describe(saved.error());
            if (failureHandler)
                mainDispatcher::post(std::move(failureHandler));
        } else if (saved->unreadableFileKeptAs && keptAsideHandler) {
            mainDispatcher::post([handler = std::move(keptAsideHandler),
                                  path = *saved->unreadableFileKeptAs] { handler(path); });
        }
    }
}

} // namespace nimbra
