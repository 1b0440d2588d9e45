#pragma once

#include "storage/ChatPersistenceStore.h"

#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace nimbra {

// Picks the latest messages plus older ones that share words or characters with the prompt.
class ConversationMemorySelector {
public:
    ConversationMemorySelector() = delete;

    // A sub-sequence of `messages` in their order, at most `maximumMessages` long.
    static QList<PersistedChatMessage> select(const QList<PersistedChatMessage> &messages,
                                              const QString &query, qsizetype maximumMessages,
                                              qsizetype recentMessages);

private:
    // Latin words of two or more ASCII letters/digits, and single non-ASCII letters, marks and
    // numbers; common function words and characters are left out.
    static QSet<QString> meaningfulFeatures(const QString &text);
    static qsizetype relevanceScore(const QString &text, const QSet<QString> &queryFeatures);
    // The question or answer partner of the message at `index`.
    static std::optional<qsizetype> conversationNeighbor(
            qsizetype index, const QList<PersistedChatMessage> &messages);

    static const QSet<char32_t> &ignoredScalars();
    static const QSet<QString> &ignoredLatinWords();
};

} // namespace nimbra
