// Composing and sending a request: routing, the model history and the send itself.
#include "chat/ChatController.h"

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
// Matched as parts of the text; the English word is tested apart in isScreenRequest, as it has to
// ignore case.
const QStringList screenWords
        = {QStringLiteral("屏幕"), QStringLiteral("截图"), QStringLiteral("截屏")};

} // namespace

// The image skill decides alone; otherwise one listed word anywhere in the text is enough, as in
// 画一只猫, which contains 画一.
bool ChatController::isImageInstruction(const QString &text, AgentSkill skill)
{
    if (skill == AgentSkill::imageCreation)
        return true;
    return std::any_of(imageInstructionWords.cbegin(), imageInstructionWords.cend(),
                       [&](const QString &word) { return text.contains(word); });
}

// Screen, SCREEN and screenshot all match, because the test looks for a part of the text and not
// for a whole word.
bool ChatController::isScreenRequest(const QString &text)
{
    return text.contains(QStringLiteral("screen"), Qt::CaseInsensitive)
            || std::any_of(screenWords.cbegin(), screenWords.cend(),
                           [&](const QString &word) { return text.contains(word); });
}

void ChatController::setMode(AnswerMode mode)
{
    // A running answer blocks the change: it is dropped, not put off.
    if (m_isGenerating)
        return;
    assign(m_mode, mode, &ChatController::modeChanged);
    if (mode == AnswerMode::agent) {
        if (m_services.requestComputerPermissions)
            m_services.requestComputerPermissions();
        m_services.requestMicrophoneAccess();
    }
    // The two switches apply to assistant and agent only, so image, reasoning and native turn them
    // off; going back does not turn them on again.
    if (mode != AnswerMode::assistant && mode != AnswerMode::agent) {
        setIsWebSearchEnabled(false);
        setIsDeepThinkingEnabled(false);
    }
}

// Saves the preference and switches the current mode directly; the check, permission requests and
// switch resets of setMode are not part of this path.
void ChatController::setDefaultMode(AnswerMode mode)
{
    WorkspacePreferences preferences = m_preferences;
    preferences.defaultMode = mode;
    setPreferences(preferences);
    assign(m_mode, mode, &ChatController::modeChanged);
}

// Decides from the mode, the text and the pending attachments what is sent, without changing the
// controller. Agent mode is where the kind can change: a picture makes it assistant, an image
// instruction makes it image, and other text stays agent.
ChatController::ResolvedRequest ChatController::resolve(const QString &text) const
{
    ResolvedRequest resolved;
    std::optional<QUrl> picture;
    QStringList documents;
    for (const PhotoAttachment &attachment : m_pendingAttachments) {
        if (attachment.isImage()) {
            // Only the first picture is used; further ones are passed over.
            if (!picture)
                picture = attachment.url();
        } else {
            // An attachment that is not an image has to carry documentText here; chooseDocument
            // sees to that by leaving out files without text.
            documents.append(
                    PromptBuilder::attachedDocument(attachment.filename, *attachment.documentText));
        }
    }
    switch (m_mode) {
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
            resolved.mode = isImageInstruction(text, m_selectedSkill) ? AnswerMode::image
                                                                      : AnswerMode::agent;
        }
        break;
    case AnswerMode::reasoning:
    // No picture is passed on in these two modes.
    case AnswerMode::native: resolved.mode = m_mode; break;
    }
    // An image request gets no document text.
    if (!documents.isEmpty() && resolved.mode != AnswerMode::image)
        resolved.documentContext = PromptBuilder::joinDocuments(documents);
    return resolved;
}

bool ChatController::handleComputerAssistantRequest(const QString &, AnswerMode, const QUuid &)
{
    // The computer assistant takes requests here once that part of the program is present.
    return false;
}

// The order is fixed: optional screen capture, resolving, stock text, the user's message, clearing
// the composer, then the answer. The returns up to the empty-text check come before the composer
// is cleared, so a send that stops there keeps the draft.
void ChatController::send(std::optional<QString> prompt)
{
    // A given prompt replaces the draft. The cut to the maximum length comes after trimming, so
    // spaces around the text do not use up the limit.
    QString text = text::scalarPrefix(text::trimmed(prompt.value_or(m_draft)),
                                      WorkspacePersistenceStore::maximumCharactersPerMessage);
    if (m_isGenerating)
        return;

    // The capture has to come before resolve: the added picture is what turns the agent request
    // into an assistant one with an image.
    if (m_mode == AnswerMode::agent && m_pendingAttachments.isEmpty() && isScreenRequest(text)
        && m_services.captureScreen) {
        const auto capture = m_services.captureScreen();
        if (!capture) {
            setErrorMessage(QStringLiteral("无法读取屏幕：") + capture.error());
            return;
        }
        QList<PhotoAttachment> pending = m_pendingAttachments;
        pending.append(
                PhotoAttachment{.path = *capture, .filename = QStringLiteral("当前屏幕.jpg")});
        setPendingAttachments(pending);
    }

    const ResolvedRequest resolved = resolve(text);
    // Attachments alone are enough to send: in assistant mode a photo without text asks for a
    // description, a document alone for a summary.
    if (text.isEmpty() && !m_pendingAttachments.isEmpty()) {
        if (resolved.imageURL)
            text = resolved.mode == AnswerMode::image
                    ? QStringLiteral("请在保留主体的前提下优化这张图片。")
                    : QStringLiteral("请描述这张照片。");
        else
            text = QStringLiteral("请阅读并总结这份文件。");
    }
    if (text.isEmpty())
        return;

    const bool hasPicture = resolved.imageURL.has_value();
    const bool web = resolved.mode == AnswerMode::assistant && !hasPicture && m_isWebSearchEnabled;
    const bool thinking = resolved.mode == AnswerMode::assistant && !hasPicture
            && (m_isDeepThinkingEnabled || m_mode == AnswerMode::agent);
    // A copy from before the new message, so the messages taken from it for the history basis do
    // not hold the question a second time.
    const ConversationThread conversation = activeConversation();
    const QUuid conversationID = conversation.id;
    // The history is chosen from the conversations as they are before this message.
    const MemorySnapshot memory = memorySnapshot();

    // The user's message, with what it carried.
    WorkspaceMessage userMessage{.id = codec::newUuid(),
                                 .role = WorkspaceMessage::Role::user,
                                 .text = text,
                                 .createdAt = codec::now()};
    userMessage.imageURL = resolved.imageURL;
    bool firstDocument = true;
    // The first document goes into the message's own attachment fields, later ones into
    // additionalAttachments: three documents give one and two.
    for (const PhotoAttachment &attachment : m_pendingAttachments) {
        if (attachment.isImage())
            continue;
        if (firstDocument) {
            userMessage.attachmentURL = attachment.url();
            userMessage.attachmentName = attachment.filename;
            userMessage.attachmentIsImage = false;
            firstDocument = false;
        } else {
            QList<WorkspaceAttachment> more
                    = userMessage.additionalAttachments.value_or(QList<WorkspaceAttachment>{});
            more.append(WorkspaceAttachment{
                    .url = attachment.url(), .name = attachment.filename, .isImage = false});
            userMessage.additionalAttachments = more;
        }
    }
    userMessage.modelContext = resolved.documentContext;

    setDraft(QString());
    // Cleared only now, since resolve and the loop above read the pending list.
    setPendingAttachments({});
    setErrorMessage(std::nullopt);
    // Only the default title is replaced, so a conversation with its own title keeps it.
    if (conversation.title == ConversationThread::defaultTitle()) {
        QList<ConversationThread> conversations = m_conversations;
        for (auto &item : conversations) {
            if (item.id == conversationID)
                item.title = ConversationThread::suggestedTitle(text);
        }
        setConversations(conversations);
    }
    appendMessage(userMessage, conversationID);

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
    startGeneration(request, memory);
}

// Asks the question before an answer again. In q1, a1, q2, a2 a call for a2 finds index 3: q2 is
// the question, q1 and a1 are the earlier messages, and a2 is taken out.
void ChatController::regenerateResponse(const WorkspaceMessage &message)
{
    if (m_isGenerating || message.role != WorkspaceMessage::Role::assistant)
        return;
    const ConversationThread conversation = activeConversation();
    const qsizetype index
            = std::find_if(conversation.messages.cbegin(), conversation.messages.cend(),
                           [&](const WorkspaceMessage &m) { return m.id == message.id; })
            - conversation.messages.cbegin();
    // An unknown id gives the end position, which equals size() and is refused here. Index 0 has
    // no message before it, and the message before the answer has to be the user's.
    if (index <= 0 || index >= conversation.messages.size()
        || conversation.messages[index - 1].role != WorkspaceMessage::Role::user)
        return;
    const WorkspaceMessage question = conversation.messages[index - 1];
    QList<ConversationThread> conversations = m_conversations;
    for (auto &item : conversations) {
        // Only the answer goes; its question and later messages stay.
        if (item.id == conversation.id)
            item.messages.removeAt(index);
    }
    replaceConversations(conversations);

    // Taken from the copy made above, so removing the answer does not shift the positions.
    const QList<WorkspaceMessage> earlier = conversation.messages.first(index - 1);
    const bool hasPicture = question.imageURL.has_value();
    // The mode and the switches are those set now, not those the question was first sent with.
    const bool web = m_mode == AnswerMode::assistant && !hasPicture && m_isWebSearchEnabled;
    const bool thinking = m_mode == AnswerMode::assistant && !hasPicture && m_isDeepThinkingEnabled;
    setErrorMessage(std::nullopt);
    // The history and the question's document text are made in the answer's job.
    startGeneration(
            FailedModelRequest{.conversationID = conversation.id,
                               .turn = {.message = question.text,
                                        .imageURL = question.imageURL,
                                        .mode = m_mode,
                                        .webSearchEnabled = web,
                                        .deepThinkingEnabled = thinking},
                               .basis = {ModelHistoryBasis::Kind::regenerated, earlier, question}});
}

} // namespace nimbra
