/*
 * Downloads an installer into a private folder and returns its path once the file has passed all
 * checks. run() streams the answer's body into a new .part file while hashing it, then compares
 * the length, the SHA-256 and the package's control fields with the request. After that it renames
 * the file and deletes older installers. The order matters: the final name appears after the
 * checks, and the clean-up comes last, so a failed download costs no earlier installer. Once the
 * file exists, failures go through one local function that closes and unlinks it.
 */
#include "updates/InstallerDownload.h"

#include "platform/Codecs.h"
#include "platform/FileOps.h"
#include "platform/Paths.h"
#include "platform/Subprocess.h"
#include "updates/UpdatesLog.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbra {

namespace {

using installerDownload::Failure;

constexpr QStringView partSuffix = u".part";

// Renames without replacing anything already there.
bool renameNew(const QString &from, const QString &to)
{
    // The kernel checks for an existing target and renames in one step, so no other process can
    // slip in between. It also fails on a file system that does not know the flag.
    return ::renameat2(AT_FDCWD, QFile::encodeName(from).constData(), AT_FDCWD,
                       QFile::encodeName(to).constData(), RENAME_NOREPLACE)
            == 0;
}

// Removes the installers (finished or not) last written before `since`: what a newer download
// replaces. One that another window is writing now is newer than that and stays.
void removeOlderInstallers(const QString &folder, const QString &keep, const struct timespec &since)
{
    // The pattern covers finished files and .part files alike. QDir::System also lists special
    // files and broken links, which the loop sorts out.
    const QStringList names = QDir(folder).entryList({installerDownload::filePrefix + u'*'},
                                                     QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        const QString path = folder + u'/' + name;
        if (path == keep)
            continue;
        // lstat() does not follow links, so a symbolic link bearing the prefix is skipped rather
        // than judged by its target.
        struct stat info { };
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        // Seconds first, nanoseconds on a tie: with `since` at 100 s 500 ns, a file of 100 s 400
        // ns is older, while one of exactly 100 s 500 ns stays.
        const bool older = info.st_mtim.tv_sec < since.tv_sec
                || (info.st_mtim.tv_sec == since.tv_sec && info.st_mtim.tv_nsec < since.tv_nsec);
        if (older)
            ::unlink(QFile::encodeName(path).constData());
    }
}

} // namespace

tl::expected<QString, FileSystemError> installerDownload::folder()
{
    return paths::privateCacheFolder();
}

// Runs "dpkg-deb -f" and parses its output. A missing tool, a stop, a timeout, a failed exit and a
// missing field all give the same empty result, so run() asks `stopRequested` again to tell a stop
// from a bad package.
std::optional<installerDownload::ControlFields> installerDownload::readControlFields(
        const QString &path, const std::function<bool()> &stopRequested)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("dpkg-deb"));
    if (program.isEmpty()) {
        qCWarning(lcUpdates) << "dpkg-deb is missing: an installer cannot be checked";
        return std::nullopt;
    }
    // The fields go to a file in memory, read once dpkg-deb has ended.
    files::UniqueFd output(::memfd_create("dpkg-deb-fields", MFD_CLOEXEC));
    if (!output)
        return std::nullopt;
    Subprocess::Options options;
    options.program = program;
    options.arguments = {QStringLiteral("-f"), path, QStringLiteral("Package"),
                         QStringLiteral("Architecture")};
    // With a file instead of a pipe nobody has to read while the child runs, and the child cannot
    // block on a full pipe.
    options.standardOutput = Redirect::toDescriptor(output.get());
    auto started = Subprocess::start(options);
    if (!started)
        return std::nullopt;
    const std::shared_ptr<Subprocess> process = *started;
    std::optional<Termination> ended;
    // Reading two fields takes a moment; a minute means something is wrong.
    for (int waited = 0; !ended && waited < 60000; waited += 100) {
        // Asked before each wait of 100 ms, so a stop takes effect quickly. An empty function
        // means the wait cannot be stopped.
        if (stopRequested && stopRequested())
            break;
        ended = process->waitForExit(100);
    }
    // Reached after a stop as well as after the full minute.
    if (!ended) {
        process->terminate();
        process->waitForExit();
        return std::nullopt;
    }
    if (!ended->succeeded())
        return std::nullopt;

    constexpr qsizetype limit = 64 * 1024; // two short fields
    QByteArray text(limit, Qt::Uninitialized);
    // Reads from offset 0 explicitly: a descriptor handed to a child shares its file position,
    // which the child's writes have moved to the end.
    const ssize_t size = ::pread(output.get(), text.data(), size_t(limit), 0);
    // A full buffer may mean that the output was cut, so 65535 bytes are accepted and 65536 are
    // not.
    if (size < 0 || size == limit)
        return std::nullopt;
    text.truncate(size);
    ControlFields fields;
    bool package = false;
    bool architecture = false;
    for (const QByteArray &line : text.split('\n')) {
        // A continuation line belongs to the field before it: such a value is no name.
        if (line.startsWith(' ') || line.startsWith('\t'))
            return std::nullopt;
        if (line.startsWith("Package: ")) {
            // 9 is the length of "Package: ", as 14 is that of "Architecture: " below. The empty
            // piece after the last line break matches neither and is ignored.
            fields.package = QString::fromUtf8(line.sliced(9));
            package = true;
        } else if (line.startsWith("Architecture: ")) {
            fields.architecture = QString::fromUtf8(line.sliced(14));
            architecture = true;
        }
    }
    if (!package || !architecture)
        return std::nullopt;
    return fields;
}

std::optional<double> installerDownload::fraction(qint64 written, qint64 expected)
{
    // Covers an unknown size, which run() starts out with as -1, and keeps zero from being a
    // divisor.
    if (expected <= 0)
        return std::nullopt;
    // More bytes than announced still count as done: 150 of 100 gives 1.0.
    return std::min(1.0, double(written) / double(expected));
}

int installerDownload::wholePercent(double fraction)
{
    // Truncating keeps 100 for a download that is complete: 0.999 gives 99.
    return int(fraction * 100.0);
}

QString installerDownload::progressStatus(double fraction)
{
    return QStringLiteral("正在下载 ") + QString::number(wholePercent(fraction)) + u'%';
}

tl::expected<QString, Failure> installerDownload::run(const Request &request,
                                                      const std::function<void(double)> &progress,
                                                      const std::function<bool()> &stopRequested)
{
    // Taken before the new file is created, so files written from now on by other downloads are
    // spared at the end. It is wall-clock time because file times are, too.
    struct timespec began { };
    ::clock_gettime(CLOCK_REALTIME, &began);
    const auto where = folder();
    if (!where) {
        qCWarning(lcUpdates) << "no folder for the installer:" << where.error().message();
        return tl::unexpected(Failure::file);
    }
    // A fresh UUID gives parallel downloads separate files.
    auto created = files::createExclusive(*where + u'/' + filePrefix
                                                  + codec::uuidString(codec::newUuid()) + u'.'
                                                  + fileExtension + partSuffix,
                                          0600);
    if (!created) {
        qCWarning(lcUpdates) << "cannot create the installer file:" << created.error().message();
        return tl::unexpected(Failure::file);
    }
    const QString partPath = created->path;
    files::UniqueFd fd = std::move(created->fd);
    // Can be called before or after the descriptor is closed below, since resetting an empty one
    // does nothing.
    const auto fail = [&](Failure failure) -> tl::expected<QString, Failure> {
        fd = files::UniqueFd();
        ::unlink(QFile::encodeName(partPath).constData());
        return tl::unexpected(failure);
    };

    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The sink returns false for either problem, so these flags remember which one it was.
    bool badStatus = false;
    bool writeFailed = false;
    qint64 received = 0;
    // Without any body `received` stays 0 and `expected` stays -1; the length check then passes
    // and the checksum decides.
    qint64 expected = -1;
    HttpRequest http;
    http.url = request.url;
    http.headers = {{"Accept", "application/octet-stream"},
                    // Unencoded, so that the announced length is the length written.
                    {"Accept-Encoding", "identity"}};
    http.idleTimeoutMs = request.idleTimeoutMs;
    http.totalTimeoutMs = request.totalTimeoutMs;
    http.redirects = RedirectPolicy::followHttpsOnly;
    http.useSystemProxy = true;
    http.extraCaCertificates = request.extraCaCertificates;
    http.clock = request.clock;
    http.stopRequested = stopRequested;
    http.bodySink = [&](const HttpBodyPiece &piece) {
        // An error page is no installer: nothing of it is kept.
        if (piece.status < 200 || piece.status > 299) {
            badStatus = true;
            return false;
        }
        if (!files::writeAll(fd.get(), piece.bytes.data(), piece.bytes.size(), partPath)) {
            writeFailed = true;
            return false;
        }
        // Hashed after the write succeeded, so the digest covers what went into the file.
        hash.addData(piece.bytes);
        received = piece.received;
        expected = piece.expected;
        if (const auto done = fraction(piece.received, piece.expected); done && progress)
            progress(*done);
        return true;
    };

    const auto answer = HttpClient::send(http);
    // The flags come before the answer: a download broken off by the sink would otherwise count as
    // a transport failure, even when the disk was full.
    if (writeFailed)
        return fail(Failure::file);
    // The answer's own status is checked as well, because an error without a body gives the sink
    // nothing to refuse.
    if (badStatus || (answer && (answer->status < 200 || answer->status > 299))) {
        qCInfo(lcUpdates) << "the installer download was answered with status"
                          << (answer ? answer->status : 0);
        return fail(Failure::status);
    }
    if (!answer) {
        if (stopRequested && stopRequested())
            return fail(Failure::stopped);
        qCInfo(lcUpdates) << "the installer download failed:" << answer.error().detail;
        return fail(Failure::transport);
    }
    // A connection that ended early is no complete installer.
    if (expected >= 0 && received != expected) {
        qCInfo(lcUpdates) << "the installer download ended after" << received << "of" << expected
                          << "bytes";
        return fail(Failure::transport);
    }
    // Compares raw digests: `sha256` must hold 32 bytes, not 64 hex digits. A request without a
    // checksum is refused.
    if (request.sha256.isEmpty() || hash.result() != request.sha256) {
        qCWarning(lcUpdates) << "the installer does not match the feed's checksum";
        return fail(Failure::checksum);
    }
    // The data must be on disk before the file gets its final name, or a crash could leave a
    // finished name on incomplete content.
    if (::fsync(fd.get()) != 0)
        return fail(Failure::file);
    fd = files::UniqueFd();
    // The desktop's installer would install whatever package this is: it must be ours, for here.
    const auto fields = readControlFields(partPath, stopRequested);
    // Empty expectations are refused explicitly, as an empty field in the package would otherwise
    // equal them.
    if (!fields || fields->package != request.package
        || fields->architecture != request.architecture || request.package.isEmpty()
        || request.architecture.isEmpty()) {
        if (stopRequested && stopRequested())
            return fail(Failure::stopped);
        // The fields come from the downloaded file and can be long, hence the cut to 64
        // characters. Passing all four values to one arg() call keeps a "%1" inside a value from
        // being replaced.
        qCWarning(lcUpdates).noquote()
                << (fields ? QStringLiteral("the installer is the package %1 for %2, not %3 for %4")
                                     .arg(fields->package.left(64), fields->architecture.left(64),
                                          request.package, request.architecture)
                           : QStringLiteral("the installer is no Debian package"));
        return fail(Failure::package);
    }
    // "….deb.part" becomes "….deb".
    const QString path = partPath.chopped(partSuffix.size());
    if (!renameNew(partPath, path)) {
        qCWarning(lcUpdates) << "cannot finish the installer file, errno" << errno;
        return fail(Failure::file);
    }
    removeOlderInstallers(*where, path, began);
    return path;
}

} // namespace nimbra
