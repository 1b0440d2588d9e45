/*
 * Gives a project a Python interpreter by building one shared environment and linking the
 * project's .venv to it. ensurePython() drives the work under a process-wide lock and chooses
 * between the system Python and conda. When conda is missing, installMiniforgeBase() fetches the
 * installer that miniforgeDownload() selects, checks its digest and runs it. The external commands
 * that build things go through run(), which turns a failed start or a bad ending into an error
 * carrying the stage name. Results already on disk are reused, so calling again after a failure
 * continues from what was finished.
 */
#include "runtime/LocalRuntimeInstaller.h"

#include "platform/Codecs.h"
#include "platform/FileOps.h"
#include "platform/Subprocess.h"

#include <QCryptographicHash>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/utsname.h>
#include <unistd.h>

namespace nimbra {

namespace {

// Part of both the release folder and the installer file names, so the two cannot drift apart when
// it changes.
const QString miniforgeRelease = QStringLiteral("26.3.2-3");

// The sizes and digests of the Linux installers are not pinned yet: until they are, these rows
// are refused before anything is downloaded (see miniforgeDownload()).
constexpr qint64 unpinnedBytes = 0;
const QString unpinnedDigest;

// One lock for the whole process; not re-entrant, and nothing under it takes it again.
std::mutex &pythonInstallLock()
{
    // A function-local static is created on first use, safely across threads. Separate installer
    // objects therefore share the same lock.
    static std::mutex lock;
    return lock;
}

bool isPinnedDigest(const QString &digest)
{
    // A SHA-256 digest is 32 bytes, hence 64 digits. Upper case is refused because the digest is
    // later compared as plain text with the lower-case output of sha256().
    return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](QChar c) {
               return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
           });
}

// The size of the partial download; 0 when it is missing or cannot be read.
qint64 partialSize(const QString &path)
{
    return files::fileSize(path).value_or(0);
}

// Widens the installer's own error to the type that also carries file system errors, which the
// multi-step functions return.
InstallFailure installError(LocalRuntimeInstallError error)
{
    return InstallFailure(std::move(error));
}

} // namespace

LocalRuntimeInstaller::Configuration LocalRuntimeInstaller::defaultConfiguration()
{
    Configuration result;
    result.systemPython = QStringLiteral("/usr/bin/python3");
    result.miniforgeReleaseRoot
            = QStringLiteral("https://github.com/conda-forge/miniforge/releases/download/")
            + miniforgeRelease;
    // These names are the table's keys and must match what the kernel reports, since
    // miniforgeDownload() looks rows up by that name. For x86_64 the file name becomes
    // Miniforge3-26.3.2-3-Linux-x86_64.sh.
    for (const char *processor : {"x86_64", "aarch64"}) {
        const QString name = QLatin1StringView(processor);
        result.miniforgeInstallers.insert(name,
                                          MiniforgeInstaller{QStringLiteral("Miniforge3-")
                                                                     + miniforgeRelease
                                                                     + QStringLiteral("-Linux-")
                                                                     + name + QStringLiteral(".sh"),
                                                             unpinnedBytes, unpinnedDigest});
    }
    return result;
}

LocalRuntimeInstaller::LocalRuntimeInstaller(RuntimeLocator locator, Configuration configuration)
    : m_locator(std::move(locator)), m_configuration(std::move(configuration))
{ }

QString LocalRuntimeInstaller::machineHardwareName() const
{
    // The test is on the optional, not on the text, so a configured name wins even when it is
    // empty.
    if (const auto &named = m_configuration.machineHardwareName)
        return *named;
    struct utsname names { };
    if (::uname(&names) != 0)
        return {}; // an empty name matches no installer
    return QString::fromLatin1(names.machine);
}

bool LocalRuntimeInstaller::isSystemPythonUsable() const
{
    // The cheap checks come first, so the probe is started only for a file that can be executed.
    const QString &python = m_configuration.systemPython;
    if (python.isEmpty() || !files::isExecutableFile(python))
        return false;
    // Debian ships venv without ensurepip unless python3-venv is installed; venv needs both.
    auto probe = Subprocess::start(
            {.program = python,
             .arguments = {QStringLiteral("-c"), QStringLiteral("import venv, ensurepip")}});
    // A probe that cannot start counts the same as one whose import fails: the answer is no, and
    // ensurePython() turns to conda.
    return probe && (*probe)->waitForExit().succeeded();
}

tl::expected<LocalRuntimeInstaller::MiniforgeDownload, LocalRuntimeInstallError>
LocalRuntimeInstaller::miniforgeDownload() const
{
    const Configuration &config = m_configuration;
    // A processor without a row, such as riscv64 with the default table, ends here as unsupported
    // and not as a failed download.
    const auto row = config.miniforgeInstallers.constFind(machineHardwareName());
    if (row == config.miniforgeInstallers.cend())
        return tl::unexpected(LocalRuntimeInstallError::unsupportedMac());
    // An unpinned row could never be verified: refuse it before fetching anything.
    if (row->expectedBytes <= 0 || !isPinnedDigest(row->expectedSHA256))
        return tl::unexpected(LocalRuntimeInstallError::downloadFailed());
    // The slash is added here, which is why the configured root must not end with one. The result
    // must be an absolute URL with a host, so a root that is only a folder path is refused.
    const auto url = codec::parseUrl(config.miniforgeReleaseRoot + u'/' + row->fileName);
    if (!url || url->isRelative() || url->host().isEmpty())
        return tl::unexpected(LocalRuntimeInstallError::downloadFailed());
    return MiniforgeDownload{*url, row->expectedSHA256, row->expectedBytes};
}

tl::expected<void, LocalRuntimeInstallError> LocalRuntimeInstaller::run(
        const QString &executable, const QStringList &arguments, const QString &stage,
        const QString &currentDirectory, const std::function<void()> &progressUpdate)
{
    auto started = Subprocess::start(
            {.program = executable, .arguments = arguments, .workingDirectory = currentDirectory});
    // A command that never started and one that ended badly give the same error; the stage name
    // tells the user which step it was.
    if (!started)
        return tl::unexpected(LocalRuntimeInstallError::commandFailed(stage));
    const std::shared_ptr<Subprocess> &child = *started;
    Termination ended;
    if (progressUpdate) {
        for (;;) {
            progressUpdate();
            // An empty result means the child is still running after 750 ms, so the loop reports
            // progress and waits again. A filled one holds the ending, which is judged below for
            // both branches.
            if (auto done = child->waitForExit(750)) {
                ended = *done;
                break;
            }
        }
        // The child may have done more work since the last report, so one more call shows the
        // final state.
        progressUpdate();
    } else {
        ended = child->waitForExit();
    }
    if (!ended.succeeded())
        return tl::unexpected(LocalRuntimeInstallError::commandFailed(stage));
    return {};
}

tl::expected<QString, FileSystemError> LocalRuntimeInstaller::sha256(const QString &path)
{
    // O_CLOEXEC keeps the descriptor out of child processes that other threads may start
    // meanwhile.
    files::UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return tl::unexpected(fileSystemError("open", path, errno));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    constexpr qsizetype pieceBytes = 1048576;
    // The buffer can start uninitialised because only bytes that read() has filled are hashed.
    QByteArray piece(pieceBytes, Qt::Uninitialized);
    for (;;) {
        const ssize_t count = ::read(fd.get(), piece.data(), size_t(pieceBytes));
        if (count < 0) {
            // A signal interrupted the call before any data arrived; that is no failure of the
            // file, so the read is repeated.
            if (errno == EINTR)
                continue;
            return tl::unexpected(fileSystemError("read", path, errno));
        }
        if (count == 0)
            break;
        // A read may return less than a full piece, so exactly count bytes are added. A file of
        // 2.5 MiB typically arrives as 1048576, 1048576 and 524288 bytes, then 0 ends the loop.
        hash.addData(QByteArrayView(piece.constData(), qsizetype(count)));
    }
    return QString::fromLatin1(hash.result().toHex());
}

QString LocalRuntimeInstaller::byteString(qint64 bytes)
{
    return codec::byteCountText(bytes);
}

tl::expected<QString, InstallFailure> LocalRuntimeInstaller::ensurePython(
        const QString &project, const ProgressHandler &onProgress,
        const FractionHandler &onFraction) const
{
    // The fraction handler is optional, and calling an empty std::function throws, hence the
    // check. onProgress is called without one and must always be set.
    const auto fraction = [&](std::optional<double> value) {
        if (onFraction)
            onFraction(value);
    };
    onProgress(QStringLiteral("正在检查共享运行环境…"));
    // Held until the function returns, child processes included. A second caller waits for the
    // whole installation and then finds its results on disk; the text above is sent first so that
    // it shows something while waiting.
    std::lock_guard lock(pythonInstallLock());

    const QString venv = project + QStringLiteral("/.venv");
    const QString projectPython = venv + QStringLiteral("/bin/python");
    // A project that already has an interpreter keeps it, and its .venv is not touched.
    if (files::isExecutableFile(projectPython))
        return projectPython;

    // These paths depend on the locator and not on the project, which is what lets several
    // projects share one environment.
    const QString supportRoot = m_locator.supportRoot();
    const QString base = supportRoot + QStringLiteral("/Miniforge");
    const QString environment = supportRoot + QStringLiteral("/PythonEnvironment");
    const QString environmentPython = environment + QStringLiteral("/bin/python");
    const QString stage = QStringLiteral("Python 环境创建");

    // The interpreter alone decides whether the environment counts as made; its packages are not
    // looked at.
    if (!files::isExecutableFile(environmentPython)) {
        // The system Python is preferred because it needs no download.
        if (isSystemPythonUsable()) {
            // The children's working folder must exist before they start; it is the data folder,
            // private from the first moment it exists.
            if (auto made = files::ensureFolder(supportRoot, 0700); !made)
                return tl::unexpected(InstallFailure(made.error()));
            onProgress(QStringLiteral("正在创建安全的本地 Python 环境…"));
            // Creating the environment gives no measurable progress, so the fraction is withdrawn.
            fraction(std::nullopt);
            if (auto made = run(m_configuration.systemPython,
                                {QStringLiteral("-m"), QStringLiteral("venv"),
                                 QStringLiteral("--system-site-packages"), environment},
                                stage, supportRoot);
                !made)
                return tl::unexpected(installError(made.error()));
        } else {
            const QString conda = base + QStringLiteral("/bin/conda");
            // A base left by an earlier attempt is used again without a download. The support
            // folder needs no separate step in this branch: an existing conda lies inside it, and
            // installMiniforgeBase() makes a folder below it.
            if (!files::isExecutableFile(conda)) {
                if (auto installed = installMiniforgeBase(base, onProgress, onFraction); !installed)
                    return tl::unexpected(installed.error());
            }
            onProgress(QStringLiteral("正在创建安全的本地 Python 环境…"));
            // Clears whatever fraction the caller may still be showing from an earlier step.
            fraction(std::nullopt);
            // The answer to conda's confirmation is given in advance with --yes, since the user
            // has no prompt to reply to.
            if (auto made = run(conda,
                                {QStringLiteral("create"), QStringLiteral("--yes"),
                                 QStringLiteral("--quiet"), QStringLiteral("--prefix"), environment,
                                 QStringLiteral("python=3.12"), QStringLiteral("pip")},
                                stage, supportRoot);
                !made)
                return tl::unexpected(installError(made.error()));
        }
    }

    // Whatever is at .venv goes, a dangling link included; a link is removed, never followed.
    if (files::linkOrItemExists(venv)) {
        // symlink() fails when the name is taken, so the old item has to go first. This happens
        // only once the environment exists, so a failed creation leaves the project's old .venv in
        // place.
        if (auto removed = files::removeTree(venv); !removed)
            return tl::unexpected(InstallFailure(removed.error()));
    }
    if (::symlink(QFile::encodeName(environment).constData(), QFile::encodeName(venv).constData())
        != 0)
        return tl::unexpected(InstallFailure(fileSystemError("symlink", venv, errno)));
    // This is the interpreter's path inside the shared environment, whereas the early return above
    // gives the path through the project's .venv.
    return environmentPython;
}

tl::expected<void, InstallFailure> LocalRuntimeInstaller::installMiniforgeBase(
        const QString &base, const ProgressHandler &onProgress,
        const FractionHandler &onFraction) const
{
    const auto fraction = [&](std::optional<double> value) {
        if (onFraction)
            onFraction(value);
    };
    // Settled before any folder is made, so a refused processor or row leaves the disk as it was.
    const auto download = miniforgeDownload();
    if (!download)
        return tl::unexpected(installError(download.error()));
    const QString supportRoot = m_locator.supportRoot();
    const QString downloads = supportRoot + QStringLiteral("/Downloads");
    if (auto made = files::ensureFolder(downloads, 0700); !made)
        return tl::unexpected(InstallFailure(made.error()));
    // The name comes from the installer's own file name, so a partial file of another release or
    // processor is not continued by mistake.
    const QString partial
            = downloads + u'/' + codec::lastPathComponent(download->url) + QStringLiteral(".part");
    const qint64 expectedBytes = download->expectedBytes;

    // The size on disk decides what happens. With 100 bytes expected, a file of 120 is deleted and
    // fetched anew, one of 40 is continued from byte 40, and one of exactly 100 skips the download
    // and goes straight to the digest check.
    qint64 size = partialSize(partial);
    if (size > expectedBytes) {
        (void)files::removeTree(partial);
        size = 0;
    }
    if (size != expectedBytes) {
        onProgress(QStringLiteral("正在下载电脑助手基础运行环境 · 可关闭窗口，重新打开后继续…"));
        // With --continue-at and a dash, curl takes the offset from the size of the output file,
        // which is what resumes a partial download. --fail turns an HTTP error into a failed exit,
        // so that an error page is not saved as installer data. The speed options give up on a
        // transfer that stays below 1024 bytes per second for 30 seconds; run() itself has no time
        // limit.
        const QStringList arguments = {
                QStringLiteral("--location"),
                QStringLiteral("--fail"),
                QStringLiteral("--silent"),
                QStringLiteral("--show-error"),
                QStringLiteral("--retry"),
                QStringLiteral("5"),
                QStringLiteral("--retry-all-errors"),
                QStringLiteral("--retry-delay"),
                QStringLiteral("2"),
                QStringLiteral("--connect-timeout"),
                QStringLiteral("15"),
                QStringLiteral("--speed-time"),
                QStringLiteral("30"),
                QStringLiteral("--speed-limit"),
                QStringLiteral("1024"),
                QStringLiteral("--continue-at"),
                QStringLiteral("-"),
                QStringLiteral("--output"),
                partial,
                download->url.toString(QUrl::FullyEncoded),
        };
        // curl runs silently and its output is not read, so progress is taken from the growing
        // file.
        const auto progress = [&] {
            const qint64 now = partialSize(partial);
            onProgress(QStringLiteral("正在下载基础运行环境 · 已下载 ") + byteString(now)
                       + QStringLiteral(" / ") + byteString(expectedBytes));
            // miniforgeDownload() has refused sizes of zero or less, so the division is defined.
            // 25 of 100 bytes give 0.25, and the cap keeps a file that grows past the expected
            // size at 1.
            fraction(std::min(1.0, double(now) / double(expectedBytes)));
        };
        // A failed transfer leaves the partial file where it is, so the next attempt continues
        // from there.
        if (auto fetched = run(QStringLiteral("/usr/bin/curl"), arguments,
                               QStringLiteral("基础运行环境下载"), supportRoot, progress);
            !fetched)
            return tl::unexpected(installError(fetched.error()));
    }

    onProgress(QStringLiteral("下载完成，正在校验基础运行环境完整性…"));
    fraction(std::nullopt);
    // The digest covers the whole file, including bytes fetched by earlier runs; a matching size
    // says nothing about the content.
    const auto digest = sha256(partial);
    if (!digest)
        return tl::unexpected(InstallFailure(digest.error()));
    // This check must stay ahead of the bash call below, which executes the file. A file of the
    // full size with wrong content has to be deleted too, or every later attempt would skip the
    // download and fail here again.
    if (*digest != download->expectedSHA256) {
        (void)files::removeTree(partial); // the next attempt starts from zero
        return tl::unexpected(installError(LocalRuntimeInstallError::downloadFailed()));
    }
    // A failed installer leaves the verified partial file for the next attempt.
    if (auto installed = run(QStringLiteral("/bin/bash"),
                             {partial, QStringLiteral("-b"), QStringLiteral("-p"), base},
                             QStringLiteral("基础运行环境安装"), supportRoot);
        !installed)
        return tl::unexpected(installError(installed.error()));
    (void)files::removeTree(partial);
    // Only an installer that ended well gets here, which is why its download could be deleted just
    // before.
    onProgress(QStringLiteral("基础运行环境安装完成，正在创建 Python 环境…"));
    return {};
}

} // namespace nimbra
