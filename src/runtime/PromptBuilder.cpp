/*
 * Builds the text a model receives for a turn and cuts the earlier messages down to what may go
 * with it. A prompt is put together from the documents, the web context and the question, and for
 * the local runtime it ends with the reply-language sentence. History takes one of two paths: the
 * local one spends a shared budget from the newest message backwards, the cloud one cuts each
 * message on its own. The object holds only settings fixed at construction, so calls don't affect
 * each other and may come in any order.
 */
#include "runtime/PromptBuilder.h"

#include "platform/Text.h"

#include <algorithm>

namespace nimbra {

namespace {

const QString documentHeading = QStringLiteral("以下是用户上传文件的内容：\n");
const QString questionHeading = QStringLiteral("用户问题：");
const QString memoryHeading = QStringLiteral("以下是我希望你长期记住的信息：\n");
const QString voiceCallSuffix = QStringLiteral("\n请直接用用户的语言简短回答，控制在两句话内。");
const QString partSeparator = QStringLiteral("\n\n");

// Assistant replies that carry the self-introduction older versions injected stay out of what a
// provider sees; the stored conversation keeps them.
bool isLegacyInjectedIdentity(const WorkspaceMessage &message, const QString &text)
{
    // A user who writes the same words keeps the message; only replies are tested.
    if (message.role != WorkspaceMessage::Role::assistant)
        return false;
    return text.contains(u"Ambrel") || text.contains(u"我是 Nimbra")
            || text.contains(u"由Brellix打造");
}

} // namespace

PromptBuilder::PromptBuilder(bool local, AgentSkill skill, QString responseLanguageCode,
                             QStringList preferredLanguages)
    : m_local(local),
      m_skill(skill),
      m_responseLanguageCode(std::move(responseLanguageCode)),
      m_preferredLanguages(std::move(preferredLanguages))
{ }

QString PromptBuilder::question(const ModelTurn &turn) const
{
    return m_local ? skillPrompt(m_skill, turn.message) : turn.message;
}

bool PromptBuilder::wantsWebContext(const ModelTurn &turn)
{
    return turn.mode == AnswerMode::assistant && !turn.imageURL && turn.webSearchEnabled;
}

QString PromptBuilder::prompt(const ModelTurn &turn, const std::optional<QString> &webContext) const
{
    QStringList parts;
    if (turn.documentContext && !turn.documentContext->isEmpty())
        parts.append(documentHeading + *turn.documentContext);
    // The turn is checked again here, so web context handed in for a turn with a picture or with
    // search off is left out.
    if (webContext && wantsWebContext(turn))
        parts.append(*webContext);
    const QString asked = question(turn);
    // The question gets its heading only when something stands before it; alone it goes out bare.
    QString prompt = parts.isEmpty()
            ? asked
            : parts.join(partSeparator) + partSeparator + questionHeading + asked;
    // Comes after the question, so it is the last thing the local runtime reads.
    if (m_local)
        prompt += partSeparator + languageInstruction(m_responseLanguageCode, m_preferredLanguages);
    return prompt;
}

QList<PromptBuilder::HistoryEntry> PromptBuilder::history(
        const QList<WorkspaceMessage> &messages) const
{
    return m_local ? localHistory(messages) : cloudHistory(messages);
}

QString PromptBuilder::message(const QString &text, bool voiceCall)
{
    return voiceCall ? text + voiceCallSuffix : text;
}

QString PromptBuilder::skillPrompt(AgentSkill skill, const QString &task)
{
    if (skill == AgentSkill::automatic)
        return task;
    return QStringLiteral("当前启用 Skills：") + agentSkill::title(skill)
            + QStringLiteral(
                    "。请按该专业能力工作，先核对输入和上下文，不要虚构执行结果。\n\n用户任务：")
            + task;
}

// "auto" follows the user's language, "system" takes the first preferred language or "en" if there
// is none, and any other code goes into the sentence unchecked. "system" with zh-Hans and en
// preferred names zh-Hans.
QString PromptBuilder::languageInstruction(const QString &code,
                                           const QStringList &preferredLanguages)
{
    if (code == u"auto")
        return QStringLiteral("Reply in the same language used by the user.");
    QString target = code;
    if (code == u"system")
        target = preferredLanguages.isEmpty() ? QStringLiteral("en") : preferredLanguages.first();
    return QStringLiteral("Reply in the language identified by BCP-47 code ") + target + u'.';
}

QString PromptBuilder::attachedDocument(const QString &fileName, const QString &text)
{
    return QStringLiteral("文件：") + fileName + u'\n' + text;
}

QString PromptBuilder::joinDocuments(const QStringList &documents)
{
    return documents.join(partSeparator);
}

QString PromptBuilder::connectionTestPrompt()
{
    return QStringLiteral("只回复：连接成功");
}

// Must keep the layout `prompt` gives a turn with a document and no web context, so that an old
// question reads in the history as it did when asked.
QString PromptBuilder::withDocument(const QString &documentText, const QString &question)
{
    return documentHeading + documentText + partSeparator + questionHeading + question;
}

QString PromptBuilder::memoryNote(const QString &memory)
{
    return memoryHeading + memory;
}

// Walks from newest to oldest so that the budget goes to recent messages first. Of five messages
// with 4000 scalars each, the newest four use up all 16000 and the oldest is left out.
QList<PromptBuilder::HistoryEntry> PromptBuilder::localHistory(
        const QList<WorkspaceMessage> &messages)
{
    QList<HistoryEntry> result;
    qsizetype budget = localHistoryCharacters;
    const qsizetype first = std::max<qsizetype>(0, messages.size() - historyMessages);
    for (qsizetype i = messages.size() - 1; i >= first; --i) {
        if (budget < 1)
            break;
        const QString trimmed = text::trimmed(messages[i].text);
        // A blank message costs no budget, but it still takes one of the twelve places, since
        // `first` was fixed before.
        if (trimmed.isEmpty())
            continue;
        // The smallest bound wins: with 1000 scalars of budget left, a message of 3000 keeps its
        // last 1000.
        const qsizetype keep
                = std::min({text::scalarCount(trimmed), historyMessageCharacters, budget});
        result.append({toRaw(messages[i].role), text::scalarSuffix(trimmed, keep)});
        budget -= keep;
    }
    // Entries were gathered newest first; the reader expects them oldest first.
    std::reverse(result.begin(), result.end());
    return result;
}

QList<PromptBuilder::HistoryEntry> PromptBuilder::cloudHistory(
        const QList<WorkspaceMessage> &messages)
{
    QList<HistoryEntry> result;
    // The window is taken before the filter: left-out entries do not let older ones move up.
    for (const WorkspaceMessage &message :
         messages.last(std::min<qsizetype>(messages.size(), historyMessages))) {
        // Cut before trimming, so leading white space counts towards the limit. localHistory trims
        // first.
        const QString text
                = text::trimmed(text::graphemePrefix(message.text, historyMessageCharacters));
        if (text.isEmpty() || isLegacyInjectedIdentity(message, text))
            continue;
        result.append({toRaw(message.role), text});
    }
    return result;
}

} // namespace nimbra
