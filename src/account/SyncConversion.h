#pragma once

#include "account/AccountRecords.h"
#include "storage/WorkspaceTypes.h"

#include <optional>

namespace nimbra {

// The mappings between the workspace's conversations and the synchronised records. Only ids,
// title, roles, texts, times and attachment names leave this computer: never files, paths, images
// or model context. Pure functions: no clock, no state.
struct SyncConversion {
    static constexpr qsizetype maximumAttachmentNames = 24; // per message, on the way out
    static constexpr qsizetype maximumMessages = 500; // per conversation, on the way out

    // SyncMessage.init(_:): the attachments' names, then `syncedAttachmentNames`, the first
    // 24 of the joined list, taken as they are (no trimming, no de-duplication).
    static SyncMessage syncMessage(const WorkspaceMessage &message);

    // SyncMessage.workspaceMessage: nothing when the role is not exactly "user" or
    // "assistant"; `syncedAttachmentNames` absent when the list is empty. No names are dropped
    // here: the workspace store cleans them.
    static std::optional<WorkspaceMessage> workspaceMessage(const SyncMessage &message);

    // SyncConversation.init(_:deleted:): the last 500 messages (none for a tombstone); the
    // conversation's own creation time is not sent.
    static SyncConversation syncConversation(const ConversationThread &thread,
                                             bool deleted = false);

    // SyncConversation.conversation: nothing for a tombstone. Messages with an unknown role
    // are left out; `createdAt` is the first kept message's time, else `updatedAt`. No limits.
    static std::optional<ConversationThread> conversation(const SyncConversation &record);

    // Milliseconds since 1970 of `updatedAt`, the fraction dropped toward zero, at least 1;
    // a date beyond the 64-bit range is clamped.
    static qint64 revision(Date updatedAt);
};

} // namespace nimbra
