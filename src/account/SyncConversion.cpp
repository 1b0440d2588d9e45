/*
 * Converts conversation threads to sync records and back, message by message. Outgoing threads are
 * cut to the limits in the header and get a revision computed from their update time; incoming
 * records drop deleted conversations and messages whose role is not recognised. A round trip loses
 * data: attachments come back only as names, and the creation time is derived anew.
 */
#include "account/SyncConversion.h"

#include <cmath>
#include <limits>

namespace nimbra {

SyncMessage SyncConversion::syncMessage(const WorkspaceMessage &message)
{
    QStringList names;
    for (const WorkspaceAttachment &attachment : message.attachments())
        names.append(attachment.name);
    if (message.syncedAttachmentNames)
        names.append(*message.syncedAttachmentNames);
    // Attachments were appended first, so they win at the limit: 20 of them and 10 synced names
    // leave all 20 and the first 4 names.
    if (names.size() > maximumAttachmentNames)
        names.resize(maximumAttachmentNames);
    return {.id = message.id,
            .role = toRaw(message.role),
            .text = message.text,
            .createdAt = message.createdAt,
            .attachmentNames = names};
}

std::optional<WorkspaceMessage> SyncConversion::workspaceMessage(const SyncMessage &message)
{
    const auto role = fromRaw<WorkspaceMessage::Role>(message.role);
    if (!role)
        return std::nullopt;
    return WorkspaceMessage{.id = message.id,
                            .role = *role,
                            .text = message.text,
                            .createdAt = message.createdAt,
                            .syncedAttachmentNames = message.attachmentNames.isEmpty()
                                    ? std::nullopt
                                    : std::optional(message.attachmentNames)};
}

SyncConversation SyncConversion::syncConversation(const ConversationThread &thread, bool deleted)
{
    QList<SyncMessage> messages;
    if (!deleted) {
        // With 620 messages this starts at index 120 and sends the last 500; with 30 the
        // difference is negative, so it starts at 0 and sends all.
        const qsizetype first = std::max<qsizetype>(0, thread.messages.size() - maximumMessages);
        messages.reserve(thread.messages.size() - first);
        for (qsizetype i = first; i < thread.messages.size(); ++i)
            messages.append(syncMessage(thread.messages[i]));
    }
    return {.id = thread.id,
            .title = thread.title,
            .revision = revision(thread.updatedAt),
            .updatedAt = thread.updatedAt,
            .deleted = deleted,
            .messages = messages};
}

std::optional<ConversationThread> SyncConversion::conversation(const SyncConversation &record)
{
    if (record.deleted)
        return std::nullopt;
    QList<WorkspaceMessage> messages;
    messages.reserve(record.messages.size());
    for (const SyncMessage &message : record.messages) {
        if (auto kept = workspaceMessage(message))
            messages.append(std::move(*kept));
    }
    const Date createdAt = messages.isEmpty() ? record.updatedAt : messages.first().createdAt;
    return ConversationThread{.id = record.id,
                              .title = record.title,
                              .createdAt = createdAt,
                              .updatedAt = record.updatedAt,
                              .messages = messages};
}

qint64 SyncConversion::revision(Date updatedAt)
{
    // An update time of 12.3456 s becomes 12345.6 and then 12345.
    const double milliseconds = std::trunc(codec::toUnixSeconds(updatedAt) * 1000.0);
    // 2^63 as a double; anything at or above it (and NaN, which fails every test) is clamped.
    constexpr double limit = 9223372036854775808.0;
    // Written as a negated test so that NaN ends here too; `milliseconds <= 1.0` would let it
    // through to the cast, which is undefined for it.
    if (!(milliseconds > 1.0))
        return 1;
    if (milliseconds >= limit)
        return std::numeric_limits<qint64>::max();
    return static_cast<qint64>(milliseconds);
}

} // namespace nimbra
