#pragma once

#include "platform/Errors.h"
#include "platform/FunctionRef.h"

#include <QByteArray>
#include <QString>

#include <tl/expected.hpp>

#include <memory>
#include <optional>
#include <sys/types.h>

namespace nimbra::files {

using Result = tl::expected<void, FileSystemError>;

// An owned file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) { }
    UniqueFd(UniqueFd &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) { }
    UniqueFd &operator=(UniqueFd &&other) noexcept;
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd();

    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Creates the folder and any missing parents (created ones get `mode`), then sets `mode` on it.
Result ensureFolder(const QString &path, mode_t mode);

// Replaces the file in one step: a temporary file in the same folder with `mode`, fsync, rename,
// fsync of the folder. A reader or a crash sees the old or the new content whole.
Result atomicWrite(const QString &path, const QByteArray &bytes, mode_t mode);

// The same, with the content written to the temporary file's descriptor by `produce`; an error
// from `produce` leaves the previous file untouched.
Result atomicWrite(const QString &path, mode_t mode, FunctionRef<Result(int fd)> produce);

// A file mapped read-only, followed by at least `padding` zero bytes (for parsers that read ahead).
// Only a regular file (a link to one included) opens; anything else fails at once, never waits.
class MappedFile {
public:
    static tl::expected<std::unique_ptr<MappedFile>, FileSystemError> open(const QString &path,
                                                                           qsizetype padding);
    ~MappedFile();
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    const char *data() const { return static_cast<const char *>(m_base); }
    qsizetype size() const { return m_size; }
    qsizetype capacity() const { return qsizetype(m_length); }

private:
    MappedFile() = default;
    void *m_base = nullptr;
    size_t m_length = 0;
    qsizetype m_size = 0;
};

// Writes all bytes to an open descriptor.
Result writeAll(int fd, const char *data, qsizetype size, const QString &pathForErrors);

// A new file created exclusively, never through a link.
struct CreatedFile {
    QString path;
    UniqueFd fd;
};
tl::expected<CreatedFile, FileSystemError> createExclusive(const QString &path, mode_t mode);
// A new file "<prefix><UUID><suffix>" in the private temporary folder.
tl::expected<CreatedFile, FileSystemError> createPrivateTempFile(const QString &prefix,
                                                                 const QString &suffix,
                                                                 mode_t mode = 0600);
// A new folder "<prefix><random>" in the private temporary folder, mode 0700.
tl::expected<QString, FileSystemError> createPrivateTempFolder(const QString &prefix);

// The whole content of a regular file (a link to one included); anything else fails at once.
tl::expected<QByteArray, FileSystemError> readFile(const QString &path);
// The size of the item (following links).
tl::expected<qint64, FileSystemError> fileSize(const QString &path);

bool itemExists(const QString &path); // follows links
bool linkOrItemExists(const QString &path); // does not follow a final link
bool isExecutableFile(const QString &path);
bool isReadableFile(const QString &path);

// Removes a file, link or folder tree without ever following a link.
Result removeTree(const QString &path);

} // namespace nimbra::files
