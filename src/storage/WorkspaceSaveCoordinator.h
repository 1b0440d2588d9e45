#pragma once

#include "platform/JobPool.h"
#include "platform/SerialQueue.h"
#include "storage/WorkspacePersistenceStore.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace nimbra {

// Writes the workspace off the main thread; of the states scheduled while a write runs, only the
// latest is written next.
class WorkspaceSaveCoordinator {
public:
    WorkspaceSaveCoordinator();
    ~WorkspaceSaveCoordinator();

    // Runs on the main thread once per failed save, while `context` (a main-thread object) lives.
    void setFailureHandler(QObject *context, std::function<void()> handler);
    // Runs on the main thread when a save moved an unreadable workspace file aside, while
    // `context` lives.
    void setKeptAsideHandler(QObject *context, std::function<void(const QString &path)> handler);

    void schedule(const WorkspaceState &state, std::shared_ptr<WorkspacePersistenceStore> store);
    // Returns once every state scheduled before the call has been written or has failed.
    void waitForPendingWrites();

private:
    void drain();

    SerialQueue m_queue;
    std::mutex m_mutex; // guards the fields below, never held during a save
    std::optional<WorkspaceState> m_pendingState;
    std::shared_ptr<WorkspacePersistenceStore> m_pendingStore;
    bool m_isDrainScheduled = false;
    std::optional<Relay> m_failureRelay;
    std::function<void()> m_failureHandler;
    std::optional<Relay> m_keptAsideRelay;
    std::function<void(const QString &)> m_keptAsideHandler;
};

} // namespace nimbra
