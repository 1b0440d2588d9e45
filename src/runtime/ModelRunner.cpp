#include "runtime/ModelRunner.h"

#include "platform/FileOps.h"
#include "platform/Paths.h"
#include "platform/Subprocess.h"
#include "platform/Text.h"
#include "runtime/ModelReplyFormatter.h"
#include "runtime/RuntimeLocator.h"
#include "storage/AppLanguage.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbra {

namespace {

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
    Cleanup(const Cleanup &) = delete;
    Cleanup &operator=(const Cleanup &) = delete;

private:
    F m_f;
};

tl::unexpected<ModelRunFailure> failed(ModelRunFailure failure)
{
    return tl::unexpected(std::move(failure));
}

} // namespace

QString describe(const ModelRunFailure &failure)
{
    struct Visitor {
        QString operator()(const ModelRunError &e) const { return e.description(); }
        QString operator()(const CloudModelError &e) const { return e.errorDescription(); }
        QString operator()(const WebSearchFailure &e) const { return errorDescription(e); }
        QString operator()(const FileSystemError &e) const
        {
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
    return std::visit(Visitor{}, failure);
}

bool isCancellation(const ModelRunFailure &failure)
{
    if (const auto *run = std::get_if<ModelRunError>(&failure))
        return run->kind == ModelRunError::Kind::cancelled;
    if (const auto *cloud = std::get_if<CloudModelError>(&failure))
        return cloud->kind == CloudModelError::Kind::cancelled;
    return false;
}

ModelRunner &ModelRunner::shared()
{
    static ModelRunner runner(
            [](const QString &question) {
                return WebSearchService::shared().modelContext(question);
            },
            CloudModelClient::shared(), [] { return RuntimeLocator::resolvedProjectRoot(); });
    return runner;
}

ModelRunner::ModelRunner(WebContext webContext, CloudModelClient &cloud, ProjectRoot projectRoot)
    : m_webContext(std::move(webContext)), m_cloud(cloud), m_projectRoot(std::move(projectRoot))
{ }

void ModelRunner::prepare()
{
    std::lock_guard lock(m_processLock);
    m_activeProcess.reset();
    m_cancellationRequested = false;
}

void ModelRunner::cancel()
{
    std::shared_ptr<Subprocess> process;
    {
        std::lock_guard lock(m_processLock);
        m_cancellationRequested = true;
        process = m_activeProcess;
    }
    if (process && process->isRunning())
        process->terminate();
}

void ModelRunner::setActiveProcess(const std::shared_ptr<Subprocess> &process)
{
    std::lock_guard lock(m_processLock);
    m_activeProcess = process;
}

bool ModelRunner::isCancellationRequested()
{
    std::lock_guard lock(m_processLock);
    return m_cancellationRequested;
}

void ModelRunner::clearActiveProcess(const std::shared_ptr<Subprocess> &process)
{
    std::lock_guard lock(m_processLock);
    if (m_activeProcess == process)
        m_activeProcess.reset();
    m_cancellationRequested = false;
}

tl::expected<QString, ModelRunFailure> ModelRunner::assemblePrompt(
        const ModelRunRequest &request) const
{
    QStringList parts;
    if (request.documentContext && !request.documentContext->isEmpty())
        parts.append(QStringLiteral("以下是用户上传文件的内容：\n") + *request.documentContext);
    if (request.mode == AnswerMode::assistant && !request.imageURL && request.webSearchEnabled) {
        auto context = m_webContext(request.message);
        if (!context)
            return failed(context.error());
        parts.append(*context);
    }
    QString prompt = parts.isEmpty() ? request.message
                                     : parts.join(QStringLiteral("\n\n"))
                    + QStringLiteral("\n\n用户问题：") + request.message;
    if (request.cloudProvider == CloudAIProvider::local)
        prompt += QStringLiteral("\n\n")
                + AppLanguage::languageInstruction(request.responseLanguageCode);
    return prompt;
}

tl::expected<QString, ModelRunFailure> ModelRunner::run(const ModelRunRequest &request)
{
    auto prompt = assemblePrompt(request);
    if (!prompt)
        return prompt;
    if (request.cloudProvider != CloudAIProvider::local && request.mode != AnswerMode::image) {
        auto reply = m_cloud.run(request.cloudProvider, request.cloudAPIKey, request.cloudModel,
                                 *prompt, request.imageURL, request.history,
                                 request.deepThinkingEnabled);
        if (!reply)
            return failed(reply.error());
        return *reply;
    }
    return runLocally(request, *prompt);
}

tl::expected<QString, ModelRunFailure> ModelRunner::runLocally(const ModelRunRequest &request,
                                                               const QString &prompt)
{
    const auto root = m_projectRoot();
    if (!root)
        return failed(ModelRunError::configuration(noProjectMessage));
    const QString executable = *root + QStringLiteral("/.venv/bin/nimbra");
    if (!files::isExecutableFile(executable))
        return failed(ModelRunError::configuration(noEntryPointMessage));

    // The run's own folder in the private temporary folder; it goes when the run ends.
    const auto temporary = paths::privateTempFolder();
    if (!temporary)
        return failed(temporary.error());
    const QString folder
            = *temporary + QStringLiteral("/nimbra-") + codec::uuidString(codec::newUuid());
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0)
        return failed(fileSystemError("mkdir", folder, errno));
    Cleanup removeFolder([&] { files::removeTree(folder); });

    auto history = writeHistoryFile(request.history, folder);
    if (!history)
        return failed(history.error());

    auto output = files::createExclusive(folder + QStringLiteral("/stdout.json"), 0600);
    if (!output)
        return failed(output.error());
    auto errors = files::createExclusive(folder + QStringLiteral("/stderr.txt"), 0600);
    if (!errors)
        return failed(errors.error());

    if (request.mode == AnswerMode::agent) {
        if (text::trimmed(request.agentWorkspacePath.value_or(QString())).isEmpty())
            return failed(ModelRunError::configuration(noWorkspaceMessage));
        if (isUnsafeAgentWorkspace(request.agentWorkspacePath))
            return failed(ModelRunError::configuration(wholeDiskMessage));
    }

    Subprocess::Options options;
    options.program = executable;
    options.arguments = arguments(prompt, request.imageURL, request.mode,
                                  request.deepThinkingEnabled, request.agentWorkspacePath);
    // The whole prompt travels in one argument, and the kernel limits one argument's length.
    if ((QStringLiteral("--message=") + prompt).toUtf8().size() > maximumMessageArgumentBytes)
        return failed(ModelRunError::configuration(promptTooLongMessage));
    if (*history)
        options.arguments += {QStringLiteral("--history-file"), **history};
    options.workingDirectory = *root;
    options.standardInput = Redirect::null();
    options.standardOutput = Redirect::toDescriptor(output->fd.get());
    options.standardError = Redirect::toDescriptor(errors->fd.get());

    if (isCancellationRequested())
        return failed(ModelRunError::cancelled());
    auto started = Subprocess::start(options);
    if (!started)
        return failed(started.error());
    const std::shared_ptr<Subprocess> process = *started;
    setActiveProcess(process);
    Cleanup clearProcess([&] { clearActiveProcess(process); });
    // A stop that came while the child was being started still stops it.
    if (isCancellationRequested())
        process->terminate();

    files::UniqueFd reader(
            ::open(QFile::encodeName(output->path).constData(), O_RDONLY | O_CLOEXEC));
    if (!reader) {
        const int code = errno;
        process->terminate();
        process->waitForExit();
        return failed(fileSystemError("open", output->path, code));
    }
    StreamState stream;
    while (process->isRunning()) {
        consumeStreamOutput(reader.get(), stream, request.onThinkingUpdate);
        process->waitForExit(40);
    }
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

    if (termination.code != 0) {
        const bool vision = request.mode == AnswerMode::assistant && request.imageURL.has_value();
        return failed(ModelRunError::runtime(safeRuntimeErrorMessage(*errorBytes, vision)));
    }
    if (auto formatted
        = ModelReplyFormatter::displayText(*outputBytes, request.mode == AnswerMode::reasoning))
        return *formatted;
    if (stream.completedReply)
        return *stream.completedReply;
    if (const QString visible = text::trimmed(stream.visible.visible()); !visible.isEmpty())
        return visible;
    return failed(ModelRunError::runtime(nothingToShowMessage));
}

} // namespace nimbra
