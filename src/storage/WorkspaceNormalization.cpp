/*
 * Brings a workspace state within the store's limits before it is saved and after it is loaded or
 * imported. normalized builds a new state and leaves its argument untouched: it picks the last
 * conversations, shares one message budget among them from the end of the list backwards, and
 * passes each message through the helpers above it. The result holds at least one conversation,
 * and its selection names one of those kept.
 */
#include "platform/Text.h"
#include "storage/WorkspacePersistenceStore.h"

namespace nimbra {

namespace {

// Limits the entries looked at, not those kept: with 30 names and 2 blank ones among the first 24,
// 22 remain.
constexpr qsizetype maximumSyncedNames = 24;
constexpr qsizetype maximumSyncedNameCharacters = 200;

std::optional<QStringList> normalizedSyncedAttachmentNames(const std::optional<QStringList> &names)
{
    if (!names)
        return std::nullopt;
    QStringList kept;
    const qsizetype count = std::min(names->size(), maximumSyncedNames);
    for (qsizetype i = 0; i < count; ++i) {
        const QString name = text::trimmed(names->at(i));
        // A name must be its own last path component: nothing that holds a "/".
        if (name.isEmpty() || name.contains(u'/'))
            continue;
        kept.append(text::scalarPrefix(name, maximumSyncedNameCharacters));
    }
    // A list with no usable name becomes absent, so writeJson leaves out its key.
    if (kept.isEmpty())
        return std::nullopt;
    return kept;
}

std::optional<WorkspaceMessage> normalizedMessage(const WorkspaceMessage &message)
{
    const QString text = text::trimmed(message.text);
    // Text decides alone: a message of only white space is dropped even if it has attachments.
    if (text.isEmpty())
        return std::nullopt;
    WorkspaceMessage result = message;
    result.text = text::scalarPrefix(text, WorkspacePersistenceStore::maximumCharactersPerMessage);
    result.syncedAttachmentNames = normalizedSyncedAttachmentNames(message.syncedAttachmentNames);
    return result;
}

} // namespace

WorkspaceState WorkspacePersistenceStore::normalized(const WorkspaceState &state)
{
    qsizetype budget = maximumMessages;
    const qsizetype firstKept
            = std::max<qsizetype>(0, state.conversations.size() - maximumConversations);
    QList<ConversationThread> conversations(state.conversations.size() - firstKept);
    // The budget goes to the end of the list (the newest conversations) first.
    for (qsizetype i = state.conversations.size() - 1; i >= firstKept; --i) {
        const ConversationThread &source = state.conversations[i];
        // The list already has its final size, so filling it from the back keeps the original
        // order.
        ConversationThread &target = conversations[i - firstKept];
        target.id = source.id;
        target.createdAt = source.createdAt;
        target.updatedAt = source.updatedAt;
        // The window is taken before blank messages are dropped, but only kept messages are
        // charged. With a budget of 10 and 12 messages, the last 10 are looked at; if one is
        // blank, 9 are kept and 1 is left for the conversation before. At a budget of 0, a
        // conversation keeps its title but no messages.
        const qsizetype window = std::min(budget, source.messages.size());
        target.messages.clear();
        target.messages.reserve(window);
        for (qsizetype m = source.messages.size() - window; m < source.messages.size(); ++m) {
            if (auto message = normalizedMessage(source.messages[m]))
                target.messages.append(std::move(*message));
        }
        budget -= target.messages.size();
        QString title = text::trimmed(source.title);
        if (title.isEmpty())
            title = ConversationThread::defaultTitle();
        target.title = text::scalarPrefix(title, maximumTitleCharacters);
    }
    // Must come before last() below, which needs a list that is not empty.
    if (conversations.isEmpty()) {
        const Date now = codec::now();
        conversations.append(ConversationThread{.createdAt = now, .updatedAt = now});
    }
    // The fallback when the selected conversation is unknown or was cut off by the limit.
    QUuid selection = conversations.last().id;
    for (const auto &conversation : conversations) {
        if (conversation.id == state.selectedConversationID) {
            selection = state.selectedConversationID;
            break;
        }
    }
    return WorkspaceState{
            .version = 1,
            .conversations = std::move(conversations),
            .selectedConversationID = selection,
            .memoryEnabled = state.memoryEnabled,
            .customMemory
            = text::scalarPrefix(text::trimmed(state.customMemory), maximumCustomMemoryCharacters),
            .preferences = state.preferences,
    };
}

} // namespace nimbra
