#include "runtime/ConversationMemorySelector.h"

#include "platform/Text.h"

#include <QChar>

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nimbra {

namespace {

bool isAsciiLetterOrDigit(char32_t c)
{
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

// Only the function characters take effect; the others are never letters, marks or numbers.
constexpr std::u32string_view ignoredScalars
        = U" \n\t\r()[]{}，。！？；：、（）的了是在我你他她它和与吗呢啊哦请想说问答这那";

constexpr std::array<std::u16string_view, 30> ignoredLatinWords
        = {u"a",  u"an",  u"and",  u"are",  u"for",  u"from",  u"how",    u"i",    u"in",  u"is",
           u"it", u"me",  u"my",   u"of",   u"on",   u"or",    u"please", u"tell", u"the", u"this",
           u"to", u"was", u"were", u"what", u"when", u"where", u"who",    u"with", u"you", u"your"};

// Whether lower-casing changes the scalar. QChar's simple mapping leaves U+0130 alone, which
// QString's full mapping turns into two scalars.
bool changesWhenLowered(char32_t c)
{
    return QChar::toLower(c) != c || c == 0x0130;
}

char16_t asciiLower(char16_t u)
{
    return u >= u'A' && u <= u'Z' ? char16_t(u | 0x20) : u;
}

// Latin words compared without regard to ASCII case; the query's own are stored lower-cased.
struct FoldedHash {
    size_t operator()(std::u16string_view word) const noexcept
    {
        size_t hash = 14695981039346656037ull;
        for (const char16_t u : word)
            hash = (hash ^ asciiLower(u)) * 1099511628211ull;
        return hash;
    }
};

struct FoldedEqual {
    bool operator()(std::u16string_view a, std::u16string_view b) const noexcept
    {
        return a.size() == b.size()
                && std::equal(a.cbegin(), a.cend(), b.cbegin(), [](char16_t x, char16_t y) {
                       return asciiLower(x) == asciiLower(y);
                   });
    }
};

// What the walk needs to know of a unit of the basic plane: 0 nothing, `special` a surrogate or
// a letter that lower-casing changes, else the number of a query feature (from 1 on).
constexpr quint32 special = 0xFFFFFFFF;

const std::vector<quint32> &basicPlaneBase()
{
    static const std::vector<quint32> base = [] {
        std::vector<quint32> table(0x10000, 0);
        for (char32_t u = 0x80; u <= 0xFFFF; ++u) {
            if (QChar::isSurrogate(u) || changesWhenLowered(u))
                table[u] = special;
        }
        return table;
    }();
    return base;
}

// The features of the query, each with a number, and the count of those a text contains.
//
// A text is walked as it is, in one pass that looks every unit up in a table of the basic plane.
// Only a text holding a non-ASCII letter that lower-casing changes is lower-cased first, as the
// query was; ASCII letters are folded where words are compared.
class QueryFeatures {
public:
    explicit QueryFeatures(const QString &query)
        : m_text(query.toLower()), m_basicPlane(basicPlaneBase())
    {
        walkQuery(
                m_text,
                [this](std::u16string_view word) {
                    if (std::find(ignoredLatinWords.cbegin(), ignoredLatinWords.cend(), word)
                                == ignoredLatinWords.cend()
                        && m_words.try_emplace(word, m_count + 1).second)
                        ++m_count;
                },
                [this](char32_t c) {
                    if (!text::isLetterMarkOrNumber(c)
                        || ignoredScalars.find(c) != ignoredScalars.npos)
                        return;
                    if (c > 0xFFFF) {
                        if (m_otherPlanes.try_emplace(c, m_count + 1).second)
                            ++m_count;
                    } else if (m_basicPlane[c] == 0 || m_basicPlane[c] == special) {
                        m_basicPlane[c] = ++m_count;
                    }
                });
        m_seen.assign(m_count, 0);
    }

    qsizetype count() const { return m_count; }

    // How many of the query's features the text contains, each counted once.
    qsizetype score(const QString &text)
    {
        ++m_stamp;
        m_shared = 0;
        if (!walkCounting(text, false)) {
            ++m_stamp;
            m_shared = 0;
            walkCounting(text.toLower(), true);
        }
        return m_shared;
    }

private:
    void found(quint32 number)
    {
        if (m_seen[number - 1] != m_stamp) {
            m_seen[number - 1] = m_stamp;
            ++m_shared;
        }
    }

    // Counts the features of `text`. False, with the count unfinished, when the text must be
    // lower-cased first.
    bool walkCounting(QStringView text, bool lowered)
    {
        return walk(
                text,
                [&](std::u16string_view word) {
                    if (const auto it = m_words.find(word); it != m_words.cend())
                        found(it->second);
                },
                [&](quint32 number) { found(number); },
                [&](char32_t c) {
                    if (!lowered && changesWhenLowered(c))
                        return false;
                    if (const auto it = m_otherPlanes.find(c); it != m_otherPlanes.cend())
                        found(it->second);
                    return true;
                });
    }

    // Walks a text once. `onWord` gets every run of two or more ASCII letters and digits,
    // `onFeature` the number of every unit the table names as a feature, and `onSpecial` every
    // scalar beyond the basic plane and every unit the table marks special; when that answers
    // false the walk ends, and so does this with false. A lone surrogate only separates words.
    template<typename OnWord, typename OnFeature, typename OnSpecial>
    bool walk(QStringView text, OnWord &&onWord, OnFeature &&onFeature, OnSpecial &&onSpecial)
    {
        const char16_t *units = text.utf16();
        const quint32 *table = m_basicPlane.data();
        const qsizetype size = text.size();
        qsizetype wordStart = -1;
        const auto endWord = [&](qsizetype end) {
            if (end - wordStart >= 2)
                onWord(std::u16string_view(units + wordStart, size_t(end - wordStart)));
            wordStart = -1;
        };
        for (qsizetype i = 0; i < size; ++i) {
            const char16_t u = units[i];
            if (u < 0x80) {
                if (isAsciiLetterOrDigit(u)) {
                    if (wordStart < 0)
                        wordStart = i;
                } else if (wordStart >= 0) {
                    endWord(i);
                }
                continue;
            }
            if (wordStart >= 0)
                endWord(i);
            const quint32 entry = table[u];
            if (entry == 0)
                continue;
            if (entry != special) {
                onFeature(entry);
            } else if (QChar::isHighSurrogate(u) && i + 1 < size
                       && QChar::isLowSurrogate(units[i + 1])) {
                if (!onSpecial(QChar::surrogateToUcs4(u, units[++i])))
                    return false;
            } else if (!QChar::isSurrogate(u) && !onSpecial(u)) {
                return false;
            }
        }
        if (wordStart >= 0)
            endWord(size);
        return true;
    }

    // The query's own walk: every non-ASCII scalar, whatever the table holds.
    template<typename OnWord, typename OnScalar>
    static void walkQuery(QStringView text, OnWord &&onWord, OnScalar &&onScalar)
    {
        const char16_t *units = text.utf16();
        const qsizetype size = text.size();
        qsizetype wordStart = -1;
        const auto endWord = [&](qsizetype end) {
            if (wordStart >= 0 && end - wordStart >= 2)
                onWord(std::u16string_view(units + wordStart, size_t(end - wordStart)));
            wordStart = -1;
        };
        for (qsizetype i = 0; i < size; ++i) {
            char32_t c = units[i];
            if (c < 0x80 && isAsciiLetterOrDigit(c)) {
                if (wordStart < 0)
                    wordStart = i;
                continue;
            }
            endWord(i);
            if (c < 0x80)
                continue;
            if (QChar::isHighSurrogate(c) && i + 1 < size && QChar::isLowSurrogate(units[i + 1]))
                c = QChar::surrogateToUcs4(char16_t(c), units[++i]);
            onScalar(c);
        }
        endWord(size);
    }

    QString m_text; // the lower-cased query; the word keys point into it
    std::unordered_map<std::u16string_view, quint32, FoldedHash, FoldedEqual> m_words;
    std::unordered_map<char32_t, quint32> m_otherPlanes;
    std::vector<quint32> m_basicPlane; // see `special`
    quint32 m_count = 0; // features so far; the numbers run from 1
    std::vector<quint32> m_seen; // per feature, the last text that contained it
    quint32 m_stamp = 0;
    qsizetype m_shared = 0;
};

} // namespace

QList<PersistedChatMessage> ConversationMemorySelector::select(
        const QList<PersistedChatMessage> &messages, const QString &query,
        qsizetype maximumMessages, qsizetype recentMessages)
{
    if (maximumMessages <= 0 || messages.isEmpty())
        return {};
    const qsizetype recentCount
            = std::min({messages.size(), maximumMessages, std::max<qsizetype>(recentMessages, 0)});
    const qsizetype olderCount = messages.size() - recentCount;
    const QList<PersistedChatMessage> recent = messages.last(recentCount);
    const qsizetype room = maximumMessages - recentCount;
    if (room <= 0 || olderCount == 0)
        return recent;
    QueryFeatures features(query);
    if (features.count() == 0)
        return recent;

    std::vector<std::pair<qsizetype, qsizetype>> candidates; // (index, score)
    for (qsizetype i = 0; i < olderCount; ++i) {
        if (const qsizetype score = features.score(messages[i].text); score > 0)
            candidates.emplace_back(i, score);
    }
    // Highest score first; among equals the later message.
    std::sort(candidates.begin(), candidates.end(), [](const auto &a, const auto &b) {
        return a.second != b.second ? a.second > b.second : a.first > b.first;
    });

    std::set<qsizetype> chosen;
    for (const auto &candidate : candidates) {
        const qsizetype index = candidate.first;
        if (qsizetype(chosen.size()) >= room)
            break;
        chosen.insert(index);
        if (qsizetype(chosen.size()) < room) {
            if (const auto partner = conversationNeighbor(index, messages, olderCount))
                chosen.insert(*partner);
        }
    }

    QList<PersistedChatMessage> result;
    result.reserve(qsizetype(chosen.size()) + recent.size());
    for (const qsizetype index : chosen)
        result.append(messages[index]);
    result.append(recent);
    return result;
}

std::optional<qsizetype> ConversationMemorySelector::conversationNeighbor(
        qsizetype index, const QList<PersistedChatMessage> &messages, qsizetype count)
{
    using Role = PersistedChatMessage::Role;
    const Role role = messages[index].role;
    if (role == Role::user && index + 1 < count && messages[index + 1].role == Role::assistant)
        return index + 1;
    if (role == Role::assistant && index > 0 && messages[index - 1].role == Role::user)
        return index - 1;
    return std::nullopt;
}

} // namespace nimbra
