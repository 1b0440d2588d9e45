// Composing and sending a request: routing, the model history and the send itself.
#include "chat/Generation.h"

#include "chat/ChatController.h"
#include "chat/Composer.h"
#include "chat/ConversationListModel.h"
#include "platform/Text.h"
#include "runtime/PromptBuilder.h"

namespace nimbra {

namespace {

// What an image instruction and a look-at-my-screen request contain.
const QStringList imageInstructionWords = {
        QStringLiteral("画一"),     QStringLiteral("画个"),     QStringLiteral("画张"),
        QStringLiteral("生成图片"), QStringLiteral("生成一张"), QStringLiteral("生图"),
        QStringLiteral("画图"),
};
const QStringList screenWords
        = {QStringLiteral("屏幕"), QStringLiteral("截图"), QStringLiteral("截屏")};

} // namespace

// The imageCreation skill decides alone, whatever the text says. Without it, one listed word
// anywhere in the text is enough: "帮我画一只猫" contains "画一" and is an image instruction.
bool Generation::isImageInstruction(const QString &text, AgentSkill skill)
{
    if (skill == AgentSkill::imageCreation)
        return true;
    return std::any_of(imageInstructionWords.cbegin(), imageInstructionWords.cend(),
                       [&](const QString &word) { return text.contains(word); });
}

// Plain substring tests: the English word matches in any letter case, so "Screenshot" counts too,
// while the Chinese words must appear as listed.
bool Generation::isScreenRequest(const QString &text)
{
    return text.contains(QStringLiteral("screen"), Qt::CaseInsensitive)
            || std::any_of(screenWords.cbegin(), screenWords.cend(),
                           [&](const QString &word) { return text.contains(word); });
}

// Reads the composer without changing it. send() calls this after adding a screen capture, so that
// the capture is routed like a picture the user attached.
Generation::ResolvedRequest Generation::resolve(const QString &text) const
{
    ResolvedRequest resolved;
    std::optional<QUrl> picture;
    QStringList documents;
    for (const PhotoAttachment &attachment : m_composer.pendingAttachments()) {
        if (attachment.isImage()) {
            // A request carries one picture, so the first in attachment order is taken.
            if (!picture)
                picture = attachment.url();
        } else {
            // The text is dereferenced without a check: an attachment that is not an image must
            // already hold its text. send() therefore waits while documents are being read.
            documents.append(
                    PromptBuilder::attachedDocument(attachment.filename, *attachment.documentText));
        }
    }
    const AnswerMode mode = m_composer.mode();
    switch (mode) {
    case AnswerMode::assistant:
        resolved.mode = AnswerMode::assistant;
        resolved.imageURL = picture;
        break;
    case AnswerMode::image:
        resolved.mode = AnswerMode::image;
        resolved.imageURL = picture;
        break;
    case AnswerMode::agent:
        // A picture (the user's or the screen) needs a model that reads pictures.
        if (picture) {
            resolved.mode = AnswerMode::assistant;
            resolved.imageURL = picture;
        } else {
            // Without a picture the wording decides: "画一只猫" becomes an image request, "写一首诗" stays
            // with the agent.
            resolved.mode = isImageInstruction(text, m_composer.selectedSkill())
                    ? AnswerMode::image
                    : AnswerMode::agent;
        }
        break;
    // imageURL stays unset in these two modes; document text is still added below.
    case AnswerMode::reasoning:
    case AnswerMode::native: resolved.mode = mode; break;
    }
    // Image requests get no document text, so the stored message gets no modelContext from here
    // either.
    if (!documents.isEmpty() && resolved.mode != AnswerMode::image)
        resolved.documentContext = PromptBuilder::joinDocuments(documents);
    return resolved;
}

// The handler is optional: when none is set, nothing is taken and send() goes on to the model.
bool Generation::handleComputerAssistantRequest(const QString &text, AnswerMode mode,
                                                const QUuid &conversationID)
{
    return m_takeRequest && m_takeRequest(text, mode, conversationID);
}

// Checks and captures first, then stores the message, then starts the answer. The returns before
// the composer is cleared leave the draft in place. Without a prompt the draft is sent, which is
// how VoiceChat::sendUtterance() uses it.
void Generation::send(std::optional<QString> prompt)
{
    // Trimmed before it is cut, so that leading blanks don't use up the character limit.
    QString text = text::scalarPrefix(text::trimmed(prompt.value_or(m_composer.draft())),
                                      WorkspacePersistenceStore::maximumCharactersPerMessage);
    if (m_isGenerating)
        return;
    // The documents being read belong to this prompt: it waits for them.
    if (m_composer.isReadingDocuments()) {
        // Keeps the argument as it was given, not the text derived from it above.
        m_sendAfterReading = prompt;
        return;
    }

    const AnswerMode mode = m_composer.mode();
    // An attachment of either kind rules out a capture: what the user attached is then what the
    // request is about.
    if (mode == AnswerMode::agent && m_composer.pendingAttachments().isEmpty()
        && isScreenRequest(text) && m_services->captureScreen) {
        const auto capture = m_services->captureScreen();
        // A failed capture ends the send before anything is stored or cleared, so the user can try
        // again with the same draft.
        if (!capture) {
            setErrorMessage(QStringLiteral("无法读取屏幕：") + capture.error());
            return;
        }
        // Must happen before the attachments are copied and resolve() runs, or the request would
        // go out without the screen.
        m_composer.addAttachment(
                PhotoAttachment{.path = *capture, .filename = QStringLiteral("当前屏幕.jpg")});
    }

    const QList<PhotoAttachment> attachments = m_composer.pendingAttachments();
    const ResolvedRequest resolved = resolve(text);
    // Attachments alone get a standard question. This follows resolve(), so the routing saw the
    // empty text and these sentences are never searched for image words.
    if (text.isEmpty() && !attachments.isEmpty()) {
        if (resolved.imageURL)
            text = resolved.mode == AnswerMode::image
                    ? QStringLiteral("请在保留主体的前提下优化这张图片。")
                    : QStringLiteral("请描述这张照片。");
        else
            text = QStringLiteral("请阅读并总结这份文件。");
    }
    // Tested only now, because attachments without text are a valid message.
    if (text.isEmpty())
        return;

    const bool hasPicture = resolved.imageURL.has_value();
    // Web search and deep thinking apply to assistant requests without a picture; a question about
    // a photo goes out with both off, whatever the composer's switches say.
    const bool web = resolved.mode == AnswerMode::assistant && !hasPicture
            && m_composer.isWebSearchEnabled();
    const bool thinking = resolved.mode == AnswerMode::assistant && !hasPicture
            && (m_composer.isDeepThinkingEnabled() || mode == AnswerMode::agent);
    // A copy from before the append. Its messages become the "earlier" part of the basis with
    // userMessage beside them as the question; taken later, the question would be in both.
    const ConversationThread conversation = m_conversations.activeConversation();
    const QUuid conversationID = conversation.id;
    // The history is chosen from the conversations as they are before this message.
    const MemorySnapshot memory = memorySnapshot();

    // The user's message, with what it carried.
    WorkspaceMessage userMessage{.id = codec::newUuid(),
                                 .role = WorkspaceMessage::Role::user,
                                 .text = text,
                                 .createdAt = codec::now()};
    userMessage.imageURL = resolved.imageURL;
    // With a picture the picture is the main attachment: a main document beside it would be
    // listed in its place, as a picture.
    bool nextIsMain = !userMessage.imageURL;
    // Two documents and no picture: the first becomes the main attachment, the second an
    // additional one. With a picture, both are additional.
    for (const PhotoAttachment &attachment : attachments) {
        if (attachment.isImage())
            continue;
        if (nextIsMain) {
            userMessage.attachmentURL = attachment.url();
            userMessage.attachmentName = attachment.filename;
            userMessage.attachmentIsImage = false;
            nextIsMain = false;
        } else {
            QList<WorkspaceAttachment> more
                    = userMessage.additionalAttachments.value_or(QList<WorkspaceAttachment>{});
            more.append(WorkspaceAttachment{
                    .url = attachment.url(), .name = attachment.filename, .isImage = false});
            userMessage.additionalAttachments = more;
        }
    }
    // Keeps the extracted text with the message, so that TurnHistory::documentText() can use it in
    // later turns without opening the file again.
    userMessage.modelContext = resolved.documentContext;

    // Mode, switches and attachments have all been read by now; clearing earlier would lose them.
    m_composer.clear();
    setErrorMessage(std::nullopt);
    // A conversation still called "新对话" takes its title from this message, in the same change.
    m_conversations.appendMessage(userMessage, conversationID,
                                  ConversationThread::suggestedTitle(text));

    // The handler gets the resolved mode, not the one chosen in the composer. A request it takes
    // is already stored in the conversation, but no answer is started here.
    if (handleComputerAssistantRequest(text, resolved.mode, conversationID))
        return;

    // The history and the text of documents named in it are made in the answer's job: reading
    // them may take long.
    const FailedModelRequest request{
            .conversationID = conversationID,
            .turn = {.message = PromptBuilder::message(text, isVoiceCallActive()),
                     .imageURL = resolved.imageURL,
                     .mode = resolved.mode,
                     .webSearchEnabled = web,
                     .deepThinkingEnabled = thinking,
                     .documentContext = resolved.documentContext},
            .basis = resolved.mode == AnswerMode::image
                    ? ModelHistoryBasis{}
                    : ModelHistoryBasis{ModelHistoryBasis::Kind::sent, conversation.messages,
                                        userMessage}};
    // The request leaves with a basis rather than a finished history; madeForSource() turns one
    // into the other. Image requests carry an empty basis, so no earlier messages are attached to
    // them.
    startGeneration(request, memory);
}

// Removes a reply and asks the question before it again, with the mode and switches the composer
// has now rather than those of the first attempt.
void Generation::regenerateResponse(const WorkspaceMessage &message)
{
    if (m_isGenerating || message.role != WorkspaceMessage::Role::assistant)
        return;
    const ConversationThread conversation = m_conversations.activeConversation();
    const qsizetype index
            = std::find_if(conversation.messages.cbegin(), conversation.messages.cend(),
                           [&](const WorkspaceMessage &m) { return m.id == message.id; })
            - conversation.messages.cbegin();
    // Index 0 has no question before it, and an index equal to the size means that the message was
    // not found in the active conversation.
    if (index <= 0 || index >= conversation.messages.size()
        || conversation.messages[index - 1].role != WorkspaceMessage::Role::user)
        return;
    const WorkspaceMessage question = conversation.messages[index - 1];
    // Removes from the model only; the local copy keeps its messages, so the index stays valid
    // below.
    m_conversations.removeMessage(conversation.messages[index].id, conversation.id);

    // Stops before the question, which travels separately. With user, assistant, user, assistant
    // and index 3, the question is message 2 and the earlier ones are 0 and 1.
    const QList<WorkspaceMessage> earlier = conversation.messages.first(index - 1);
    // Taken as it stands, without resolve(): neither the wording nor a picture changes the mode
    // here.
    const AnswerMode mode = m_composer.mode();
    const bool hasPicture = question.imageURL.has_value();
    const bool web
            = mode == AnswerMode::assistant && !hasPicture && m_composer.isWebSearchEnabled();
    const bool thinking
            = mode == AnswerMode::assistant && !hasPicture && m_composer.isDeepThinkingEnabled();
    setErrorMessage(std::nullopt);
    // The history and the question's document text are made in the answer's job.
    startGeneration(
            FailedModelRequest{.conversationID = conversation.id,
                               .turn = {.message = question.text,
                                        .imageURL = question.imageURL,
                                        .mode = mode,
                                        .webSearchEnabled = web,
                                        .deepThinkingEnabled = thinking},
                               .basis = {ModelHistoryBasis::Kind::regenerated, earlier, question}});
}

} // namespace nimbra
