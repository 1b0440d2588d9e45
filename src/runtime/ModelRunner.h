#pragma once

#include "platform/HttpClient.h"
#include "platform/Errors.h"
#include "runtime/CloudAIProvider.h"
#include "runtime/CloudModelClient.h"
#include "runtime/ModelRunError.h"
#include "runtime/ModelTurn.h"
#include "runtime/PromptBuilder.h"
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
#include <vector>

namespace nimbra {

class Subprocess;

// The web context of a question could not be made; `description` is the search's own text.
struct WebContextError {
    QString description;
    bool operator==(const WebContextError &) const = default;
};

// Why a run gave no answer: the run's own error, the cloud client's, the web search's, or a system
// error passed on unchanged.
using ModelRunFailure
        = std::variant<ModelRunError, CloudModelError, WebContextError, FileSystemError>;
QString describe(const ModelRunFailure &failure);
// A stop by the user, which shows no error.
bool isCancellation(const ModelRunFailure &failure);

// One chat turn for the model, and the source that answers it.
struct ModelRunRequest {
    ModelTurn turn;
    AgentSkill skill = AgentSkill::automatic; // wraps the local runtime's question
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

// The stop of one run. Each run has its own, so stopping one run never reaches another and a new
// run never clears the stop of an older one that is still winding down.
class ModelRunControl {
public:
    bool isCancelled() const { return m_network->isCancelled(); }
    // The same stop, as the web search and the cloud request of the run see it.
    const std::shared_ptr<HttpCancellation> &network() const { return m_network; }

private:
    friend class ModelRunner;
    void cancel();
    void setProcess(const std::shared_ptr<Subprocess> &process);
    void clearProcess(const std::shared_ptr<Subprocess> &process);

    const std::shared_ptr<HttpCancellation> m_network = std::make_shared<HttpCancellation>();
    std::mutex m_lock; // guards m_process only
    std::shared_ptr<Subprocess> m_process;
};

// Answers one chat turn through a cloud provider or the local runtime's command-line entry point.
class ModelRunner {
public:
    using WebContext = std::function<tl::expected<QString, WebContextError>(
            const QString &question, const HttpCancellation &cancellation)>;
    using ProjectRoot = std::function<std::optional<QString>()>;

    ModelRunner(WebContext webContext, CloudModelClient &cloud, ProjectRoot projectRoot);

    // The stop of the run about to start, to be handed to run(). It terminates nothing.
    std::shared_ptr<ModelRunControl> prepare();
    // Stops every run in progress: its web search, its cloud request or its child (any thread).
    void cancel();
    // Blocks the calling thread for the whole answer. Without a control the run makes its own,
    // which cancel() reaches too.
    tl::expected<QString, ModelRunFailure> run(const ModelRunRequest &request,
                                               std::shared_ptr<ModelRunControl> control = {});

    // The prompt the source gets (see PromptBuilder), with the web context looked up when the
    // turn asks for it.
    tl::expected<QString, ModelRunFailure> assemblePrompt(const ModelRunRequest &request,
                                                          const HttpCancellation &cancellation
                                                          = {}) const;

    // Each local run works in a folder "nimbra-<UUID>" of the private temporary folder, locked
    // while the run lasts and removed when it ends. Removes the folders no run holds any more:
    // those of a process that was killed or quit while it answered.
    static void removeStaleRunFolders();

    // The runtime's command line (without the program) for one request. The message itself never
    // goes on it, where every local user could read it: the child reads it from `messageFile`.
    static QStringList arguments(const QString &messageFile, const std::optional<QUrl> &imageURL,
                                 AnswerMode mode, bool deepThinkingEnabled,
                                 const std::optional<QString> &agentWorkspacePath);
    static bool isUnsafeAgentWorkspace(const std::optional<QString> &path);
    // The longest message (UTF-8 bytes) the local runtime is given.
    static constexpr qsizetype maximumMessageBytes = 131072;

    // The exchange files, 0600 in the run's folder. The message file holds the whole prompt as
    // UTF-8 text; the history file holds what PromptBuilder gives the local runtime.
    static tl::expected<QString, ModelRunFailure> writeMessageFile(const QString &message,
                                                                   const QString &folder);
    static tl::expected<std::optional<QString>, ModelRunFailure> writeHistoryFile(
            const QList<WorkspaceMessage> &messages, const QString &folder);
    static void consumeStreamOutput(int reader, StreamState &state,
                                    const std::function<void(const QString &)> &onUpdate);
    static QString visibleThinkingText(const QString &streamed);
    static QString safeRuntimeErrorMessage(const QByteArray &standardError, bool isVisionRequest);

private:
    tl::expected<QString, ModelRunFailure> runLocally(const ModelRunRequest &request,
                                                      const QString &prompt,
                                                      ModelRunControl &control);

    WebContext m_webContext;
    CloudModelClient &m_cloud;
    ProjectRoot m_projectRoot;
    std::mutex m_runsLock; // guards m_runs only
    std::vector<std::weak_ptr<ModelRunControl>> m_runs; // every run that may still be going
};

} // namespace nimbra
