/*
 * Reads, writes, maps, creates and removes files through system calls, and turns a failure into a
 * FileSystemError with the operation, the path and the error code. readFile() and
 * MappedFile::open() share openRegularFile(), which checks the opened descriptor before they use
 * it. atomicWrite() fills a temporary file that replaces the target at the end. UniqueFd and
 * MappedFile own their descriptor or mapping, so an early return releases it. The existence and
 * access tests return a plain bool and drop the reason.
 */
#include "platform/FileOps.h"

#include "platform/Codecs.h"
#include "platform/Paths.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbra::files {

namespace {

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

// The default argument reads errno at each call, so this must run before another call can change
// errno. Callers that clean up first save the code and pass it in.
tl::unexpected<FileSystemError> failure(const char *operation, const QString &path,
                                        int code = errno)
{
    return tl::unexpected(fileSystemError(operation, path, code));
}

// Opens a file to read it whole. Never blocks in open (a named pipe would wait for a writer), and
// refuses what is not a regular file: a pipe, a device or a folder has no content to read whole.
tl::expected<UniqueFd, FileSystemError> openRegularFile(const QString &path, struct stat &info)
{
    UniqueFd fd(::open(native(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return failure("open", path);
    if (::fstat(fd.get(), &info) != 0)
        return failure("stat", path);
    // The type is tested on the descriptor rather than the path, so what was checked is what gets
    // read. No system call failed here, hence the explicit codes.
    if (!S_ISREG(info.st_mode))
        return failure("open", path, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    return fd;
}

// "/a/b" gives "/a", "/a" gives "/", and a bare name gives ".". Both "/" and "." are their own
// parent, which ends the recursion in ensureFolder().
QString parentOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    if (slash <= 0)
        return slash == 0 ? QStringLiteral("/") : QStringLiteral(".");
    return path.left(slash);
}

} // namespace

UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        // The source is left at -1, so its destructor does not close the descriptor that now
        // belongs here.
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// Creates missing parents first, by recursion and with the same mode. With only "/a" present,
// "/a/b/c" makes "/a/b", then "c". Parents that already exist keep their mode, but the target gets
// `mode` even if it was there before.
Result ensureFolder(const QString &path, mode_t mode)
{
    const QByteArray target = native(path);
    struct stat info { };
    if (::stat(target.constData(), &info) != 0) {
        if (errno != ENOENT)
            return failure("stat", path);
        const QString parent = parentOf(path);
        if (parent != path) {
            struct stat parentInfo { };
            if (::stat(native(parent).constData(), &parentInfo) != 0) {
                if (auto made = ensureFolder(parent, mode); !made)
                    return made;
            }
        }
        // Another thread or process may have created the folder since the stat above, so EEXIST is
        // no failure.
        if (::mkdir(target.constData(), mode) != 0 && errno != EEXIST)
            return failure("mkdir", path);
    } else if (!S_ISDIR(info.st_mode)) {
        return failure("mkdir", path, ENOTDIR);
    }
    // mkdir reduces the mode by the process's umask; chmod sets the exact bits.
    if (::chmod(target.constData(), mode) != 0)
        return failure("chmod", path);
    return {};
}

// write may take fewer bytes than asked, so the loop moves on by what was written until nothing is
// left. An interrupted call is repeated.
Result writeAll(int fd, const char *data, qsizetype size, const QString &pathForErrors)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return failure("write", pathForErrors);
        }
        data += written;
        size -= written;
    }
    return {};
}

Result atomicWrite(const QString &path, const QByteArray &bytes, mode_t mode)
{
    return atomicWrite(path, mode,
                       [&](int fd) { return writeAll(fd, bytes.constData(), bytes.size(), path); });
}

// Until the rename, a reader of `path` sees the old content, and after it the complete new one.
// `produce` writes to the descriptor but must not close it, since the steps after it still use it.
// When a step up to the rename fails, the temporary file is removed and the target stays as it
// was.
Result atomicWrite(const QString &path, mode_t mode, FunctionRef<Result(int fd)> produce)
{
    const QString folder = parentOf(path);
    const QString name = path.sliced(path.lastIndexOf(u'/') + 1);
    // The temporary file sits beside the target because rename cannot cross file systems:
    // "/d/x.json" is written as "/d/.x.json." and six characters that mkostemp fills in, in this
    // same buffer.
    QByteArray temporary = native(folder + u"/." + name + u".XXXXXX");
    // mkostemp creates the file exclusively with mode 0600.
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd)
        return failure("create", QFile::decodeName(temporary));
    auto discard = [&] { ::unlink(temporary.constData()); };
    if (auto written = produce(fd.get()); !written) {
        discard();
        return written;
    }
    // The mode is set before the rename, so the file never appears with another one.
    if (::fchmod(fd.get(), mode) != 0) {
        // unlink in discard() may overwrite errno, so the code is saved first, here and in the
        // steps below.
        const int code = errno;
        discard();
        return failure("chmod", path, code);
    }
    // The data must reach the disk before the rename does, or a crash could leave the new name on
    // a file with missing content.
    if (::fsync(fd.get()) != 0) {
        const int code = errno;
        discard();
        return failure("fsync", path, code);
    }
    // Closed here and not by the destructor, because close can report a late write error that the
    // destructor would drop.
    if (::close(fd.release()) != 0) {
        const int code = errno;
        discard();
        return failure("close", path, code);
    }
    if (::rename(temporary.constData(), native(path).constData()) != 0) {
        const int code = errno;
        discard();
        return failure("rename", path, code);
    }
    // Syncing the folder makes the rename itself last through a crash. Its result is ignored, as
    // the new file is already in place.
    if (UniqueFd dir(::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
        ::fsync(dir.get());
    return {};
}

MappedFile::~MappedFile()
{
    if (m_base)
        ::munmap(m_base, m_length);
}

tl::expected<std::unique_ptr<MappedFile>, FileSystemError> MappedFile::open(const QString &path,
                                                                            qsizetype padding)
{
    struct stat info { };
    const auto fd = openRegularFile(path, info);
    if (!fd)
        return tl::unexpected(fd.error());
    // Held by the unique_ptr from here on, so the destructor undoes the reservation if the second
    // mmap fails.
    auto file = std::unique_ptr<MappedFile>(new MappedFile);
    file->m_size = qsizetype(info.st_size);
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: 5000 bytes with 100 of padding and pages of 4096 give 8192.
    file->m_length = (size_t(file->m_size) + size_t(padding) + page - 1) / page * page;
    // Reserve zeroed memory for the whole length, then map the file over its start: the bytes
    // after the end of the file read as zeros instead of faulting.
    file->m_base = ::mmap(nullptr, file->m_length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (file->m_base == MAP_FAILED) {
        // MAP_FAILED is not null, so without this reset the destructor would try to unmap it.
        file->m_base = nullptr;
        return failure("mmap", path);
    }
    // mmap refuses a length of zero, so an empty file keeps just the zeroed memory. MAP_FIXED
    // replaces the first pages of the reservation, and one munmap over m_length later frees both
    // parts. The mapping outlives the descriptor, which closes on return.
    if (file->m_size > 0
        && ::mmap(file->m_base, size_t(file->m_size), PROT_READ,
                  MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, fd->get(), 0)
                == MAP_FAILED)
        return failure("mmap", path);
    return file;
}

// O_EXCL makes this fail when the name is already taken, even by a dangling link, so an existing
// file is not opened or emptied.
tl::expected<CreatedFile, FileSystemError> createExclusive(const QString &path, mode_t mode)
{
    UniqueFd fd(::open(native(path).constData(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd)
        return failure("create", path);
    // The umask may have removed bits from the mode given to open.
    if (::fchmod(fd.get(), mode) != 0)
        return failure("chmod", path);
    return CreatedFile{path, std::move(fd)};
}

tl::expected<CreatedFile, FileSystemError> createPrivateTempFile(const QString &prefix,
                                                                 const QString &suffix, mode_t mode)
{
    auto folder = paths::privateTempFolder();
    if (!folder)
        return tl::unexpected(folder.error());
    return createExclusive(*folder + u'/' + prefix + codec::uuidString(codec::newUuid()) + suffix,
                           mode);
}

tl::expected<QString, FileSystemError> createPrivateTempFolder(const QString &prefix)
{
    auto folder = paths::privateTempFolder();
    if (!folder)
        return tl::unexpected(folder.error());
    // mkdtemp replaces the six X in this buffer with the name it chose and creates the folder with
    // mode 0700.
    QByteArray pattern = native(*folder + u'/' + prefix + u"XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr)
        return failure("mkdtemp", QFile::decodeName(pattern));
    return QFile::decodeName(pattern);
}

tl::expected<QByteArray, FileSystemError> readFile(const QString &path)
{
    struct stat info { };
    const auto fd = openRegularFile(path, info);
    if (!fd)
        return tl::unexpected(fd.error());
    QByteArray bytes;
    // One byte more than the size, so that reaching the end needs no further growth.
    bytes.resize(info.st_size > 0 ? qsizetype(info.st_size) + 1 : 4096);
    qsizetype filled = 0;
    // The end is where read returns 0, not where the size said: a file that grew meanwhile is read
    // on, with the buffer doubled when full. A 10-byte file gets 11 bytes of room, so one read
    // fills 10 and the next finds the end.
    for (;;) {
        if (filled == bytes.size())
            bytes.resize(bytes.size() * 2);
        const ssize_t got = ::read(fd->get(), bytes.data() + filled, size_t(bytes.size() - filled));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return failure("read", path);
        }
        if (got == 0)
            break;
        filled += got;
    }
    bytes.truncate(filled);
    return bytes;
}

tl::expected<qint64, FileSystemError> fileSize(const QString &path)
{
    struct stat info { };
    if (::stat(native(path).constData(), &info) != 0)
        return failure("stat", path);
    return qint64(info.st_size);
}

// Follows links, so a link whose target is gone counts as absent here but as present in
// linkOrItemExists().
bool itemExists(const QString &path)
{
    struct stat info { };
    return ::stat(native(path).constData(), &info) == 0;
}

bool linkOrItemExists(const QString &path)
{
    struct stat info { };
    return ::lstat(native(path).constData(), &info) == 0;
}

bool isExecutableFile(const QString &path)
{
    return ::access(native(path).constData(), X_OK) == 0;
}

bool isReadableFile(const QString &path)
{
    return ::access(native(path).constData(), R_OK) == 0;
}

// A path that does not exist counts as removed, since remove_all reports no error for it.
Result removeTree(const QString &path)
{
    std::error_code error;
    // remove_all never follows links: a link is removed, not what it points to. A writer that
    // is still at work (a child process stopped a moment ago) may add a file between the listing
    // and the last rmdir: a few more passes catch what it made.
    for (int pass = 0; pass < 4; ++pass) {
        std::filesystem::remove_all(std::filesystem::path(native(path).toStdString()), error);
        // Only a folder that was not empty is worth another pass; success or another error ends
        // the loop. Each pass overwrites `error`, so the last one decides the result.
        if (error.value() != ENOTEMPTY && error.value() != EEXIST)
            break;
    }
    if (error)
        return failure("remove", path, error.value());
    return {};
}

} // namespace nimbra::files
