/*
 * Builds the history and document text of a model request for the side that will answer it, the
 * local runtime or another source. madeForSource() returns a request already made for that side
 * unchanged; otherwise it sets up a TurnHistory for the one call and fills the turn by the kind of
 * its basis. Messages of both kinds pass through historyText() and documentText(), where the rule
 * sits that stored files are opened for local answers only. The basis stays in the request, so the
 * same request can be made again for the other side.
 */
#include "chat/TurnHistory.h"

#include "platform/Text.h"
#include "runtime/ConversationMemorySelector.h"
#include "runtime/PromptBuilder.h"

#include <QFileInfo>

namespace nimbra {

namespace {

// Extensions the document extractor reads; an attachment that is read again must have one.
const QStringList documentExtensions = {
        QStringLiteral("pdf"), QStringLiteral("csv"),  QStringLiteral("tsv"), QStringLiteral("txt"),
        QStringLiteral("md"),  QStringLiteral("xlsx"), QStringLiteral("xls")};

// Makes the history and document text of one request for one source.
class TurnHistory {
public:
    TurnHistory(bool localAnswer, const MemorySnapshot &memory,
                const StoredDocumentReader &readDocument)
        : m_local(localAnswer), m_memory(memory), m_readDocument(readDocument)
    { }

    std::optional<QString> documentText(const WorkspaceMessage &message) const
    {
        // Text kept with the message is used for either source and saves reading the file; an
        // empty text counts as none.
        if (message.modelContext && !message.modelContext->isEmpty())
            return message.modelContext;
        // A stored message may name a file it has no text of. Only the local runtime gets a
        // fresh reading.
        if (!m_local || !message.attachmentURL || message.attachmentIsImage.value_or(false)
            || !message.attachmentURL->isLocalFile())
            return std::nullopt;
        // The main attachment is the one that is read again. An unset attachmentIsImage was taken
        // as "not a picture" above.
        const QString path = message.attachmentURL->toLocalFile();
        // Compared in lower case, so "Report.PDF" passes as pdf.
        if (!documentExtensions.contains(QFileInfo(path).suffix().toLower()))
            return std::nullopt;
        auto text = m_readDocument(path);
        // An empty reading counts as no document, so that historyText() doesn't wrap the message
        // around nothing.
        if (!text || text->isEmpty())
            return std::nullopt;
        return text;
    }

    QString historyText(const WorkspaceMessage &message) const
    {
        const auto document = documentText(message);
        return document ? PromptBuilder::withDocument(*document, message.text) : message.text;
    }

    // The composer's send: the recent messages, or with memory on what the selector picks from
    // every conversation, after the user's memory note.
    QList<WorkspaceMessage> sent(const QList<WorkspaceMessage> &earlier, const QString &query) const
    {
        // History entries are new messages with a role and text alone: document text is already
        // merged in, and attachments don't come along.
        auto converted = [](WorkspaceMessage::Role role, const QString &text) {
            return WorkspaceMessage{
                    .id = codec::newUuid(), .role = role, .text = text, .createdAt = codec::now()};
        };
        QList<WorkspaceMessage> history;
        if (!m_memory.enabled) {
            // The difference is negative when there are fewer messages than the limit; the maximum
            // then starts at the first one.
            const qsizetype first
                    = std::max<qsizetype>(0, earlier.size() - PromptBuilder::historyMessages);
            for (qsizetype i = first; i < earlier.size(); ++i)
                history.append(converted(earlier[i].role, historyText(earlier[i])));
            return history;
        }
        auto persisted = [&](const WorkspaceMessage &message) {
            return PersistedChatMessage{message.role == WorkspaceMessage::Role::user
                                                ? PersistedChatMessage::Role::user
                                                : PersistedChatMessage::Role::assistant,
                                        historyText(message)};
        };
        // With memory on, each message collected here goes through historyText() before the
        // selector chooses. For a local answer that may open files from many conversations, even
        // for messages that are then left out.
        QList<PersistedChatMessage> all;
        for (const auto &conversation : m_memory.conversations) {
            // Leaving this out would put the current conversation in twice, once from the snapshot
            // and once from the basis.
            if (conversation.id == m_memory.selectedConversationID)
                continue;
            for (const auto &message : conversation.messages)
                all.append(persisted(message));
        }
        for (const auto &message : earlier)
            all.append(persisted(message));
        const bool withNote = !text::trimmed(m_memory.customMemory).isEmpty();
        // The note leads the history as a user message, and both numbers given to the selector
        // below are then lower by two. A note of blanks alone counts as none.
        if (withNote)
            history.append(converted(WorkspaceMessage::Role::user,
                                     PromptBuilder::memoryNote(m_memory.customMemory)));
        for (const auto &message :
             ConversationMemorySelector::select(all, query, withNote ? 10 : 12, withNote ? 6 : 8))
            history.append(converted(message.role == PersistedChatMessage::Role::user
                                             ? WorkspaceMessage::Role::user
                                             : WorkspaceMessage::Role::assistant,
                                     message.text));
        return history;
    }

    // A reply asked for again: the earlier messages, with memory on only.
    QList<WorkspaceMessage> regenerated(const QList<WorkspaceMessage> &earlier) const
    {
        QList<WorkspaceMessage> history;
        if (!m_memory.enabled)
            return history;
        // Takes all the earlier messages, without the limit or the selection that sent() applies.
        for (const WorkspaceMessage &message : earlier)
            history.append(WorkspaceMessage{.role = message.role, .text = historyText(message)});
        return history;
    }

private:
    bool m_local;
    // References, not copies: the object must not outlive the arguments of madeForSource(), which
    // keeps it within one call.
    const MemorySnapshot &m_memory;
    const StoredDocumentReader &m_readDocument;
};

} // namespace

// Takes the request by value, so the caller's own copy keeps the state it had.
FailedModelRequest madeForSource(FailedModelRequest request, bool localAnswer,
                                 const MemorySnapshot &memory,
                                 const StoredDocumentReader &readDocument)
{
    // A repeated call for the same side does no work and opens no file again; a change of side
    // makes everything anew.
    if (request.forLocalAnswer == localAnswer)
        return request;
    request.forLocalAnswer = localAnswer;
    const TurnHistory made(localAnswer, memory, readDocument);
    // Refers into the request itself; that holds because the cases below write to the turn only.
    const ModelHistoryBasis &basis = request.basis;
    switch (basis.kind) {
    case ModelHistoryBasis::Kind::none: break;
    case ModelHistoryBasis::Kind::sent:
        // documentContext is left as Generation::send() set it, since the document text was at
        // hand then.
        request.turn.history = made.sent(basis.earlier, basis.question.text);
        break;
    case ModelHistoryBasis::Kind::regenerated:
        request.turn.history = made.regenerated(basis.earlier);
        // regenerateResponse() leaves the document text out, so it is made here. Assigning an
        // empty result matters too: text read from a file for a local answer is wiped when the
        // request is made for the other source.
        request.turn.documentContext = made.documentText(basis.question);
        break;
    }
    return request;
}

} // namespace nimbra
