// Backups: export and import of conversations.
#include "chat/ConversationBackups.h"

#include "chat/ChatController.h"
#include "chat/ConversationListModel.h"
#include "platform/FileOps.h"
#include "platform/JsonWriter.h"
#include "platform/Log.h"
#include "platform/Notify.h"
#include "platform/Text.h"
#include "storage/ConversationExporter.h"
#include "storage/WorkspaceJson.h"
#include "storage/WorkspaceSaveCoordinator.h"

#include <QFileInfo>
#include <QPointer>

namespace nimbra {

namespace {

// The one message for each way readBackup can come back empty: no regular file, too large,
// unreadable or not decodable.
const QString unreadableBackup
        = QStringLiteral("无法读取这个 Nimbra 备份；请选择有效的 .json 或 .md 文件。");
const QString markdownFilter = QStringLiteral("Markdown 文本 (*.md *.txt)");

// Backups hold conversations, memory and the text of attached files: for their owner only.
constexpr mode_t backupMode = 0600;

// The cause of a failure goes to the log only; callers get a bool and show their own message for
// the kind of export.
bool writeBackup(const QString &path, const QByteArray &bytes)
{
    const auto written = files::atomicWrite(path, bytes, backupMode);
    if (!written)
        qCWarning(lcStorage) << "backup could not be written:" << written.error().message();
    return written.has_value();
}

qsizetype countMessages(const QList<ConversationThread> &conversations)
{
    qsizetype count = 0;
    for (const auto &conversation : conversations)
        count += conversation.messages.size();
    return count;
}

// The workspace a backup file holds, normalised; nothing when it is no readable backup. A
// Markdown backup holds one conversation and takes the rest from `current`.
std::optional<WorkspaceState> readBackup(const QString &path, const WorkspaceState &current)
{
    const QFileInfo info(path);
    if (!info.isFile())
        return std::nullopt;
    // Checked before reading, so that a file already known to be too large is not loaded into
    // memory.
    const auto size = files::fileSize(path);
    if (!size || *size > WorkspacePersistenceStore::maximumFileBytes)
        return std::nullopt;
    const auto bytes = files::readFile(path);
    // The file may have grown since its size was read.
    if (!bytes || bytes->size() > WorkspacePersistenceStore::maximumFileBytes)
        return std::nullopt;
    // Only the last suffix counts, in any case: "chat.MD" is read as Markdown, "chat.md.json" as
    // JSON, and so is a file with any other suffix or none.
    if (info.suffix().toLower() != u"md") {
        auto state = WorkspacePersistenceStore::decodeImport(*bytes);
        if (!state)
            return std::nullopt;
        return *state;
    }
    const auto text = text::decodeUtf8Strict(*bytes);
    if (!text)
        return std::nullopt;
    const auto conversation = ConversationExporter::conversation(*text);
    if (!conversation)
        return std::nullopt;
    // The memory and preference fields only complete the state; confirmConversationImport takes
    // nothing but the conversations from it.
    return WorkspacePersistenceStore::normalized(
            WorkspaceState{.version = 1,
                           .conversations = {*conversation},
                           .selectedConversationID = conversation->id,
                           .memoryEnabled = current.memoryEnabled,
                           .customMemory = current.customMemory,
                           .preferences = current.preferences});
}

// The outcome of a merge, worked out without changing anything, so that the summary and the import
// itself can follow the same rules.
struct ImportPlan {
    QList<ConversationThread> conversations; // the current ones, then those that come in
    // The conversation to select after the import; empty when nothing came in.
    std::optional<QUuid> lastAppended;
    qsizetype leftOut = 0; // new conversations that do not fit
};

// Only what fits within the workspace's limits comes in: normalising a larger list would drop the
// user's oldest conversations and messages, and the backup file keeps the rest. Conversations
// already there (or twice in the backup) are skipped, not left out.
ImportPlan planImport(const QList<ConversationThread> &current,
                      const QList<ConversationThread> &backup)
{
    ImportPlan plan{.conversations = current};
    QSet<QUuid> known;
    for (const auto &conversation : current)
        known.insert(conversation.id);
    // A running total that starts with the messages already here, because the limit holds for the
    // whole workspace and not for the backup alone.
    qsizetype messages = countMessages(current);
    for (const auto &conversation : backup) {
        // The id alone decides: a backup copy with other or more messages does not replace or
        // extend the conversation already here.
        if (known.contains(conversation.id))
            continue;
        // Marked before the limits are checked, so a conversation that does not fit and appears
        // twice in the backup is counted as left out once.
        known.insert(conversation.id);
        // A conversation comes in whole or not at all, and the total may reach the message limit
        // but not pass it. With room for 10 more messages, conversations of 8, 5 and 2 give: 8
        // comes in, 5 is left out (13), 2 still comes in (10).
        if (plan.conversations.size() >= WorkspacePersistenceStore::maximumConversations
            || messages + conversation.messages.size()
                    > WorkspacePersistenceStore::maximumMessages) {
            ++plan.leftOut;
            continue;
        }
        plan.conversations.append(conversation);
        messages += conversation.messages.size();
        plan.lastAppended = conversation.id;
    }
    return plan;
}

} // namespace

// The workspace state arrives as a function, so each export or import asks for it at the moment of
// use. The conversations are held by reference and must outlive this object.
ConversationBackups::ConversationBackups(std::shared_ptr<const ChatServices> services,
                                         ConversationListModel &conversations,
                                         std::function<WorkspaceState()> workspaceState,
                                         ErrorReport showError, QObject *parent)
    : QObject(parent),
      m_services(std::move(services)),
      m_conversations(conversations),
      m_workspaceState(std::move(workspaceState)),
      m_showError(std::move(showError))
{ }

ConversationBackups::~ConversationBackups() = default;

void ConversationBackups::setIsConfirmingImport(bool value)
{
    assignAndNotify(this, m_isConfirmingImport, value,
                    &ConversationBackups::isConfirmingImportChanged);
}

// Holds the backup between its reading and the user's answer; the conversations stay untouched
// while it waits.
void ConversationBackups::setPendingImportedState(const std::optional<WorkspaceState> &value)
{
    assignAndNotify(this, m_pendingImportedState, value,
                    &ConversationBackups::pendingImportedStateChanged);
}

void ConversationBackups::exportCurrentConversation()
{
    if (!m_services->panels)
        return;
    // The conversation chosen is the one exported, whatever is selected once the dialog answers;
    // it is written as it is then (a reply may have arrived meanwhile), or as it was when chosen
    // if it has gone since.
    const ConversationThread chosen = m_conversations.activeConversation();
    m_services->panels->saveFile(
            FilePanels::Request{.prompt = QStringLiteral("导出"),
                                .nameFilters = {markdownFilter},
                                .proposedName = ConversationExporter::safeFilename(chosen.title)},
            [guard = QPointer(this), chosen](const std::optional<QString> &path) {
                // An empty answer means the dialog was cancelled: nothing is written and the error
                // line stays as it is.
                if (!guard || !path || path->isEmpty())
                    return;
                const int row = guard->m_conversations.rowOf(chosen.id);
                const ConversationThread &conversation
                        = row >= 0 ? guard->m_conversations.conversations().at(row) : chosen;
                if (writeBackup(*path, ConversationExporter::markdown(conversation).toUtf8()))
                    guard->m_showError(std::nullopt);
                else
                    guard->m_showError(QStringLiteral("无法导出当前对话，请选择其他位置后重试。"));
            });
}

void ConversationBackups::exportSelectedConversations()
{
    // Rendered before the dialog opens, so the backup holds the conversations as they were at the
    // request, unlike the export of a single one. They follow the order of the list, not the order
    // of ticking.
    QStringList documents;
    for (const auto &conversation : m_conversations.conversations()) {
        if (m_conversations.selectedConversationIDs().contains(conversation.id))
            documents.append(ConversationExporter::markdown(conversation));
    }
    // With nothing ticked no dialog opens, so an empty backup cannot be written.
    if (documents.isEmpty() || !m_services->panels)
        return;
    m_services->panels->saveFile(
            FilePanels::Request{.prompt = QStringLiteral("备份"),
                                .nameFilters = {markdownFilter},
                                .proposedName = QStringLiteral("Nimbra-批量备份.md")},
            [guard = QPointer(this), documents](const std::optional<QString> &path) {
                if (!guard || !path || path->isEmpty())
                    return;
                // The rule stands only between documents: three conversations give two separators,
                // a single one gives none.
                if (!writeBackup(*path, documents.join(QStringLiteral("\n\n---\n\n")).toUtf8())) {
                    // The ticks stay, so the user can try another place.
                    guard->m_showError(QStringLiteral("无法备份所选对话，请选择其他位置后重试。"));
                    return;
                }
                guard->m_showError(std::nullopt);
                // The selection ends only after the file is written; a cancelled dialog leaves it
                // as it was, just like a failed write.
                guard->m_conversations.finishConversationSelection();
            });
}

void ConversationBackups::exportConversations()
{
    if (!m_services->panels)
        return;
    m_services->panels->saveFile(
            FilePanels::Request{.prompt = QStringLiteral("导出"),
                                .nameFilters = {QStringLiteral("JSON (*.json)")},
                                .proposedName = QStringLiteral("Nimbra-对话导出.json")},
            [guard = QPointer(this)](const std::optional<QString> &path) {
                if (!guard || !path || path->isEmpty())
                    return;
                // The state is taken when the dialog answers, so messages that arrived while it
                // was open are exported too.
                if (writeBackup(*path, json::prettyPrinted(encodeJson(guard->m_workspaceState()))))
                    guard->m_showError(std::nullopt);
                else
                    guard->m_showError(QStringLiteral("无法导出对话，请选择其他位置后重试。"));
            });
}

void ConversationBackups::chooseConversationBackup()
{
    if (!m_services->panels)
        return;
    m_services->panels->openFiles(
            FilePanels::Request{.prompt = QStringLiteral("选择备份"),
                                .nameFilters = {QStringLiteral("Nimbra 备份 (*.json *.md)")}},
            [guard = QPointer(this)](const QStringList &chosen) {
                if (!guard || chosen.isEmpty())
                    return;
                // Only the first file is read, even if the dialog returns several.
                const auto state = readBackup(chosen.first(), guard->m_workspaceState());
                // An unreadable file also drops a backup still waiting from an earlier choice, so
                // a later confirmation cannot import the wrong one. The state is set before the
                // flag, so whoever reacts to the flag already finds the matching summary.
                guard->setPendingImportedState(state);
                guard->setIsConfirmingImport(state.has_value());
                // The explicit optional gives both branches a common type; a readable backup
                // clears the error line.
                guard->m_showError(state ? std::nullopt : std::optional<QString>(unreadableBackup));
            });
}

QString ConversationBackups::pendingImportSummary() const
{
    if (!m_pendingImportedState)
        return QStringLiteral("没有可导入的对话。");
    const auto &conversations = m_pendingImportedState->conversations;
    // These totals cover the whole backup, including conversations already here. With 5
    // conversations, 2 of them present and 1 beyond the limits, the summary says 5 and 1 left out,
    // while 2 come in.
    QString summary = QString::number(conversations.size()) + QStringLiteral(" 段对话，")
            + QString::number(countMessages(conversations)) + QStringLiteral(" 条消息");
    // What would not fit is said here, before the user confirms, not found missing afterwards.
    if (const qsizetype leftOut
        = planImport(m_conversations.conversations(), conversations).leftOut;
        leftOut > 0)
        summary += QStringLiteral("，其中 ") + QString::number(leftOut)
                + QStringLiteral(" 段超出保存上限，不会导入");
    return summary;
}

void ConversationBackups::confirmConversationImport()
{
    if (!m_pendingImportedState)
        return;
    // Planned afresh instead of reusing the summary's result, since conversations may have been
    // added or removed while the question was open.
    const ImportPlan plan
            = planImport(m_conversations.conversations(), m_pendingImportedState->conversations);
    // Starts from the current workspace, so its own memory and preferences stay and those in the
    // backup are ignored.
    WorkspaceState state = m_workspaceState();
    state.conversations = plan.conversations;
    // When nothing was appended, the current selection is kept.
    if (plan.lastAppended)
        state.selectedConversationID = *plan.lastAppended;
    const WorkspaceState normalized = WorkspacePersistenceStore::normalized(state);
    m_conversations.replaceConversations(normalized.conversations,
                                         normalized.selectedConversationID);
    // Cleared last, because the plan above is made from this state.
    setPendingImportedState(std::nullopt);
    setIsConfirmingImport(false);
}

void ConversationBackups::cancelConversationImport()
{
    // Nothing was merged before the confirmation, so dropping the waiting state is all it takes to
    // cancel.
    setPendingImportedState(std::nullopt);
    setIsConfirmingImport(false);
}

void ConversationBackups::revealDataFolder()
{
    // The file manager must find the latest state on disk.
    m_services->saves->waitForPendingWrites();
    m_services->revealFile(m_services->store->statePath());
}

} // namespace nimbra
