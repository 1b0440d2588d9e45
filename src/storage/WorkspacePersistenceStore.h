#pragma once

#include "platform/FileOps.h"
#include "storage/ChatPersistenceStore.h"
#include "storage/StoreError.h"
#include "storage/WorkspaceTypes.h"

#include <QString>
#include <QUrl>

#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace nimbra {

// What a save did besides writing the workspace.
struct SaveOutcome {
    // Set when an unreadable workspace file was moved aside before this save replaced it.
    std::optional<QString> unreadableFileKeptAs;
};

// The steps of a save before the new file takes the old one's place.
enum class SaveStep {
    // The new content is complete in a temporary file; nothing else has changed.
    contentWritten,
    // An unreadable old file also has its aside name now; it is still the workspace file.
    unreadableFileKeptAside,
};

// Called at each step of a save; an error there fails the save as a failed write would. Lets a
// test stop a save at a given step, or kill the process there, and see what is left.
using SaveStepObserver = std::function<files::Result(SaveStep step)>;

// Keeps the whole workspace in workspace-state-v1.json in the data folder.
class WorkspacePersistenceStore {
public:
    static constexpr qsizetype maximumConversations = 50;
    static constexpr qsizetype maximumMessages = 2000;
    static constexpr qsizetype maximumCharactersPerMessage = 4000;
    static constexpr qsizetype maximumTitleCharacters = 80;
    static constexpr qsizetype maximumCustomMemoryCharacters = 4000;
    static constexpr qint64 maximumFileBytes = 67108864;

    explicit WorkspacePersistenceStore(const QString &directory, SaveStepObserver observer = {});
    virtual ~WorkspacePersistenceStore() = default;

    QString directory() const { return m_directory; }
    QString statePath() const { return m_statePath; }
    QUrl stateURL() const { return QUrl::fromLocalFile(m_statePath); }

    // The stored workspace, the migrated legacy chat, or nothing when neither file exists.
    tl::expected<std::optional<WorkspaceState>, StoreError> load();
    // Normalises and replaces the workspace file atomically (0600 in a 0700 folder). After a load
    // that found the file unreadable, the first save keeps that file's bytes under an aside name
    // instead of losing them. Some workspace file exists at every moment of a save, so a crash
    // never leaves the next start without one. Virtual so that tests can hold a write while they
    // schedule more.
    virtual tl::expected<SaveOutcome, StoreError> save(const WorkspaceState &state);

    static tl::expected<WorkspaceState, StoreError> decodeImport(QByteArrayView bytes);
    static WorkspaceState normalized(const WorkspaceState &state);
    static WorkspaceState migratedState(const PersistedChatState &legacy);

private:
    tl::expected<WorkspaceState, StoreError> loadWorkspaceFile() const;
    // The aside name given to an unreadable file, when there is one to keep.
    tl::expected<std::optional<QString>, FileSystemError> linkUnreadableFileAside();
    void removeLeftoverTemporaries();

    QString m_directory;
    QString m_statePath;
    ChatPersistenceStore m_legacyStore;
    SaveStepObserver m_observer;

    // Guards the fields below: load runs on the main thread, saves on the save queue.
    std::mutex m_mutex;
    bool m_unreadableFilePending = false;
    bool m_leftoversRemoved = false;
};

} // namespace nimbra
