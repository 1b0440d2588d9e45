/*
 * Makes pictures by running a Python script as a child process, and reports how much of the local
 * model is on disk. generate() prepares the output folder and a prompt file, starts the child,
 * polls it until it ends and turns its exit into a file URL or an error. cancel() reaches that
 * child from another thread through m_activeProcess, the one piece of shared state, which is
 * touched only under m_lock. It merely asks the child to stop; generate() still cleans up and
 * returns the cancelled error. The model queries only look at the disk and share just the model
 * folder's path with a run.
 */
#include "runtime/ImageGenerationService.h"

#include "platform/Codecs.h"
#include "platform/FileOps.h"
#include "platform/Paths.h"
#include "platform/Subprocess.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbra {

namespace {

// The longest single wait in generate()'s loop. One progress call is made per round, so this also
// sets their pace.
constexpr int progressIntervalMs = 750;

// The path is relative to the model folder, and the size is a lower bound: a file may be larger,
// but one byte less counts as not downloaded.
struct WeightFile {
    const char *path;
    qint64 minimumBytes;
};
constexpr WeightFile requiredWeightFiles[] = {
        {"unet/diffusion_pytorch_model.bin", 640000000},
        {"vae/diffusion_pytorch_model.bin", 165000000},
        {"text_encoder/pytorch_model.bin", 240000000},
};

// Creates the folder and its missing parents with mode 0700; a folder that exists stays as it is.
files::Result createMissingFolders(const QString &path)
{
    // The system calls take bytes in the file system's encoding, while errors keep the QString
    // path.
    const QByteArray native = QFile::encodeName(path);
    struct stat info { };
    if (::stat(native.constData(), &info) == 0) {
        // stat() follows links, so a link to a folder is accepted. Anything else under this name
        // cannot hold the output and is reported as ENOTDIR.
        if (S_ISDIR(info.st_mode))
            return {};
        return tl::unexpected(fileSystemError("mkdir", path, ENOTDIR));
    }
    // Only a missing item is a reason to create one; with another error, such as EACCES, the state
    // of the path is unknown.
    if (errno != ENOENT)
        return tl::unexpected(fileSystemError("stat", path, errno));
    // mkdir() makes one level at a time, so parents come first. With only /a present, /a/b/c
    // recurses to /a/b and then /a, which exists; /a/b and /a/b/c are then made on the way back. A
    // slash at position 0 means the parent is the root, which needs no call.
    const qsizetype slash = path.lastIndexOf(u'/');
    if (slash > 0) {
        if (auto parent = createMissingFolders(path.left(slash)); !parent)
            return parent;
    }
    if (::mkdir(native.constData(), 0700) != 0) {
        // Another process can make the folder between the stat() and this call. That counts as
        // success, and returning here leaves its mode alone.
        if (errno == EEXIST)
            return {};
        return tl::unexpected(fileSystemError("mkdir", path, errno));
    }
    // The umask may have narrowed the mode; what we create is 0700 exactly.
    if (::chmod(native.constData(), 0700) != 0)
        return tl::unexpected(fileSystemError("chmod", path, errno));
    return {};
}

} // namespace

QString ImageGenerationError::description() const
{
    // There is no default label, so a compiler can warn when a new Kind has no text.
    switch (kind) {
    case Kind::failed:
        return QStringLiteral("图片生成失败；首次使用会下载本地生图模型，请稍后重试。");
    case Kind::cancelled: return QStringLiteral("已停止生图。");
    }
    return {};
}

QString describe(const ImageGenerationFailure &failure)
{
    if (const auto *error = std::get_if<ImageGenerationError>(&failure))
        return error->description();
    // The variant has two alternatives, so a failure that is not the service's own must be this
    // one. A program that would not start gets its own text, because freeing disk space would not
    // help there.
    const FileSystemError &error = std::get<FileSystemError>(failure);
    return userText(error,
                    error.isProgramStart()
                            ? QStringLiteral("本地生图组件无法启动，请重新安装电脑助手能力后重试。")
                            : QStringLiteral("无法保存生成的图片，请检查剩余磁盘空间后重试。"),
                    lcRuntime());
}

// The script's argument and both model queries take the path from here, so they agree on the
// folder.
QString ImageGenerationService::localModelDirectory()
{
    return paths::homeFolder() + QStringLiteral("/.cache/nimbra/models/tiny-sd");
}

tl::expected<QUrl, ImageGenerationFailure> ImageGenerationService::generate(
        const QString &prompt, const std::optional<QUrl> &inputImage, const QString &projectRoot,
        const QUrl &outputDirectory, const std::function<void(const QString &)> &onProgress)
{
    // A URL that is not a local file gives an empty path. It has to stop here, because the file
    // name appended below would otherwise land in the root folder.
    const QString folder = QDir::cleanPath(outputDirectory.toLocalFile());
    if (folder.isEmpty())
        return tl::unexpected(fileSystemError("mkdir", outputDirectory.toString(), ENOENT));
    if (auto made = createMissingFolders(folder); !made)
        return tl::unexpected(made.error());
    // A fresh UUID gives each run its own file name, so earlier pictures are not overwritten.
    const QString output = folder + QStringLiteral("/Nimbra-图片-")
            + codec::uuidString(codec::newUuid()) + QStringLiteral(".png");

    // The prompt goes in a private file: a command line is readable by every local user.
    auto promptFile
            = files::createPrivateTempFile(QStringLiteral("image-prompt-"), QStringLiteral(".txt"));
    if (!promptFile)
        return tl::unexpected(promptFile.error());
    // Set up as soon as the file exists, so every return below removes it. On the normal path that
    // is after the child has ended, which leaves the file readable for the whole run.
    const auto removePromptFile = qScopeGuard(
            [path = promptFile->path] { ::unlink(QFile::encodeName(path).constData()); });
    const QByteArray promptBytes = prompt.toUtf8();
    if (auto written = files::writeAll(promptFile->fd.get(), promptBytes.constData(),
                                       promptBytes.size(), promptFile->path);
        !written)
        return tl::unexpected(written.error());
    // Assigning an empty descriptor closes the file before the child starts; the path stays valid
    // for the script and the guard.
    promptFile->fd = files::UniqueFd();

    // The script's path is relative and is found through the working directory set below, so both
    // must stay tied to projectRoot.
    Subprocess::Options options;
    options.program = projectRoot + QStringLiteral("/.venv/bin/python");
    options.arguments = {QStringLiteral("scripts/image_generate.py"),
                         QStringLiteral("--prompt-file"),
                         promptFile->path,
                         QStringLiteral("--output"),
                         output,
                         QStringLiteral("--model"),
                         localModelDirectory()};
    if (inputImage)
        options.arguments += {QStringLiteral("--input"), inputImage->toLocalFile()};
    options.workingDirectory = projectRoot;
    // With both streams discarded, the exit status and the output file are all that decide the
    // result.
    options.standardOutput = Redirect::null();
    options.standardError = Redirect::null();
    auto started = Subprocess::start(options);
    if (!started)
        return tl::unexpected(started.error());
    const std::shared_ptr<Subprocess> process = *started;
    {
        // The lock covers only the pointer assignment. Holding it during the wait would block
        // cancel() until the script had ended by itself.
        std::lock_guard lock(m_lock);
        m_activeProcess = process;
    }
    // Progress is reported before each wait, so the first text appears at once and not after 750
    // ms.
    while (process->isRunning()) {
        if (onProgress)
            onProgress(progressText);
        process->waitForExit(progressIntervalMs);
    }
    const Termination termination = process->waitForExit();
    {
        std::lock_guard lock(m_lock);
        m_activeProcess.reset();
    }
    // The script writes "<output>.part" and renames it at the end; a stopped or failed run leaves
    // that unfinished file behind, and nobody else would ever remove it.
    if (!termination.succeeded())
        ::unlink(QFile::encodeName(output + QStringLiteral(".part")).constData());
    // A stopped run is recognised by its death by signal; cancel() leaves no flag behind.
    if (termination.bySignal)
        return tl::unexpected(ImageGenerationError::cancelled());
    // A zero exit code is not enough: the picture must also be there and readable.
    if (termination.code == 0 && files::isReadableFile(output))
        return codec::fileUrl(output);
    return tl::unexpected(ImageGenerationError::failed());
}

void ImageGenerationService::cancel()
{
    // The copy keeps the process object alive even if generate() drops its own references
    // meanwhile, and lets terminate() run outside the lock.
    std::shared_ptr<Subprocess> process;
    {
        std::lock_guard lock(m_lock);
        process = m_activeProcess;
    }
    if (process && process->isRunning())
        process->terminate();
}

bool ImageGenerationService::modelIsDownloaded()
{
    const QString model = localModelDirectory();
    for (const WeightFile &weights : requiredWeightFiles) {
        const auto size = files::fileSize(model + u'/' + QLatin1StringView(weights.path));
        // A file without a readable size counts as 0 bytes, so a missing file fails the same test
        // as a partial one.
        if (size.value_or(0) < weights.minimumBytes)
            return false;
    }
    return true;
}

qint64 ImageGenerationService::currentDownloadedBytes()
{
    return downloadedModelBytes();
}

qint64 ImageGenerationService::downloadedModelBytes()
{
    namespace fs = std::filesystem;
    // The error_code overloads report failures without throwing. A model folder that does not
    // exist yet therefore gives 0 bytes.
    std::error_code error;
    fs::recursive_directory_iterator walk(
            fs::path(QFile::encodeName(localModelDirectory()).toStdString()),
            fs::directory_options::skip_permission_denied, error);
    if (error)
        return 0;
    qint64 total = 0;
    for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        if (error)
            break;
        // Links are not followed, so nothing is counted twice; folders count nothing.
        if (walk->is_regular_file(error) && !walk->is_symlink(error)) {
            // A file can vanish after the type check, for example when a download renames it; it
            // then adds nothing and the walk goes on.
            const auto size = walk->file_size(error);
            if (!error)
                total += qint64(size);
        }
        error.clear();
    }
    return total;
}

} // namespace nimbra
