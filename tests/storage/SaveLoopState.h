#pragma once

#include "storage/WorkspaceTypes.h"

namespace nimbra::test {

// State number n of the save-loop child: its memory basket names n, and its one conversation grows
// with n (and starts over every 300 states) so that writes differ in size.
inline WorkspaceState saveLoopState(qint64 n)
{
    ConversationThread conversation{
            .title = QStringLiteral("loop"), .createdAt = 0, .updatedAt = 0};
    const int count = int(n % 300) + 1;
    const QString filler(int(n % 7 + 1) * 40, u'x');
    for (int i = 0; i < count; ++i) {
        conversation.messages.append(WorkspaceMessage{
                .role
                = i % 2 == 0 ? WorkspaceMessage::Role::user : WorkspaceMessage::Role::assistant,
                .text = QStringLiteral("n%1 m%2 ").arg(n).arg(i) + filler,
                .createdAt = double(i),
        });
    }
    return WorkspaceState{
            .version = 1,
            .conversations = {conversation},
            .selectedConversationID = conversation.id,
            .memoryEnabled = true,
            .customMemory = QStringLiteral("state %1").arg(n),
    };
}

} // namespace nimbra::test
