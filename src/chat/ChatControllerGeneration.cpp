// Running a request: the answer's life from start to completion, cancel and retry.
#include "chat/ChatController.h"

#include "messages/AccessibilityAnnouncer.h"
#include "platform/Background.h"
#include "platform/MainDispatcher.h"
#include "runtime/CloudModelClient.h"
#include "runtime/ImageGenerationService.h"
#include "runtime/ModelRunner.h"

#include <QFileInfo>
#include <QPointer>

namespace nimbra {

namespace {

// Keeps one answer active at a time, from the request to the finished message. startGeneration
// takes a new token and sets the generating state; performTextGeneration or performImageGeneration
// then works in a background job and hands its result to completeGeneration, which resets the
// state and either appends the message or keeps the error and the request for a retry. The token
// and m_isGenerating tie these together: a posted update counts only while both still match.
// cancelGeneration moves the token on, which cuts off whatever the job still delivers.
const QString imageModelMissing
        = QStringLiteral("本地生图模型尚未安装，请在设置 → 回答中安装生图模型。");
const QString imageProjectMissing = QStringLiteral("应用缺少项目路径，无法生成图片。");

} // namespace

std::optional<QString> ChatController::storedCloudKey(CloudAIProvider provider) const
{
    if (provider == CloudAIProvider::local)
        return std::nullopt;
    // A failed read counts as no key.
    auto key = m_cloudKeys->load<QString>(cloudAIProvider::keychainAccount(provider));
    // There are two layers: the outer one is empty when the read failed, the inner one when no key
    // is stored.
    if (!key || !*key)
        return std::nullopt;
    return **key;
}

// Reads the secret store on each call for a cloud provider, not the cache that hasStoredCloudKey
// fills.
bool ChatController::answersFromCloud() const
{
    return m_cloudProvider != CloudAIProvider::local && storedCloudKey(m_cloudProvider).has_value();
}

void ChatController::startGeneration(const FailedModelRequest &request)
{
    if (m_isGenerating)
        return;
    // Taken before the other state changes, so updates of an earlier run no longer match from here
    // on.
    const quint64 token = ++m_generationToken;
    setFailedRequest(std::nullopt);
    // Set before the work is handed on, because completeGeneration ignores a result while this is
    // false, and the image path can complete within this call.
    setIsGenerating(true);
    setGenerationConversationID(request.conversationID);
    if (request.mode == AnswerMode::image)
        performImageGeneration(request, token);
    else
        performTextGeneration(request, token);
}

void ChatController::performTextGeneration(const FailedModelRequest &original, quint64 token)
{
    setStreamingThinkingText(QString());
    setIsStreamingThinkingExpanded(true);

    // A cloud provider without a readable key gives nullopt, and the request then goes to the
    // local model.
    const std::optional<QString> cloudKey = storedCloudKey(m_cloudProvider);
    // A retry may be answered by another source than the one its history was made for.
    const FailedModelRequest request = madeForSource(original, !cloudKey.has_value());
    ModelRunRequest run{.message = request.message,
                        .imageURL = request.imageURL,
                        .mode = request.mode,
                        .history = request.history,
                        .webSearchEnabled = request.webSearchEnabled,
                        .deepThinkingEnabled = request.deepThinkingEnabled,
                        .documentContext = request.documentContext,
                        .responseLanguageCode = m_preferences.responseLanguageCode,
                        .agentWorkspacePath = m_preferences.agentWorkspacePath};
    if (cloudKey) {
        run.cloudProvider = m_cloudProvider;
        run.cloudAPIKey = *cloudKey;
        run.cloudModel = m_cloudModelName;
    } else {
        // Only the local branch wraps the message with the selected skill; a cloud request keeps
        // the message unchanged.
        run.message = agentSkill::prompt(m_selectedSkill, request.message);
    }
    const QPointer<ChatController> guard(this);
    // Without deep thinking the callback stays unset and no partial text is posted.
    if (request.deepThinkingEnabled) {
        run.onThinkingUpdate = [guard, token](const QString &visible) {
            mainDispatcher::post([guard, token, visible] {
                // An update can come too late in three ways: the controller is gone, the token has
                // moved on, or this run has ended.
                if (guard && guard->m_generationToken == token && guard->m_isGenerating)
                    guard->setStreamingThinkingText(visible);
            });
        };
    }
    ModelRunner *runner = m_services.runner;
    std::shared_ptr<ModelRunControl> control = runner->prepare();
    background::run([runner, run, control = std::move(control), guard, token, request] {
        auto result = runner->run(run, control);
        mainDispatcher::post([guard, token, request, result = std::move(result)] {
            if (!guard)
                return;
            // Whether the run was cancelled goes along separately from the error text, so
            // completeGeneration can tell a stop from a failure that has to be shown.
            if (result)
                guard->completeGeneration(
                        token, request,
                        WorkspaceMessage{.id = codec::newUuid(),
                                         .role = WorkspaceMessage::Role::assistant,
                                         .text = *result,
                                         .createdAt = codec::now()},
                        false);
            else
                guard->completeGeneration(token, request, tl::unexpected(describe(result.error())),
                                          isCancellation(result.error()));
        });
    });
}

void ChatController::performImageGeneration(const FailedModelRequest &request, quint64 token)
{
    if (!ImageGenerationService::modelIsDownloaded()) {
        // Ends through completeGeneration instead of a plain return; otherwise the generating
        // state set by startGeneration would stay on.
        completeGeneration(token, request, tl::unexpected(imageModelMissing), false);
        return;
    }
    const auto root = m_services.projectRoot();
    if (!root) {
        completeGeneration(token, request, tl::unexpected(imageProjectMissing), false);
        return;
    }
    // The thinking text doubles as the progress line for images.
    setStreamingThinkingText(QStringLiteral("正在启动本地生图服务…"));
    const QPointer<ChatController> guard(this);
    ImageGenerationService *images = m_services.images;
    const QUrl output
            = QUrl::fromLocalFile(m_services.supportRoot() + QStringLiteral("/Generated Images"));
    background::run([images, request, root = *root, output, guard, token] {
        auto onProgress = [guard, token](const QString &text) {
            mainDispatcher::post([guard, token, text] {
                if (guard && guard->m_generationToken == token && guard->m_isGenerating)
                    guard->setStreamingThinkingText(text);
            });
        };
        auto result = images->generate(request.message, request.imageURL, root, output, onProgress);
        mainDispatcher::post([guard, token, request, result = std::move(result)] {
            if (!guard)
                return;
            if (!result) {
                // The error is a variant: only an ImageGenerationError of kind cancelled is a
                // stop; another alternative leaves own null and counts as a failure.
                const auto *own = std::get_if<ImageGenerationError>(&result.error());
                guard->completeGeneration(
                        token, request, tl::unexpected(describe(result.error())),
                        own && own->kind == ImageGenerationError::Kind::cancelled);
                return;
            }
            // A picture reply carries text too: a message without text would not survive a save.
            WorkspaceMessage reply{.id = codec::newUuid(),
                                   .role = WorkspaceMessage::Role::assistant,
                                   .text = QStringLiteral("已生成图片。"),
                                   .createdAt = codec::now()};
            reply.attachmentURL = *result;
            reply.attachmentName = QFileInfo(result->toLocalFile()).fileName();
            reply.attachmentIsImage = true;
            guard->completeGeneration(token, request, reply, false);
        });
    });
}

void ChatController::completeGeneration(quint64 token, const FailedModelRequest &request,
                                        tl::expected<WorkspaceMessage, QString> outcome,
                                        bool cancelled)
{
    // A stopped or replaced generation's late result is dropped.
    if (token != m_generationToken || !m_isGenerating)
        return;
    // Reset before the outcome is handled, so that a slot connected to answerCompleted can start
    // the next request at once.
    setIsGenerating(false);
    setGenerationConversationID(std::nullopt);
    if (outcome) {
        const bool exists = std::any_of(
                m_conversations.cbegin(), m_conversations.cend(),
                [&](const ConversationThread &c) { return c.id == request.conversationID; });
        // The conversation may have been deleted while the answer was made; the answer is then
        // dropped without a message.
        if (exists) {
            appendMessage(*outcome, request.conversationID);
            if (request.conversationID != m_selectedConversationID) {
                QSet<QUuid> unread = m_unreadConversationIDs;
                unread.insert(request.conversationID);
                setUnreadConversationIDs(unread);
            }
            m_services.announcer->announce(QStringLiteral("Nimbra 已完成回答"));
            setFailedRequest(std::nullopt);
            emit answerCompleted(*outcome, request.conversationID);
        }
    } else if (!cancelled) {
        setErrorMessage(outcome.error());
        // Only a real failure is kept for retryLastResponse; a cancelled run leaves neither an
        // error nor a request.
        setFailedRequest(request);
        m_services.announcer->announce(QStringLiteral("回答失败：") + outcome.error(),
                                       AccessibilityAnnouncer::Priority::high);
    }
}

void ChatController::cancelGeneration()
{
    if (!m_isGenerating)
        return;
    // All three are told to stop, as nothing here records which one is at work.
    m_services.runner->cancel();
    m_services.cloud->cancel();
    m_services.images->cancel();
    // With token 4 running, this makes it 5 and the next start makes it 6, so a late result
    // carrying 4 fails the test in completeGeneration even while a new answer is running.
    ++m_generationToken;
    setIsGenerating(false);
    setGenerationConversationID(std::nullopt);
}

bool ChatController::canRetryLastResponse() const
{
    // A retry is possible only in the conversation that failed, and only until its error text is
    // cleared.
    return m_failedRequest && m_failedRequest->conversationID == m_selectedConversationID
            && m_errorMessage && !m_isGenerating;
}

void ChatController::retryLastResponse()
{
    if (!canRetryLastResponse())
        return;
    // A copy, because startGeneration clears m_failedRequest while it is still using its argument.
    const FailedModelRequest request = *m_failedRequest;
    setErrorMessage(std::nullopt);
    startGeneration(request);
}

void ChatController::dismissError()
{
    setErrorMessage(std::nullopt);
    setFailedRequest(std::nullopt);
}

} // namespace nimbra
