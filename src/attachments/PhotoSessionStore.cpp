#include "attachments/PhotoSessionStore.h"

#include "platform/Codecs.h"
#include "platform/Paths.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbra {

namespace {

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

files::UniqueFd openFolder(const QString &path)
{
    // O_NOFOLLOW: a link in place of a folder is never entered.
    return files::UniqueFd(
            ::open(native(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names directly inside a real folder (hidden ones included); nothing when it cannot be listed
// or is a link.
std::optional<QStringList> listNames(const QString &path)
{
    files::UniqueFd fd = openFolder(path);
    if (!fd)
        return std::nullopt;
    DIR *dir = ::fdopendir(fd.get());
    if (!dir)
        return std::nullopt;
    fd.release(); // closedir closes it
    QStringList names;
    errno = 0;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.append(QFile::decodeName(name));
    }
    const bool failed = errno != 0;
    ::closedir(dir);
    if (failed)
        return std::nullopt;
    return names;
}

const QString sessionsName = QStringLiteral("Sessions");

} // namespace

std::unique_ptr<PhotoSessionStore> PhotoSessionStore::inPrivateTempFolder()
{
    return std::unique_ptr<PhotoSessionStore>(
            new PhotoSessionStore(paths::privateTempFolder(), true));
}

PhotoSessionStore::PhotoSessionStore(const QString &baseFolder)
    : PhotoSessionStore(tl::expected<QString, FileSystemError>(baseFolder), false)
{ }

PhotoSessionStore::PhotoSessionStore(const tl::expected<QString, FileSystemError> &base,
                                     bool privateTempBase)
    : m_privateTempBase(privateTempBase)
{
    if (!base) {
        m_baseError = base.error();
        return;
    }
    m_root = *base + QStringLiteral("/Nimbra");
    m_sessions = m_root + u'/' + sessionsName;
    m_directory = m_sessions + QStringLiteral("/session-") + codec::uuidString(codec::newUuid());
    clearEndedSessions();
}

PhotoSessionStore::~PhotoSessionStore() = default;

void PhotoSessionStore::clearEndedSessions()
{
    // Everything beside "Sessions" is left over from ended runs.
    if (auto names = listNames(m_root)) {
        for (const QString &name : *names) {
            if (name != sessionsName)
                files::removeTree(m_root + u'/' + name);
        }
    } else {
        files::removeTree(m_root); // a link or a file in place of the root
    }
    if (auto names = listNames(m_sessions)) {
        for (const QString &name : *names) {
            const QString path = m_sessions + u'/' + name;
            files::UniqueFd folder = openFolder(path);
            // A folder whose lock is held belongs to an instance that still runs. Our own lock is
            // held while we remove, so that instance cannot take a half-removed folder.
            if (folder && ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0)
                continue;
            files::removeTree(path);
        }
    } else {
        files::removeTree(m_sessions);
    }
    // Only when empty: another instance may have made its folder meanwhile.
    ::rmdir(native(m_sessions).constData());
    ::rmdir(native(m_root).constData());
}

bool PhotoSessionStore::holdsLiveLock() const
{
    if (!m_lock)
        return false;
    struct stat held { };
    struct stat current { };
    return ::fstat(m_lock.get(), &held) == 0 && held.st_nlink > 0
            && ::lstat(native(m_directory).constData(), &current) == 0
            && held.st_dev == current.st_dev && held.st_ino == current.st_ino;
}

tl::expected<void, FileSystemError> PhotoSessionStore::prepareSession()
{
    std::lock_guard lock(m_mutex);
    if (m_baseError)
        return tl::unexpected(*m_baseError);
    if (m_privateTempBase) {
        // Made again and checked to be ours, should something have removed it.
        if (auto base = paths::privateTempFolder(); !base)
            return tl::unexpected(base.error());
    }
    if (holdsLiveLock())
        return {};
    m_lock = files::UniqueFd();
    const QByteArray directory = native(m_directory);
    FileSystemError failure;
    // Another instance clearing ended sessions may remove the folder between its making and its
    // locking; then it is made again.
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (auto made = files::ensureFolder(m_sessions, 0700); !made) {
            failure = made.error();
            continue;
        }
        if (::mkdir(directory.constData(), 0700) != 0 && errno != EEXIST) {
            failure = fileSystemError("mkdir", m_directory, errno);
            continue;
        }
        files::UniqueFd folder = openFolder(m_directory);
        if (!folder) {
            failure = fileSystemError("open", m_directory, errno);
            continue;
        }
        int locked;
        while ((locked = ::flock(folder.get(), LOCK_EX)) != 0 && errno == EINTR) { }
        if (locked != 0) {
            failure = fileSystemError("flock", m_directory, errno);
            continue;
        }
        struct stat info { };
        if (::fstat(folder.get(), &info) != 0) {
            failure = fileSystemError("stat", m_directory, errno);
            continue;
        }
        if (info.st_nlink == 0) {
            failure = fileSystemError("mkdir", m_directory, ENOENT);
            continue;
        }
        m_lock = std::move(folder);
        return {};
    }
    return tl::unexpected(failure);
}

void PhotoSessionStore::removeCurrentSession()
{
    std::lock_guard lock(m_mutex);
    if (m_baseError)
        return;
    // Removed while still locked, so that no other instance takes it meanwhile.
    files::removeTree(m_directory);
    m_lock = files::UniqueFd();
    const auto remaining = listNames(m_sessions);
    if (!remaining || !remaining->isEmpty())
        return;
    if (::rmdir(native(m_sessions).constData()) != 0)
        return;
    if (auto names = listNames(m_root)) {
        for (const QString &name : *names) {
            // A "Sessions" seen here was made again by another instance just now.
            if (name != sessionsName)
                files::removeTree(m_root + u'/' + name);
        }
    }
    ::rmdir(native(m_root).constData());
}

} // namespace nimbra
