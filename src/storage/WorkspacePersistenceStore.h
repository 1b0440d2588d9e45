#pragma once

#include "platform/FileOps.h"
#include "storage/ChatPersistenceStore.h"
#include "storage/StoreError.h"
#include "storage/WorkspaceTypes.h"

#include <QString>
#include <QUrl>

#include <tl/expected.hpp>

#include <memory>
#include <mutex>
#include <optional>

namespace nimbra {

// What a save did besides writing the workspace.
struct SaveOutcome {
    // Set when an unreadable workspace file was moved aside before this save replaced it.
    std::optional<QString> unreadableFileKeptAs;
};

// Keeps the whole workspace in workspace-state-v1.json in the data folder.
class WorkspacePersistenceStore {
public:
    static constexpr qsizetype maximumConversations = 50;
    static constexpr qsizetype maximumMessages = 2000;
    static constexpr qsizetype maximumCharactersPerMessage = 4000;
    static constexpr qsizetype maximumTitleCharacters = 80;
    static constexpr qsizetype maximumCustomMemoryCharacters = 4000;
    static constexpr qint64 maximumFileBytes = 67108864;

    static const std::shared_ptr<WorkspacePersistenceStore> &shared();

    explicit WorkspacePersistenceStore(const QString &directory);
    virtual ~WorkspacePersistenceStore() = default;

    QString directory() const { return m_directory; }
    QString statePath() const { return m_statePath; }
    QUrl stateURL() const { return QUrl::fromLocalFile(m_statePath); }

    // The stored workspace, the migrated legacy chat, or nothing when neither file exists.
    tl::expected<std::optional<WorkspaceState>, StoreError> load();
    // Normalises and replaces the workspace file atomically (0600 in a 0700 folder). After a load
    // that found the file unreadable, the first save moves that file aside instead of overwriting
    // it. Virtual so that tests can hold a write while they schedule more.
    virtual tl::expected<SaveOutcome, StoreError> save(const WorkspaceState &state);

    static tl::expected<WorkspaceState, StoreError> decodeImport(QByteArrayView bytes);
    static WorkspaceState normalized(const WorkspaceState &state);
    static WorkspaceState migratedState(const PersistedChatState &legacy);

private:
    tl::expected<WorkspaceState, StoreError> loadWorkspaceFile() const;
    files::Result keepUnreadableFileAside();
    void removeLeftoverTemporaries();

    QString m_directory;
    QString m_statePath;
    ChatPersistenceStore m_legacyStore;

    // Guards the fields below: load runs on the main thread, saves on the save queue.
    std::mutex m_mutex;
    bool m_unreadableFilePending = false;
    // Moved aside by a save whose write then failed; the next successful save reports it.
    std::optional<QString> m_unreportedKeptAside;
    bool m_leftoversRemoved = false;
};

} // namespace nimbra
