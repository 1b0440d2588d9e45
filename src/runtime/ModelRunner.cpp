/*
 * Answers a chat turn from start to end: it builds the prompt, with a web search if wanted, then
 * asks a cloud provider or starts the local runtime as a child process. A local run works in its
 * own locked folder, streams the child's output file to the caller while waiting, and picks the
 * final answer from several sources. Stops arrive from other threads through a ModelRunControl,
 * which holds the network cancellation and the current child. The folder locks also let
 * removeStaleRunFolders() tell abandoned folders from those in use.
 */
#include "runtime/ModelRunner.h"

#include "platform/FileOps.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Subprocess.h"
#include "platform/Text.h"
#include "runtime/ModelReplyFormatter.h"
#include "runtime/PromptBuilder.h"
#include "storage/AppLanguage.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbra {

namespace {

// These texts become the message of a ModelRunError, which describe() hands to the user unchanged.
const QString noProjectMessage
        = QStringLiteral("电脑助手能力尚未下载，请点击下方“下载电脑助手能力”。");
const QString noEntryPointMessage = QStringLiteral("找不到 Nimbra 本地运行环境。");
const QString noWorkspaceMessage = QStringLiteral("请先在设置 → 连接与插件中选择工作区。");
const QString wholeDiskMessage = QStringLiteral(
        "为了保护隐私，请在设置 → 连接与插件中选择一个具体文件夹，不能选择整个磁盘。");
const QString nothingToShowMessage = QStringLiteral("模型没有生成可显示的回答。");
const QString promptTooLongMessage = QStringLiteral(
        "本次请求的内容太长，本地模型无法接收。请减少附加文件的内容或关闭联网搜索后重试。");

// Runs its function when the scope ends, unless dismissed.
template<typename F>
class Cleanup {
public:
    explicit Cleanup(F f) : m_f(std::move(f)) { }
    ~Cleanup() { m_f(); }
    // A copy would run the function a second time when it is destroyed.
    Cleanup(const Cleanup &) = delete;
    Cleanup &operator=(const Cleanup &) = delete;

private:
    F m_f;
};

// The parameter is the variant, so callers can pass any of its error types directly.
tl::unexpected<ModelRunFailure> failed(ModelRunFailure failure)
{
    return tl::unexpected(std::move(failure));
}

// Starts with a slash so that it can be appended to the temporary folder's path; the sweep drops
// the slash again to match bare names.
const QString runFolderPrefix = QStringLiteral("/nimbra-");

files::UniqueFd openFolder(const QString &path)
{
    // A flock lock belongs to the open file description, so a child that inherited the descriptor
    // could keep the folder locked after this process is gone; O_CLOEXEC prevents that. O_NOFOLLOW
    // refuses a symbolic link in the folder's place.
    return files::UniqueFd(::open(QFile::encodeName(path).constData(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Creates the run folder and returns its lock. The temporary folder is held shared meanwhile, so
// a sweep for stale folders never sees the new one before it is locked.
tl::expected<files::UniqueFd, FileSystemError> makeRunFolder(const QString &temporary,
                                                             const QString &folder)
{
    const files::UniqueFd parent = openFolder(temporary);
    // Waits for a running sweep to finish. The lock is shared, so several runs can be set up at
    // once.
    if (!parent || ::flock(parent.get(), LOCK_SH) != 0)
        return tl::unexpected(fileSystemError("open", temporary, errno));
    // mkdir fails if the name exists, so a run never takes over a folder that is already there.
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0)
        return tl::unexpected(fileSystemError("mkdir", folder, errno));
    files::UniqueFd lock = openFolder(folder);
    if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because removing the folder may overwrite errno.
        const int code = errno;
        files::removeTree(folder);
        return tl::unexpected(fileSystemError("lock", folder, code));
    }
    return lock;
}

} // namespace

QString describe(const ModelRunFailure &failure)
{
    struct Visitor {
        QString operator()(const ModelRunError &e) const { return e.description(); }
        QString operator()(const CloudModelError &e) const { return e.errorDescription(); }
        QString operator()(const WebContextError &e) const { return e.description; }
        QString operator()(const FileSystemError &e) const
        {
            // A runtime that cannot be started calls for a new download, while other system errors
            // come from the run's files and point to the disk.
            return userText(
                    e,
                    e.isProgramStart()
                            ? QStringLiteral("Nimbra 本地运行环境无法启动，请重新下载电脑助手"
                                             "能力后重试。")
                            : QStringLiteral("本地回答的临时文件无法读写，请检查剩余磁盘空间"
                                             "后重试。"),
                    lcRuntime());
        }
    };
    // A new alternative in ModelRunFailure needs its own overload above, or this does not compile.
    return std::visit(Visitor{}, failure);
}

// Web search and file system errors never count as a stop. run() therefore checks the control
// itself before it looks at the outcome of a search.
bool isCancellation(const ModelRunFailure &failure)
{
    if (const auto *run = std::get_if<ModelRunError>(&failure))
        return run->kind == ModelRunError::Kind::cancelled;
    if (const auto *cloud = std::get_if<CloudModelError>(&failure))
        return cloud->kind == CloudModelError::Kind::cancelled;
    return false;
}

void ModelRunControl::cancel()
{
    // The flag must be set before the process is read. runLocally() does the reverse, storing the
    // process and then checking the flag, so whichever thread comes first, at least one of them
    // sees the other's step and the child is terminated.
    m_network->cancel();
    std::shared_ptr<Subprocess> process;
    {
        std::lock_guard lock(m_lock);
        // Copied under the lock and used outside it: the copy keeps the object alive, and
        // terminate() does not hold up setProcess() or clearProcess().
        process = m_process;
    }
    if (process && process->isRunning())
        process->terminate();
}

void ModelRunControl::setProcess(const std::shared_ptr<Subprocess> &process)
{
    std::lock_guard lock(m_lock);
    m_process = process;
}

void ModelRunControl::clearProcess(const std::shared_ptr<Subprocess> &process)
{
    std::lock_guard lock(m_lock);
    // Clears nothing if another process has been stored in the meantime.
    if (m_process == process)
        m_process.reset();
}

// The cloud client is kept as a reference, so it must outlive the runner.
ModelRunner::ModelRunner(WebContext webContext, CloudModelClient &cloud, ProjectRoot projectRoot)
    : m_webContext(std::move(webContext)), m_cloud(cloud), m_projectRoot(std::move(projectRoot))
{ }

// The list holds weak pointers, so a control lives as long as its caller or its run keeps it.
// Entries of finished runs are cleared out here, on the next prepare(). A control that is
// cancelled before run() gets it still stops that run.
std::shared_ptr<ModelRunControl> ModelRunner::prepare()
{
    auto control = std::make_shared<ModelRunControl>();
    std::lock_guard lock(m_runsLock);
    std::erase_if(m_runs, [](const std::weak_ptr<ModelRunControl> &run) { return run.expired(); });
    m_runs.push_back(control);
    return control;
}

void ModelRunner::cancel()
{
    // Strong copies are taken under the lock and cancelled after it is released, so a slow stop
    // does not block prepare(). A run that ends in between stays valid through its copy.
    std::vector<std::shared_ptr<ModelRunControl>> running;
    {
        std::lock_guard lock(m_runsLock);
        for (const auto &run : m_runs) {
            if (auto control = run.lock())
                running.push_back(std::move(control));
        }
    }
    for (const auto &control : running)
        control->cancel();
}

void ModelRunner::removeStaleRunFolders()
{
    const auto temporary = paths::privateTempFolder();
    if (!temporary)
        return;
    // Runs being set up hold the temporary folder shared; one sweep at a time, and none while a
    // run is being set up.
    const files::UniqueFd parent = openFolder(*temporary);
    // Does not wait: if a run is being set up or another sweep is active, this one gives up and
    // leaves the folders for a later call.
    if (!parent || ::flock(parent.get(), LOCK_EX | LOCK_NB) != 0)
        return;
    const QStringList names = QDir(*temporary)
                                      .entryList({runFolderPrefix.mid(1) + u'*'},
                                                 QDir::Dirs | QDir::NoSymLinks | QDir::Hidden);
    for (const QString &name : names) {
        // The prefix without its slash is 7 characters long, and what follows must parse as a
        // UUID. A folder named "nimbra-doctor-x" leaves "doctor-x" and is not touched.
        if (!codec::parseUuid(QStringView(name).sliced(runFolderPrefix.size() - 1)))
            continue;
        const QString folder = *temporary + u'/' + name;
        const files::UniqueFd lock = openFolder(folder);
        // Getting the lock proves that no run holds the folder. Separate opens conflict even
        // within one process, so this app's own active runs are skipped as well. The lock is kept
        // until the removal is over.
        if (lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            if (!files::removeTree(folder))
                qCWarning(lcRuntime) << "a stale run folder could not be removed";
        }
    }
}

// A failed search ends the run instead of answering without the web context. When the turn wants
// no search, the builder gets an empty optional.
tl::expected<QString, ModelRunFailure> ModelRunner::assemblePrompt(
        const ModelRunRequest &request, const HttpCancellation &cancellation) const
{
    const PromptBuilder builder(request.cloudProvider == CloudAIProvider::local, request.skill,
                                request.responseLanguageCode, AppLanguage::preferredLanguages());
    std::optional<QString> webContext;
    if (PromptBuilder::wantsWebContext(request.turn)) {
        auto context = m_webContext(builder.question(request.turn), cancellation);
        if (!context)
            return failed(context.error());
        webContext = *context;
    }
    return builder.prompt(request.turn, webContext);
}

tl::expected<QString, ModelRunFailure> ModelRunner::run(const ModelRunRequest &request,
                                                        std::shared_ptr<ModelRunControl> control)
{
    // Going through prepare() registers the new control, which is how cancel() finds it.
    if (!control)
        control = prepare();
    auto prompt = assemblePrompt(request, *control->network());
    // A stop during the web search ends the run here, whatever the search made of it, and nothing
    // leaves for a provider or starts a child after a stop.
    if (control->isCancelled())
        return failed(ModelRunError::cancelled());
    if (!prompt)
        return prompt;
    const ModelTurn &turn = request.turn;
    // Image turns run locally even when a cloud provider is selected.
    if (request.cloudProvider != CloudAIProvider::local && turn.mode != AnswerMode::image) {
        auto reply = m_cloud.run(request.cloudProvider, request.cloudAPIKey, request.cloudModel,
                                 *prompt, turn.imageURL, turn.history, turn.deepThinkingEnabled,
                                 control->network());
        if (!reply)
            return failed(reply.error());
        return *reply;
    }
    return runLocally(request, *prompt, *control);
}

tl::expected<QString, ModelRunFailure> ModelRunner::runLocally(const ModelRunRequest &request,
                                                               const QString &prompt,
                                                               ModelRunControl &control)
{
    // Both checks come before the run folder is created, so a missing runtime leaves nothing to
    // clean up.
    const auto root = m_projectRoot();
    if (!root)
        return failed(ModelRunError::configuration(noProjectMessage));
    const QString executable = *root + QStringLiteral("/.venv/bin/nimbra");
    if (!files::isExecutableFile(executable))
        return failed(ModelRunError::configuration(noEntryPointMessage));

    // The run's own folder in the private temporary folder, locked while the run lasts; it goes
    // when the run ends (the lock is let go after that).
    const auto temporary = paths::privateTempFolder();
    if (!temporary)
        return failed(temporary.error());
    const QString folder = *temporary + runFolderPrefix + codec::uuidString(codec::newUuid());
    auto lock = makeRunFolder(*temporary, folder);
    if (!lock)
        return failed(lock.error());
    // Must stay below `lock`: destructors run in reverse order, so the folder is removed while it
    // is still locked and a sweep cannot get at it halfway. It covers every return from here on.
    Cleanup removeFolder([&] { files::removeTree(folder); });

    const ModelTurn &turn = request.turn;
    auto history = writeHistoryFile(turn.history, folder);
    if (!history)
        return failed(history.error());

    // Files instead of pipes: the child cannot block on a full pipe between two polls, and its
    // whole output can be read again at the end. Standard error has its own file, so it cannot mix
    // with the reply's JSON.
    auto output = files::createExclusive(folder + QStringLiteral("/stdout.json"), 0600);
    if (!output)
        return failed(output.error());
    auto errors = files::createExclusive(folder + QStringLiteral("/stderr.txt"), 0600);
    if (!errors)
        return failed(errors.error());

    if (turn.mode == AnswerMode::agent) {
        // A missing path and one of blanks both count as no workspace chosen. Testing this first
        // gives them their own message instead of the one about the whole disk.
        if (text::trimmed(request.agentWorkspacePath.value_or(QString())).isEmpty())
            return failed(ModelRunError::configuration(noWorkspaceMessage));
        if (isUnsafeAgentWorkspace(request.agentWorkspacePath))
            return failed(ModelRunError::configuration(wholeDiskMessage));
    }

    // Counts UTF-8 bytes, not characters. At 3 bytes for a common Chinese character, 43690 of them
    // (131070 bytes) fit and 43691 (131073 bytes) do not.
    if (prompt.toUtf8().size() > maximumMessageBytes)
        return failed(ModelRunError::configuration(promptTooLongMessage));
    auto messageFile = writeMessageFile(prompt, folder);
    if (!messageFile)
        return failed(messageFile.error());

    Subprocess::Options options;
    options.program = executable;
    options.arguments = arguments(*messageFile, turn.imageURL, turn.mode, turn.deepThinkingEnabled,
                                  request.agentWorkspacePath);
    // An empty optional means there is no history to pass, and the option is left off.
    if (*history)
        options.arguments += {QStringLiteral("--history-file"), **history};
    options.workingDirectory = *root;
    options.standardInput = Redirect::null();
    options.standardOutput = Redirect::toDescriptor(output->fd.get());
    options.standardError = Redirect::toDescriptor(errors->fd.get());

    // The last check before the child exists; a stop up to here costs no process start.
    if (control.isCancelled())
        return failed(ModelRunError::cancelled());
    auto started = Subprocess::start(options);
    if (!started)
        return failed(started.error());
    const std::shared_ptr<Subprocess> process = *started;
    // Stored before the flag is checked again below. In the other order, a stop between the two
    // steps would find no process and be missed.
    control.setProcess(process);
    Cleanup clearProcess([&] { control.clearProcess(process); });
    // A stop that came while the child was being started still stops it.
    if (control.isCancelled())
        process->terminate();

    // A second open gives the reader its own file position. The child's descriptor shares its
    // position with `output->fd`, so reading through that one would move the place where the child
    // writes.
    files::UniqueFd reader(
            ::open(QFile::encodeName(output->path).constData(), O_RDONLY | O_CLOEXEC));
    if (!reader) {
        const int code = errno;
        process->terminate();
        // Waits for the child to end, because the folder it writes to is removed on return.
        process->waitForExit();
        return failed(fileSystemError("open", output->path, code));
    }
    StreamState stream;
    while (process->isRunning()) {
        consumeStreamOutput(reader.get(), stream, request.onThinkingUpdate);
        // Waits up to 40 milliseconds, which sets the pace of the updates, and returns sooner when
        // the child ends.
        process->waitForExit(40);
    }
    // Picks up what the child wrote between the last read in the loop and its end.
    consumeStreamOutput(reader.get(), stream, request.onThinkingUpdate);
    const Termination termination = process->waitForExit();
    if (termination.bySignal)
        return failed(ModelRunError::cancelled());

    const auto outputBytes = files::readFile(output->path);
    if (!outputBytes)
        return failed(outputBytes.error());
    const auto errorBytes = files::readFile(errors->path);
    if (!errorBytes)
        return failed(errorBytes.error());

    // A non-zero exit code discards the reply, even if text has already been streamed. The error
    // text is chosen from standard error, and image questions in assistant mode are marked as
    // vision requests for it.
    if (termination.code != 0) {
        const bool vision = turn.mode == AnswerMode::assistant && turn.imageURL.has_value();
        return failed(ModelRunError::runtime(safeRuntimeErrorMessage(*errorBytes, vision)));
    }
    // The sources are tried from most to least complete: the reply object in the full output, the
    // reply the stream reader recorded, then the visible streamed text. Streamed text made of
    // nothing but white space counts as no answer.
    if (auto formatted
        = ModelReplyFormatter::displayText(*outputBytes, turn.mode == AnswerMode::reasoning))
        return *formatted;
    if (stream.completedReply)
        return *stream.completedReply;
    if (const QString visible = text::trimmed(stream.visible.visible()); !visible.isEmpty())
        return visible;
    return failed(ModelRunError::runtime(nothingToShowMessage));
}

} // namespace nimbra
