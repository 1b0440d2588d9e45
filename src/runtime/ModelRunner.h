#pragma once

#include "assistant/WebSearchService.h"
#include "platform/Errors.h"
#include "runtime/CloudAIProvider.h"
#include "runtime/CloudModelClient.h"
#include "runtime/ModelRunError.h"
#include "storage/WorkspaceTypes.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace nimbra {

class Subprocess;

// Why a run gave no answer: the run's own error, the cloud client's, the web search's, or a system
// error passed on unchanged.
using ModelRunFailure
        = std::variant<ModelRunError, CloudModelError, WebSearchFailure, FileSystemError>;
QString describe(const ModelRunFailure &failure);
// A stop by the user, which shows no error.
bool isCancellation(const ModelRunFailure &failure);

// One chat turn for the model.
struct ModelRunRequest {
    QString message;
    std::optional<QUrl> imageURL;
    AnswerMode mode = AnswerMode::assistant;
    QList<WorkspaceMessage> history;
    bool webSearchEnabled = false;
    bool deepThinkingEnabled = false;
    std::optional<QString> documentContext;
    QString responseLanguageCode = QStringLiteral("system");
    std::optional<QString> agentWorkspacePath;
    CloudAIProvider cloudProvider = CloudAIProvider::local;
    QString cloudAPIKey;
    QString cloudModel;
    // Receives the visible streamed text of a local run, on the run's thread.
    std::function<void(const QString &)> onThinkingUpdate;
};

// Builds the visible text of a stream incrementally: every "<think>" removed, the first
// "</think>" replaced by a blank line, exactly as recomputing it from the whole text would.
class ThinkingTextBuilder {
public:
    void append(QStringView piece);
    const QString &visible() const { return m_visible; }

private:
    QString m_pending; // the end of the text that may still become "<think>"
    QString m_stage; // the text with "<think>" removed, apart from m_pending
    QString m_visible; // m_stage with the first closing tag replaced, plus m_pending
    qsizetype m_closingAt = -1; // where the first "</think>" starts in m_stage, once found
};

// What a run reads from the child's output file while it runs.
struct StreamState {
    quint64 offset = 0;
    QByteArray partialCharacter; // the bytes of a character cut by the end of a read
    QString buffer; // an unfinished line
    QString rawText; // every delta text so far
    ThinkingTextBuilder visible;
    std::optional<QString> completedReply;
};

// Answers one chat turn through a cloud provider or the local runtime's command-line entry point.
class ModelRunner {
public:
    using WebContext
            = std::function<tl::expected<QString, WebSearchFailure>(const QString &question)>;
    using ProjectRoot = std::function<std::optional<QString>()>;

    static ModelRunner &shared();
    ModelRunner(WebContext webContext, CloudModelClient &cloud, ProjectRoot projectRoot);

    void prepare();
    void cancel();
    // Blocks the calling thread for the whole answer.
    tl::expected<QString, ModelRunFailure> run(const ModelRunRequest &request);

    // The prompt the source gets: documents and web context ahead of the question, and the
    // reply-language sentence for the local runtime.
    tl::expected<QString, ModelRunFailure> assemblePrompt(const ModelRunRequest &request) const;

    // The runtime's command line (without the program) for one request.
    static QStringList arguments(const QString &message, const std::optional<QUrl> &imageURL,
                                 AnswerMode mode, bool deepThinkingEnabled,
                                 const std::optional<QString> &agentWorkspacePath);
    static bool isUnsafeAgentWorkspace(const std::optional<QString> &path);
    // The longest "--message=" argument a child can be given (the kernel's limit for one argument).
    static constexpr qsizetype maximumMessageArgumentBytes = 131072 - 1;

    // The exchange files.
    struct HistoryEntry {
        QString role;
        QString content;
        bool operator==(const HistoryEntry &) const = default;
    };
    static QList<HistoryEntry> boundedHistoryPayload(const QList<WorkspaceMessage> &messages);
    static tl::expected<std::optional<QString>, ModelRunFailure> writeHistoryFile(
            const QList<WorkspaceMessage> &messages, const QString &folder);
    static void consumeStreamOutput(int reader, StreamState &state,
                                    const std::function<void(const QString &)> &onUpdate);
    static QString visibleThinkingText(const QString &streamed);
    static QString safeRuntimeErrorMessage(const QByteArray &standardError, bool isVisionRequest);

private:
    tl::expected<QString, ModelRunFailure> runLocally(const ModelRunRequest &request,
                                                      const QString &prompt);
    void setActiveProcess(const std::shared_ptr<Subprocess> &process);
    bool isCancellationRequested();
    void clearActiveProcess(const std::shared_ptr<Subprocess> &process);

    WebContext m_webContext;
    CloudModelClient &m_cloud;
    ProjectRoot m_projectRoot;
    std::mutex m_processLock; // guards the two fields below only
    std::shared_ptr<Subprocess> m_activeProcess;
    bool m_cancellationRequested = false;
};

} // namespace nimbra
