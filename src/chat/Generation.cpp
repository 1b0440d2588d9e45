// Running a request: the answer's life from start to completion, cancel and retry.
#include "chat/Generation.h"

#include "chat/ChatController.h"
#include "chat/CloudSettings.h"
#include "chat/Composer.h"
#include "chat/ConversationListModel.h"
#include "chat/WorkspaceSettings.h"
#include "attachments/DocumentTextExtractor.h"
#include "messages/AccessibilityAnnouncer.h"
#include "platform/JobPool.h"
#include "platform/Notify.h"
#include "runtime/CloudModelClient.h"
#include "runtime/ImageGenerationService.h"
#include "runtime/ModelRunner.h"

#include <QFileInfo>

namespace nimbra {

namespace {

// Runs one answer at a time, from the accepted request to a reply, a failure or a stop.
// startGeneration() takes a new token, sets the busy state and hands the work to a text or a
// picture job; whenDone() brings the job's result to completeGeneration(), which appends the reply
// or records the error. Live text and results carry the token they started with, and count only
// while it is the current one and a generation is running. A failed request is kept beside the
// error line so that retryLastResponse() can start it again.
const QString imageModelMissing
        = QStringLiteral("本地生图模型尚未安装，请在设置 → 回答中安装生图模型。");
const QString imageProjectMissing = QStringLiteral("应用缺少项目路径，无法生成图片。");

// What a text answer's job hands back: the request as made for the source that answered, and the
// answer.
struct TextAnswer {
    // What madeForSource() built once the job knew its source, or the original request when the
    // job was stopped before that. On failure this is the request kept for a retry.
    FailedModelRequest request;
    tl::expected<QString, ModelRunFailure> reply;
};

} // namespace

// The conversation list, composer and settings objects are held by reference, so they must outlive
// this object. The two callbacks may be empty.
Generation::Generation(std::shared_ptr<const ChatServices> services,
                       ConversationListModel &conversations, Composer &composer,
                       CloudSettings &cloud, WorkspaceSettings &settings,
                       RequestHandler takeRequest, std::function<bool()> isVoiceCallActive,
                       QObject *parent)
    : QObject(parent),
      m_services(std::move(services)),
      m_conversations(conversations),
      m_composer(composer),
      m_cloud(cloud),
      m_settings(settings),
      m_takeRequest(std::move(takeRequest)),
      m_isVoiceCallActive(std::move(isVoiceCallActive))
{
    // canRetryLastResponse is computed from the error line, the running flag, the selected
    // conversation and the failed request. The first three pass their change signals on here, even
    // when the computed value stays the same; setFailedRequest() covers the fourth. A new
    // condition in canRetryLastResponse() needs its own signal, or bindings go stale.
    connect(this, &Generation::errorMessageChanged, this, &Generation::canRetryLastResponseChanged);
    connect(this, &Generation::isGeneratingChanged, this, &Generation::canRetryLastResponseChanged);
    connect(&m_conversations, &ConversationListModel::selectedConversationIDChanged, this,
            &Generation::canRetryLastResponseChanged);
    // A send made while documents were being read goes once they are attached.
    connect(&m_composer, &Composer::isReadingDocumentsChanged, this, [this] {
        if (m_composer.isReadingDocuments() || !m_sendAfterReading)
            return;
        // The outer optional says that a send is waiting, the inner one holds its prompt, where
        // none means the draft. The value is taken and the wait cleared before send() runs, so a
        // wait that send() might set again is not wiped out.
        const std::optional<QString> prompt = *m_sendAfterReading;
        m_sendAfterReading.reset();
        send(prompt);
    });
    // Another conversation entered drops it, with the draft it was for.
    connect(&m_conversations, &ConversationListModel::conversationEntered, this,
            [this] { m_sendAfterReading.reset(); });
}

Generation::~Generation() = default;

void Generation::setIsStreamingThinkingExpanded(bool value)
{
    assignAndNotify(this, m_isStreamingThinkingExpanded, value,
                    &Generation::isStreamingThinkingExpandedChanged);
}

void Generation::setErrorMessage(const std::optional<QString> &value)
{
    assignAndNotify(this, m_errorMessage, value, &Generation::errorMessageChanged);
}

void Generation::setIsGenerating(bool value)
{
    assignAndNotify(this, m_isGenerating, value, &Generation::isGeneratingChanged);
}

void Generation::setGenerationConversationID(const std::optional<QUuid> &value)
{
    assignAndNotify(this, m_generationConversationID, value,
                    &Generation::generationConversationIDChanged);
}

void Generation::setIsGeneratingImage(bool value)
{
    assignAndNotify(this, m_isGeneratingImage, value, &Generation::isGeneratingImageChanged);
}

void Generation::setStreamingThinkingText(const QString &value)
{
    assignAndNotify(this, m_streamingThinkingText, value,
                    &Generation::streamingThinkingTextChanged);
}

void Generation::setFailedRequest(std::optional<FailedModelRequest> request)
{
    // Compares the computed value before and after, so the signal goes out only on a real change.
    // When a request fails in the selected conversation, completeGeneration() sets the error
    // first, while the value is still false; storing the request then turns it true and emits
    // here.
    const bool could = canRetryLastResponse();
    m_failedRequest = std::move(request);
    if (could != canRetryLastResponse())
        emit canRetryLastResponseChanged();
}

MemorySnapshot Generation::memorySnapshot() const
{
    return MemorySnapshot{.enabled = m_settings.memoryEnabled(),
                          .customMemory = m_settings.customMemory(),
                          .conversations = m_conversations.conversations(),
                          .selectedConversationID = m_conversations.selectedConversationID()};
}

StoredDocumentReader Generation::storedDocumentReader() const
{
    // Captures the root getter and not this object, because the reader is called inside jobs. The
    // root is asked for at each read; a missing root and a failed extraction both give none, so
    // the extraction's error goes no further.
    return [projectRoot = m_services->projectRoot](const QString &path) -> std::optional<QString> {
        const auto root = projectRoot();
        if (!root)
            return std::nullopt;
        auto text = DocumentTextExtractor::extract(path, *root);
        if (!text)
            return std::nullopt;
        return *text;
    };
}

void Generation::copyMessage(const WorkspaceMessage &message)
{
    m_services->copyText(message.text);
}

void Generation::startGeneration(const FailedModelRequest &request,
                                 std::optional<MemorySnapshot> memory)
{
    // A request made while another runs is dropped, not queued.
    if (m_isGenerating)
        return;
    // Marks everything this run will report. If this run gets 1, a stop moves the counter to 2 and
    // the next start to 3, so a late result carrying 1 matches neither.
    const quint64 token = ++m_generationToken;
    // Only the failed request is cleared here. The error line stays, so callers that want it gone
    // clear it before they start.
    setFailedRequest(std::nullopt);
    setIsGeneratingImage(request.turn.mode == AnswerMode::image);
    // The card shows as the request starts: the last request's live text goes first, and a text
    // request opens it (a picture's keeps the state the user left).
    setStreamingThinkingText(QString());
    if (request.turn.mode != AnswerMode::image)
        setIsStreamingThinkingExpanded(true);
    // Must be set before the work begins: performImageGeneration() can finish within this same
    // call, and completeGeneration() drops an outcome that arrives while nothing is running.
    setIsGenerating(true);
    setGenerationConversationID(request.conversationID);
    if (request.turn.mode == AnswerMode::image)
        performImageGeneration(request, token);
    else
        performTextGeneration(request, memory ? *memory : memorySnapshot(), token);
}

void Generation::performTextGeneration(const FailedModelRequest &original,
                                       const MemorySnapshot &memory, quint64 token)
{
    // What the job needs of the window, taken now; the job reads nothing the window changes.
    const CloudAIProvider provider = m_cloud.cloudProvider();
    // The turn and the cloud fields are still open here. The job fills them in once it knows
    // whether there is a key.
    ModelRunRequest run{.skill = m_composer.selectedSkill(),
                        .responseLanguageCode = m_settings.preferences().responseLanguageCode,
                        .agentWorkspacePath = m_settings.preferences().agentWorkspacePath};
    const QString cloudModel = m_cloud.cloudModelName();
    // Without deep thinking no callback is set, so the live text stays empty for the whole run.
    if (original.turn.deepThinkingEnabled) {
        run.onThinkingUpdate = [relay = Relay(this), this, token](const QString &visible) {
            // The token is checked inside the posted function, when it runs, and not when the
            // runner reports. An update already queued when the user stops is therefore dropped
            // too.
            relay.post([this, token, visible] {
                if (m_generationToken == token && m_isGenerating)
                    setStreamingThinkingText(visible);
            });
        };
    }
    // Made before the job is queued and shared by the wait for the key and the run itself, so the
    // same control covers both stages.
    ModelRunner *runner = m_services->runner;
    std::shared_ptr<ModelRunControl> control = runner->prepare();
    auto answer
            = [runner, control, run, original, memory, provider, cloudModel, keys = m_cloud.keys(),
               readDocument = storedDocumentReader()](const JobStop &stop) mutable {
                  // Either the job pool or the run's own control can end the work, so both are
                  // asked.
                  const auto stopped = [&] { return stop.isRequested() || control->isCancelled(); };
                  // The key comes from the reading made when the window started, never from the
                  // store.
                  const std::optional<QString> key = keys->waitForKey(provider, stopped);
                  // Has to come before the missing key is taken as a choice of source. Otherwise a
                  // stop during the wait would go on to build and run a request nobody wants.
                  if (stopped())
                      return TextAnswer{original, tl::unexpected(ModelRunError::cancelled())};
                  // A retry may be answered by another source than the one its history was made
                  // for.
                  TextAnswer made{madeForSource(original, !key, memory, readDocument), {}};
                  // The turn comes from the rebuilt request and not from the original, so the
                  // history sent fits the source that answers. The reply in `made` is a
                  // placeholder until the run returns.
                  run.turn = made.request.turn;
                  // Provider, key and model are set together or not at all. Provider and model
                  // were read when the request started, so a settings change during the wait
                  // cannot mix two setups.
                  if (key) {
                      run.cloudProvider = provider;
                      run.cloudAPIKey = *key;
                      run.cloudModel = cloudModel;
                  }
                  made.reply = runner->run(run, control);
                  return made;
              };
    whenDone(m_services->jobs->run(std::move(answer)), this,
             [this, token](const TextAnswer &answer) {
                 // The request handed on is the one the job returned, so a later retry starts from
                 // what was really run. A cancellation is flagged separately, which keeps it from
                 // being shown as an error.
                 if (answer.reply)
                     completeGeneration(token, answer.request,
                                        WorkspaceMessage{.id = codec::newUuid(),
                                                         .role = WorkspaceMessage::Role::assistant,
                                                         .text = *answer.reply,
                                                         .createdAt = codec::now()},
                                        false);
                 else
                     completeGeneration(token, answer.request,
                                        tl::unexpected(describe(answer.reply.error())),
                                        isCancellation(answer.reply.error()));
             });
}

void Generation::performImageGeneration(const FailedModelRequest &request, quint64 token)
{
    // Both checks end the run before any job is queued. They count as ordinary failures, so the
    // request is kept and can be retried, for instance once the model has been installed.
    if (!ImageGenerationService::modelIsDownloaded()) {
        completeGeneration(token, request, tl::unexpected(imageModelMissing), false);
        return;
    }
    const auto root = m_services->projectRoot();
    if (!root) {
        completeGeneration(token, request, tl::unexpected(imageProjectMissing), false);
        return;
    }
    // Pictures have no thinking text, so the same live text line shows the progress of the service
    // instead.
    setStreamingThinkingText(QStringLiteral("正在启动本地生图服务…"));
    ImageGenerationService *images = m_services->images;
    const QUrl output
            = QUrl::fromLocalFile(m_services->supportRoot() + QStringLiteral("/Generated Images"));
    // The job takes its own copy of the turn and the root and ignores the pool's stop flag;
    // cancelGeneration() stops a picture through the image service.
    auto generate = [images, turn = request.turn, root = *root, output, relay = Relay(this), this,
                     token](const JobStop &) {
        // Borrows `relay` from the enclosing job, so it may be called only until generate()
        // returns. As with thinking text, the token is checked when the posted function runs.
        auto onProgress = [&relay, this, token](const QString &text) {
            relay.post([this, token, text] {
                if (m_generationToken == token && m_isGenerating)
                    setStreamingThinkingText(text);
            });
        };
        return images->generate(turn.message, turn.imageURL, root, output, onProgress);
    };
    whenDone(m_services->jobs->run(std::move(generate)), this,
             [this, token, request](const tl::expected<QUrl, ImageGenerationFailure> &result) {
                 if (!result) {
                     // The failure can hold one of several error types, and get_if gives null for
                     // the others. Only the service's own `cancelled` kind counts as a stop;
                     // everything else is reported as a failure.
                     const auto *own = std::get_if<ImageGenerationError>(&result.error());
                     completeGeneration(token, request, tl::unexpected(describe(result.error())),
                                        own && own->kind == ImageGenerationError::Kind::cancelled);
                     return;
                 }
                 // A picture reply carries text too: a message without text would not survive
                 // a save.
                 WorkspaceMessage reply{.id = codec::newUuid(),
                                        .role = WorkspaceMessage::Role::assistant,
                                        .text = QStringLiteral("已生成图片。"),
                                        .createdAt = codec::now()};
                 reply.attachmentURL = *result;
                 reply.attachmentName = QFileInfo(result->toLocalFile()).fileName();
                 reply.attachmentIsImage = true;
                 completeGeneration(token, request, reply, false);
             });
}

// The common end of text and picture runs. An outcome that passes the check below leads to exactly
// one signal: answerCompleted when a reply was appended, otherwise answerEndedWithoutReply.
void Generation::completeGeneration(quint64 token, const FailedModelRequest &request,
                                    tl::expected<WorkspaceMessage, QString> outcome, bool cancelled)
{
    // A stopped or replaced generation's late result is dropped.
    if (token != m_generationToken || !m_isGenerating)
        return;
    // The state goes idle before the reply is appended and the closing signal sent, so a listener
    // can start the next request at once; startGeneration() would refuse it while the flag is set.
    // The live text is left alone and goes when the next run starts.
    setIsGenerating(false);
    setGenerationConversationID(std::nullopt);
    setIsGeneratingImage(false);
    if (outcome) {
        // If the conversation was deleted during the run, the reply is dropped without an error
        // and control falls through to answerEndedWithoutReply.
        if (m_conversations.contains(request.conversationID)) {
            m_conversations.appendMessage(*outcome, request.conversationID);
            // The user may have moved to another conversation while the answer was being made.
            if (request.conversationID != m_conversations.selectedConversationID())
                m_conversations.markUnread(request.conversationID);
            m_services->announcer->announce(QStringLiteral("Nimbra 已完成回答"));
            setFailedRequest(std::nullopt);
            emit answerCompleted(*outcome, request.conversationID);
            return;
        }
    } else if (!cancelled) {
        // A cancelled outcome skips this block: no error line, nothing to retry. The error is
        // shown whichever conversation is selected, but a retry is offered only while the failed
        // request's own conversation is.
        setErrorMessage(outcome.error());
        setFailedRequest(request);
        m_services->announcer->announce(QStringLiteral("回答失败：") + outcome.error(),
                                        AccessibilityAnnouncer::Priority::high);
    }
    emit answerEndedWithoutReply();
}

void Generation::cancelGeneration()
{
    if (!m_isGenerating)
        return;
    // The source of a text answer is chosen inside the job, once the key is known, so it is not
    // known here. All the possible workers are told to stop.
    m_services->runner->cancel();
    m_services->cloud->cancel();
    m_services->images->cancel();
    // Whatever the stopped run still reports (thinking text, its answer, an error) carries the
    // old token and is dropped; its live text goes with it.
    ++m_generationToken;
    // The state is reset here and does not wait for the job to end, so a new request can start
    // right away. The stopped request is not kept, so it cannot be retried.
    setIsGenerating(false);
    setGenerationConversationID(std::nullopt);
    setIsGeneratingImage(false);
    setStreamingThinkingText(QString());
    emit answerEndedWithoutReply();
}

bool Generation::canRetryLastResponse() const
{
    // The error line is shared with other parts, so an error alone is not enough: there must also
    // be a failed request, and it must belong to the selected conversation.
    return m_failedRequest
            && m_failedRequest->conversationID == m_conversations.selectedConversationID()
            && m_errorMessage && !m_isGenerating;
}

void Generation::retryLastResponse()
{
    if (!canRetryLastResponse())
        return;
    // A copy is needed: startGeneration() takes its request by reference and clears
    // m_failedRequest before it reads the turn, so passing the member itself would leave it
    // reading a destroyed value.
    const FailedModelRequest request = *m_failedRequest;
    setErrorMessage(std::nullopt);
    // No memory is passed, so the history is chosen from the settings and conversations as they
    // are now, not as they were at the first attempt.
    startGeneration(request);
}

void Generation::dismissError()
{
    // Both go together, so a message that another part reports later does not bring back the retry
    // of a request already dismissed.
    setErrorMessage(std::nullopt);
    setFailedRequest(std::nullopt);
}

} // namespace nimbra
