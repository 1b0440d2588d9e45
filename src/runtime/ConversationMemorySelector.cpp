#include "runtime/ConversationMemorySelector.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

namespace nimbra {

namespace {

bool isAsciiLetterOrDigit(char32_t c)
{
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

bool isLetterMarkOrNumber(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other: return true;
    default: return false;
    }
}

} // namespace

QList<PersistedChatMessage> ConversationMemorySelector::select(
        const QList<PersistedChatMessage> &messages, const QString &query,
        qsizetype maximumMessages, qsizetype recentMessages)
{
    if (maximumMessages <= 0 || messages.isEmpty())
        return {};
    const qsizetype recentCount
            = std::min({messages.size(), maximumMessages, std::max<qsizetype>(recentMessages, 0)});
    const QList<PersistedChatMessage> older = messages.first(messages.size() - recentCount);
    const QList<PersistedChatMessage> recent = messages.last(recentCount);
    const qsizetype room = maximumMessages - recentCount;
    if (room <= 0 || older.isEmpty())
        return recent;
    const QSet<QString> queryFeatures = meaningfulFeatures(query);
    if (queryFeatures.isEmpty())
        return recent;

    QList<std::pair<qsizetype, qsizetype>> candidates; // (index, score)
    for (qsizetype i = 0; i < older.size(); ++i) {
        if (const qsizetype score = relevanceScore(older[i].text, queryFeatures); score > 0)
            candidates.append({i, score});
    }
    // Highest score first; among equals the later message.
    std::sort(candidates.begin(), candidates.end(), [](const auto &a, const auto &b) {
        return a.second != b.second ? a.second > b.second : a.first > b.first;
    });

    std::set<qsizetype> chosen;
    for (const auto &candidate : std::as_const(candidates)) {
        const qsizetype index = candidate.first;
        if (qsizetype(chosen.size()) >= room)
            break;
        chosen.insert(index);
        if (qsizetype(chosen.size()) < room) {
            if (const std::optional<qsizetype> partner = conversationNeighbor(index, older))
                chosen.insert(*partner);
        }
    }

    QList<PersistedChatMessage> result;
    result.reserve(qsizetype(chosen.size()) + recent.size());
    for (const qsizetype index : chosen)
        result.append(older[index]);
    result.append(recent);
    return result;
}

QSet<QString> ConversationMemorySelector::meaningfulFeatures(const QString &text)
{
    QSet<QString> features;
    QString word;
    const auto flushLatinWord = [&] {
        if (word.size() >= 2 && !ignoredLatinWords().contains(word))
            features.insert(word);
        word.clear();
    };
    // A lone surrogate becomes U+FFFD, a symbol, and only separates words.
    const QList<uint> scalars = text.toLower().toUcs4();
    for (const uint scalar : scalars) {
        const char32_t c = scalar;
        if (isAsciiLetterOrDigit(c)) {
            word.append(QChar(c));
            continue;
        }
        flushLatinWord();
        if (c > 0x7F && isLetterMarkOrNumber(c) && !ignoredScalars().contains(c))
            features.insert(QString::fromUcs4(&c, 1));
    }
    flushLatinWord();
    return features;
}

qsizetype ConversationMemorySelector::relevanceScore(const QString &text,
                                                     const QSet<QString> &queryFeatures)
{
    qsizetype shared = 0;
    for (const QString &feature : meaningfulFeatures(text)) {
        if (queryFeatures.contains(feature))
            ++shared;
    }
    return shared;
}

std::optional<qsizetype> ConversationMemorySelector::conversationNeighbor(
        qsizetype index, const QList<PersistedChatMessage> &messages)
{
    using Role = PersistedChatMessage::Role;
    const Role role = messages[index].role;
    if (role == Role::user && index + 1 < messages.size()
        && messages[index + 1].role == Role::assistant)
        return index + 1;
    if (role == Role::assistant && index > 0 && messages[index - 1].role == Role::user)
        return index - 1;
    return std::nullopt;
}

const QSet<char32_t> &ConversationMemorySelector::ignoredScalars()
{
    // Only the function characters take effect; the others never reach the lookup.
    static const QSet<char32_t> scalars = [] {
        QSet<char32_t> set{U' ', U'\n', U'\t', U'\r', U'(', U')', U'[', U']', U'{', U'}'};
        for (const char32_t c :
             std::u32string_view(U"，。！？；：、（）的了是在我你他她它和与吗呢啊哦请想说问答这那"))
            set.insert(c);
        return set;
    }();
    return scalars;
}

const QSet<QString> &ConversationMemorySelector::ignoredLatinWords()
{
    static const QSet<QString> words = [] {
        QSet<QString> set;
        for (const char *word :
             {"a",  "an",  "and",  "are",  "for",  "from",  "how",    "i",    "in",  "is",
              "it", "me",  "my",   "of",   "on",   "or",    "please", "tell", "the", "this",
              "to", "was", "were", "what", "when", "where", "who",    "with", "you", "your"})
            set.insert(QLatin1String(word));
        return set;
    }();
    return words;
}

} // namespace nimbra
