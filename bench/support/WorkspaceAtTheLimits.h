#pragma once

#include "platform/JsonWriter.h"
#include "storage/WorkspaceJson.h"
#include "storage/WorkspacePersistenceStore.h"

#include <QString>

namespace nimbra::bench {

inline QString cjkText(qsizetype scalars, int seed)
{
    QString text;
    text.reserve(scalars);
    for (qsizetype i = 0; i < scalars; ++i)
        text.append(QChar(char16_t(0x4e00 + (i * 7 + seed) % 20000)));
    return text;
}

// 50 conversations, 2000 messages of 4000 CJK scalars, and model context until the file is just
// under 64 MiB.
inline WorkspaceState workspaceAtTheLimits()
{
    WorkspaceState state;
    for (int c = 0; c < 50; ++c) {
        ConversationThread conversation;
        conversation.title = cjkText(80, c);
        for (int m = 0; m < 40; ++m) {
            WorkspaceMessage message;
            message.role = m % 2 ? WorkspaceMessage::Role::assistant : WorkspaceMessage::Role::user;
            message.text = cjkText(4000, c * 40 + m);
            conversation.messages.append(message);
        }
        state.conversations.append(conversation);
    }
    state.selectedConversationID = state.conversations.last().id;
    const qsizetype base = encodeJson(state).size();
    const qsizetype perMessage = (WorkspacePersistenceStore::maximumFileBytes - base) / 2000 - 64;
    // Search results and documents: mixed Latin and CJK text.
    const QString block = QStringLiteral(
            "【来源】https://example.com/article?id=42 联网搜索结果 snippet text. ");
    const qsizetype blockBytes = json::JsonWriter().value(block).bytes().size() - 2;
    for (auto &conversation : state.conversations) {
        for (auto &message : conversation.messages)
            message.modelContext = block.repeated(perMessage / blockBytes);
    }
    return state;
}

} // namespace nimbra::bench
