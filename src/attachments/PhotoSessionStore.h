#pragma once

#include "platform/Errors.h"
#include "platform/FileOps.h"

#include <QString>

#include <tl/expected.hpp>

#include <memory>
#include <mutex>
#include <optional>

namespace nimbra {

// The folder of this run's photos: <base>/Nimbra/Sessions/session-<UUID>. It lives while the
// application runs; folders that earlier runs left behind are cleared when the store is made.
// Every running instance holds a lock on its own folder, so a second instance clears only the
// folders of instances that have ended and never the photos of one that still runs.
class PhotoSessionStore {
public:
    // The application's store, below the private temporary folder.
    static std::unique_ptr<PhotoSessionStore> inPrivateTempFolder();

    // A store below `baseFolder`; clears what ended runs left there.
    explicit PhotoSessionStore(const QString &baseFolder);
    ~PhotoSessionStore();
    PhotoSessionStore(const PhotoSessionStore &) = delete;
    PhotoSessionStore &operator=(const PhotoSessionStore &) = delete;

    // Where the photos go; fixed for the life of the store, reading it creates nothing.
    QString directory() const { return m_directory; }

    // Makes sure the folder exists (an existing one is fine) and holds its lock.
    tl::expected<void, FileSystemError> prepareSession();
    // Removes the folder, and the folders above it once no other session remains. Never fails.
    void removeCurrentSession();

private:
    PhotoSessionStore(const tl::expected<QString, FileSystemError> &base, bool privateTempBase);

    void clearEndedSessions();
    bool holdsLiveLock() const;

    QString m_root; // <base>/Nimbra
    QString m_sessions; // <base>/Nimbra/Sessions
    QString m_directory; // <base>/Nimbra/Sessions/session-<UUID>
    bool m_privateTempBase = false; // the base is checked again before each use
    std::optional<FileSystemError> m_baseError; // the base could not be had at all

    mutable std::mutex m_mutex; // guards m_lock
    files::UniqueFd m_lock; // the folder, opened and locked while it exists
};

} // namespace nimbra
