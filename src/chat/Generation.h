#pragma once

#include "chat/ChatTypes.h"
#include "chat/TurnHistory.h"

#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

#include <tl/expected.hpp>

namespace nimbra {

struct ChatServices;
class CloudSettings;
class Composer;
class ConversationListModel;
class WorkspaceSettings;
enum class ImageEditAction;

// The answers: a request routed from the composer (or asked for again), run by the local runtime,
// a cloud provider or the image service, its thinking text streamed, and its reply appended to its
// conversation; cancel, retry of the request that failed, and the tools on replies. Holds the one
// error line the chat shows: a failed request's, and whatever the other parts report.
class Generation : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isGenerating READ isGenerating NOTIFY isGeneratingChanged)
    Q_PROPERTY(std::optional<QUuid> generationConversationID READ generationConversationID NOTIFY
                       generationConversationIDChanged)
    Q_PROPERTY(bool isGeneratingImage READ isGeneratingImage NOTIFY isGeneratingImageChanged)
    Q_PROPERTY(QString streamingThinkingText READ streamingThinkingText NOTIFY
                       streamingThinkingTextChanged)
    Q_PROPERTY(bool isStreamingThinkingExpanded READ isStreamingThinkingExpanded WRITE
                       setIsStreamingThinkingExpanded NOTIFY isStreamingThinkingExpandedChanged)
    Q_PROPERTY(std::optional<QString> errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(
            bool canRetryLastResponse READ canRetryLastResponse NOTIFY canRetryLastResponseChanged)

public:
    // Takes a request before a model is asked (the computer assistant's); true when taken.
    using RequestHandler = std::function<bool(const QString &text, AnswerMode mode,
                                              const QUuid &conversationID)>;

    // `isVoiceCallActive`: whether a voice call runs, whose requests ask for short answers.
    Generation(std::shared_ptr<const ChatServices> services, ConversationListModel &conversations,
               Composer &composer, CloudSettings &cloud, WorkspaceSettings &settings,
               RequestHandler takeRequest = {}, std::function<bool()> isVoiceCallActive = {},
               QObject *parent = nullptr);
    ~Generation() override;

    bool isGenerating() const { return m_isGenerating; }
    const std::optional<QUuid> &generationConversationID() const
    {
        return m_generationConversationID;
    }
    // Whether the running request makes a picture (an image answer or a picture tool); false
    // while idle. Set before isGenerating turns true, so observers of that see the kind at once.
    bool isGeneratingImage() const { return m_isGeneratingImage; }
    const QString &streamingThinkingText() const { return m_streamingThinkingText; }
    bool isStreamingThinkingExpanded() const { return m_isStreamingThinkingExpanded; }
    void setIsStreamingThinkingExpanded(bool value);
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    // Every part's messages come here.
    void setErrorMessage(const std::optional<QString> &value);
    // Whether the failed request of the selected conversation can run again.
    bool canRetryLastResponse() const;

    // Sends `prompt`, else the draft, with the pending attachments; while documents are still
    // being read, once they are attached.
    void send(std::optional<QString> prompt = std::nullopt);
    void cancelGeneration();
    void retryLastResponse();
    // The error and the failed request go.
    void dismissError();
    // Asks again for an assistant's reply: the reply goes, its question is answered anew.
    void regenerateResponse(const WorkspaceMessage &message);
    void copyMessage(const WorkspaceMessage &message);
    void handleImageEdit(const WorkspaceMessage &message, ImageEditAction action);

    // The texts of the routing rules, kept in one place so they can change together.
    static bool isImageInstruction(const QString &text, AgentSkill skill);
    static bool isScreenRequest(const QString &text);

signals:
    void isGeneratingChanged();
    void generationConversationIDChanged();
    void isGeneratingImageChanged();
    void streamingThinkingTextChanged();
    void isStreamingThinkingExpandedChanged();
    void errorMessageChanged();
    void canRetryLastResponseChanged();
    // An answer was appended to its conversation (read aloud, voice call: later parts listen here).
    void answerCompleted(const WorkspaceMessage &reply, const QUuid &conversationID);
    // A generation ended without appending an answer: it failed, was stopped, or its conversation
    // is gone.
    void answerEndedWithoutReply();

private:
    struct ResolvedRequest {
        AnswerMode mode = AnswerMode::assistant;
        std::optional<QUrl> imageURL;
        std::optional<QString> documentContext;
    };
    ResolvedRequest resolve(const QString &text) const;
    // What a turn's history is chosen from, as it is now.
    MemorySnapshot memorySnapshot() const;
    // Reads the documents stored messages name (in jobs).
    StoredDocumentReader storedDocumentReader() const;
    // Hook points for the voice call and the computer assistant.
    bool isVoiceCallActive() const { return m_isVoiceCallActive && m_isVoiceCallActive(); }
    bool handleComputerAssistantRequest(const QString &text, AnswerMode mode,
                                        const QUuid &conversationID);
    // `memory`: what the history is chosen from; none: as it is now.
    void startGeneration(const FailedModelRequest &request,
                         std::optional<MemorySnapshot> memory = std::nullopt);
    void performTextGeneration(const FailedModelRequest &request, const MemorySnapshot &memory,
                               quint64 token);
    void performImageGeneration(const FailedModelRequest &request, quint64 token);
    void completeGeneration(quint64 token, const FailedModelRequest &request,
                            tl::expected<WorkspaceMessage, QString> outcome, bool cancelled);
    void setIsGenerating(bool value);
    void setGenerationConversationID(const std::optional<QUuid> &value);
    void setIsGeneratingImage(bool value);
    void setStreamingThinkingText(const QString &value);
    void setFailedRequest(std::optional<FailedModelRequest> request);

    std::shared_ptr<const ChatServices> m_services;
    ConversationListModel &m_conversations;
    Composer &m_composer;
    CloudSettings &m_cloud;
    WorkspaceSettings &m_settings;
    RequestHandler m_takeRequest;
    std::function<bool()> m_isVoiceCallActive;
    quint64 m_generationToken = 0;
    std::optional<FailedModelRequest> m_failedRequest;
    // A send that waits for the composer's documents to be read (its prompt, none: the draft).
    std::optional<std::optional<QString>> m_sendAfterReading;

    bool m_isGenerating = false;
    std::optional<QUuid> m_generationConversationID;
    bool m_isGeneratingImage = false;
    QString m_streamingThinkingText;
    bool m_isStreamingThinkingExpanded = true;
    std::optional<QString> m_errorMessage;
};

} // namespace nimbra
