#pragma once

#include "storage/ChatPersistenceStore.h"

#include <QList>
#include <QString>

#include <optional>

namespace nimbra {

// Picks the latest messages plus older ones that share words or characters with the prompt.
//
// Features are Latin words of two or more ASCII letters/digits, and single non-ASCII letters,
// marks and numbers; common function words and characters are left out. A message scores the
// number of distinct query features it contains. The selector runs for every send over up to
// 2000 messages of 4000 scalars, so a message is scored against the query's own features in one
// pass, without building a feature set (or any string) per message.
class ConversationMemorySelector {
public:
    ConversationMemorySelector() = delete;

    // A sub-sequence of `messages` in their order, at most `maximumMessages` long.
    static QList<PersistedChatMessage> select(const QList<PersistedChatMessage> &messages,
                                              const QString &query, qsizetype maximumMessages,
                                              qsizetype recentMessages);

private:
    // The question or answer partner of the message at `index`, among the first `count`.
    static std::optional<qsizetype> conversationNeighbor(
            qsizetype index, const QList<PersistedChatMessage> &messages, qsizetype count);
};

} // namespace nimbra
