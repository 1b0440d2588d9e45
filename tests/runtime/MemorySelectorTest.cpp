/*
 * Checks ConversationMemorySelector::select through tables of cases: each row gives a message
 * list, a query, two limits and the indices of the messages that must come back. The tests build
 * their rows from two small message helpers and hand them to one shared checker. It turns the
 * indices into messages and compares whole lists, so the order of the result counts as much as the
 * choice. Many rows end with a "latest" message that fills a recent tail of one, which leaves the
 * earlier messages to be picked by their match with the query.
 */
#include "runtime/ConversationMemorySelector.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <vector>

namespace nimbra {
namespace {

using Role = PersistedChatMessage::Role;

PersistedChatMessage u(const char *text)
{
    return {Role::user, QString::fromUtf8(text)};
}

PersistedChatMessage a(const char *text)
{
    return {Role::assistant, QString::fromUtf8(text)};
}

struct Case {
    const char *name;
    QList<PersistedChatMessage> messages;
    const char *query;
    // Limit on the whole result, tail included: with a maximum of 2 and a recent of 1, one place
    // is left for an older message.
    qsizetype maximum;
    // Length of the tail taken from the end whether it matches or not. It is cut to the maximum,
    // and a negative value leaves no tail.
    qsizetype recent;
    QList<qsizetype> expected; // indices into `messages`
};

void expectSelection(const std::vector<Case> &cases)
{
    for (const auto &c : cases) {
        QList<PersistedChatMessage> expected;
        for (const qsizetype index : c.expected)
            expected.append(c.messages[index]);
        const auto selected = ConversationMemorySelector::select(
                c.messages, QString::fromUtf8(c.query), c.maximum, c.recent);
        // EXPECT rather than ASSERT, so a failing row is named and the rows after it still run.
        EXPECT_EQ(selected, expected) << c.name;
    }
}

TEST(ConversationMemorySelector, KeepsTheRecentTailWithinTheLimits)
{
    const QList<PersistedChatMessage> chat
            = {u("swift code"), a("other"), u("nothing"), a("zzz"), u("latest")};
    // The short list comes back whole because a tail of 8 covers its five messages. With a recent
    // of -1, both places go to the match at 0 and the answer after it. In the last row two places
    // stay empty: older messages that do not match are not used as padding.
    expectSelection({
            {"no room at all", chat, "swift", 0, 2, {}},
            {"empty list", {}, "swift", 12, 8, {}},
            {"short list returned whole", chat, "swift", 12, 8, {0, 1, 2, 3, 4}},
            {"recent cut to the maximum", chat, "swift", 2, 8, {3, 4}},
            {"negative recent gives all room to older messages", chat, "swift", 2, -1, {0, 1}},
            {"no match keeps only the tail", chat, "kotlin", 4, 2, {3, 4}},
    });
}

TEST(ConversationMemorySelector, MatchesWordsAndSingleCharacters)
{
    // Index 1 fills the tail and leaves one place, so an expected {0, 1} means that the text
    // matched and {1} that it did not.
    const auto older = [](const char *text) {
        return QList<PersistedChatMessage>{u(text), u("latest")};
    };
    // The two pet sentences share only 我 and 的, which must not count, while the two programming
    // texts share 编 and 程, which do.
    expectSelection({
            {"case-insensitive word", older("Swift code"), "SWIFT?", 2, 1, {0, 1}},
            {"ignored words only", older("what is this"), "What is this?", 2, 1, {1}},
            {"ignored characters only", older("请问这是什么"), "请问这是", 2, 1, {1}},
            {"function character does not match", older("我的狗"), "我的猫", 2, 1, {1}},
            {"CJK character matches alone", older("编程入门"), "如何学习编程", 2, 1, {0, 1}},
            {"word glued to CJK text", older("Abc编程"), "abc", 2, 1, {0, 1}},
            {"non-ASCII punctuation separates", older("rust—go"), "go", 2, 1, {0, 1}},
            {"one-letter words are dropped", older("x y z"), "x y z", 2, 1, {1}},
            {"symbols are no features", older("🙂🙂"), "🙂", 2, 1, {1}},
            // The hyphen separates and a single digit is too short: only "gpt" remains.
            {"GPT-4", {u("model 4"), u("gpt"), u("latest")}, "GPT-4", 3, 1, {1, 2}},
    });
}

TEST(ConversationMemorySelector, RanksByScoreThenByRecency)
{
    // In the last row the list is shorter than the maximum but not covered by the tail, so it is
    // not returned whole. "alpha gamma" brings index 5 and "alpha" brings index 1, while 2 and 3
    // match nothing and stay out although there is room.
    expectSelection({
            {"equal scores prefer the later message",
             {u("rust one"), u("rust two"), u("latest")},
             "rust",
             2,
             1,
             {1, 2}},
            {"higher score beats recency",
             {u("rust go"), u("rust"), u("latest")},
             "rust go",
             2,
             1,
             {0, 2}},
            {"result keeps the input order",
             {u("alpha"), a("ok"), u("x"), a("y"), u("alpha gamma"), a("sure"), u("latest")},
             "alpha gamma",
             12,
             1,
             {0, 1, 4, 5, 6}},
    });
}

TEST(ConversationMemorySelector, CountsEachFeatureOnceWhateverItsForm)
{
    const auto older = [](const PersistedChatMessage &message) {
        return QList<PersistedChatMessage>{message, u("latest")};
    };
    // Built from a QChar because valid UTF-8 cannot hold half of a surrogate pair, so the text
    // helpers could not make it.
    const PersistedChatMessage loneSurrogate{
            Role::user, QStringLiteral("rust") + QChar(0xD800) + QStringLiteral("go")};
    expectSelection({
            // A repeated feature scores once: the earlier message with more features wins.
            {"repeated character", {u("编程"), u("编编编编"), u("latest")}, "编程", 2, 1, {0, 2}},
            {"repeated word",
             {u("rust go"), u("rust rust rust"), u("latest")},
             "rust go",
             2,
             1,
             {0, 2}},
            {"digits make a word", older(u("version 42")), "42", 2, 1, {0, 1}},
            {"supplementary-plane character", older(u("𠀀𠀁")), "𠀁", 2, 1, {0, 1}},
            {"upper-case non-ASCII letter", older(u("ÄRGER")), "ärger", 2, 1, {0, 1}},
            // U+212A KELVIN SIGN lower-cases to an ASCII k and so joins the Latin word.
            {"sign lower-cased into a word", older(u("\u212Aotlin")), "kotlin", 2, 1, {0, 1}},
            // U+0130 lower-cases to i and U+0307, a mark that counts as a feature.
            {"letter lower-cased into two", older(u("\u0130")), "i\u0307", 2, 1, {0, 1}},
            {"supplementary upper-case letter", older(u("\U00010400")), "\U00010428", 2, 1, {0, 1}},
            {"lone surrogate separates words", older(loneSurrogate), "go", 2, 1, {0, 1}},
    });
}

TEST(ConversationMemorySelector, BringsTheQuestionOrAnswerPartner)
{
    const QList<PersistedChatMessage> qa
            = {u("kotlin coroutines?"), a("use launch"), u("other"), a("answer"), u("latest")};
    // In the last row three places are free after the tail. "alpha beta" scores highest and takes
    // two of them with its answer, and "alpha" takes the third, so its own answer at 1 is left
    // out.
    expectSelection({
            {"question brings its answer", qa, "kotlin", 5, 1, {0, 1, 4}},
            {"one place left: the match comes alone", qa, "kotlin", 2, 1, {0, 4}},
            {"answer brings its question",
             {u("question"), a("kotlin answer"), u("latest")},
             "kotlin",
             12,
             1,
             {0, 1, 2}},
            {"answer after an answer comes alone",
             {u("q"), a("first"), a("kotlin answer"), u("latest")},
             "kotlin",
             12,
             1,
             {2, 3}},
            {"question at the end of the older part has no partner",
             {u("x"), a("y"), u("kotlin?"), a("answer")},
             "kotlin",
             12,
             1,
             {2, 3}},
            {"empty message comes only as a partner",
             {u(""), a("kotlin"), u(""), u("latest")},
             "kotlin",
             12,
             1,
             {0, 1, 3}},
            {"partners stop at the room",
             {u("alpha"), a("ok"), u("alpha beta"), a("sure"), u("latest")},
             "alpha beta",
             4,
             1,
             {0, 2, 3, 4}},
    });
}

TEST(ConversationMemorySelector, HonoursTheControllerLimits)
{
    QList<PersistedChatMessage> chat;
    for (int i = 0; i < 10; ++i)
        chat << u("topic question") << a("topic answer");
    const auto range = [](qsizetype from) {
        QList<qsizetype> indices;
        for (qsizetype i = from; i < 20; ++i)
            indices.append(i);
        return indices;
    };
    // All twenty messages match, so recency decides. With 12 and 8, the tail is 12 to 19 and the
    // four free places go to 8 to 11. With 10 and 6, the tail is 14 to 19 and the free places go
    // to 10 to 13.
    expectSelection({
            {"12 and 8", chat, "topic", 12, 8, range(8)},
            {"10 and 6 with a memory basket", chat, "topic", 10, 6, range(10)},
    });
}

} // namespace
} // namespace nimbra
