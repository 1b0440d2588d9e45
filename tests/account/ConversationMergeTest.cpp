/*
 * Checks how the merge combines conversations held locally with the records a hub sends, first in
 * a table of small cases, then on lists that reach its limits. Helpers build threads whose times
 * are offsets from one fixed instant, turn them into hub records through SyncConversion, and
 * reduce results to ids or text lines for comparison. The static merge takes both sides at once,
 * while a ConversationMerge object starts from the local list, receives pages through add and
 * gives its list through result. The last test holds these two ways against each other, so both
 * must follow the same rules.
 */
#include "AccountHarness.h"

#include "account/ConversationMerge.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace nimbra {
namespace {

using test::conversation;

// Whole seconds of this size are exact in a double, so now - (now - 30) is exactly 30 and rendered
// prints "30" without rounding noise.
constexpr double now = 7.5e8; // seconds since 2001, whole

WorkspaceMessage message(const QString &text, double createdAt, QUuid id = QUuid::createUuid())
{
    WorkspaceMessage item;
    item.id = id;
    item.text = text;
    item.createdAt = createdAt;
    return item;
}

QStringList texts(const ConversationThread &thread)
{
    QStringList result;
    for (const WorkspaceMessage &item : thread.messages)
        result.append(item.text);
    return result;
}

QList<QUuid> ids(const QList<ConversationThread> &threads)
{
    QList<QUuid> result;
    for (const ConversationThread &thread : threads)
        result.append(thread.id);
    return result;
}

// Returns a pointer into the given list, or null when no id matches, so the list must outlive the
// pointer and stay unchanged while it is used.
const ConversationThread *find(const QList<ConversationThread> &threads, const QUuid &id)
{
    for (const ConversationThread &thread : threads) {
        if (thread.id == id)
            return &thread;
    }
    return nullptr;
}

// A conversation of fixed id (from its name) and messages, `updated` seconds before `now`.
ConversationThread thread(char name, double updated, QList<WorkspaceMessage> messages = {})
{
    ConversationThread item;
    // The name 'a' gives aaaaaaaa-0000-0000-0000-000000000000. It must be a hex digit:
    // QUuid::fromString returns the null id for text it cannot parse, and two such threads would
    // then share one id.
    item.id = QUuid::fromString(
            u"%1%1%1%1%1%1%1%1-0000-0000-0000-000000000000"_s.arg(QChar::fromLatin1(name)));
    item.title = QString(QChar::fromLatin1(name));
    item.createdAt = now - 1000;
    item.updatedAt = now - updated;
    item.messages = std::move(messages);
    return item;
}

// The same conversation as the hub lists it, with another title and update time.
SyncConversation onHub(ConversationThread item, const QString &title, double updated)
{
    // The parameter is a copy, so the caller's thread keeps its title and time. The id carries
    // over, which is what makes the merge see one conversation.
    item.title = title;
    item.updatedAt = now - updated;
    return SyncConversion::syncConversation(item);
}

SyncConversation tombstone(const ConversationThread &item)
{
    return SyncConversion::syncConversation(item, true);
}

// "title: message texts" of each conversation, in the merged order.
QStringList rendered(const QList<ConversationThread> &merged)
{
    QStringList lines;
    for (const ConversationThread &item : merged)
        lines.append(item.title + u": "_s + texts(item).join(u',') + u" @"_s
                     + QString::number(now - item.updatedAt));
    return lines;
}

// The rules of the merge, one row each: what each side holds, what is pending deletion here, and
// the merged list as "title: messages @seconds before now", oldest first.
TEST(ConversationMerge, Rules)
{
    const QUuid shared = QUuid::fromString(u"11111111-2222-3333-4444-555555555555"_s);
    // The two ids differ in their first character, '0' against 'A'. The row that uses them has
    // late in the local list, so merely keeping list order would give late,early and fail.
    const QUuid early = QUuid::fromString(u"00000000-0000-0000-0000-00000000000A"_s);
    const QUuid late = QUuid::fromString(u"A0000000-0000-0000-0000-000000000000"_s);
    const ConversationThread a = thread('a', 30, {message(u"a1"_s, now - 40)});
    const ConversationThread b = thread('b', 20, {message(u"b1"_s, now - 30)});
    const ConversationThread c = thread('c', 10, {message(u"c1"_s, now - 20)});

    struct Case {
        const char *name;
        QList<ConversationThread> local;
        QList<SyncConversation> remote;
        // An id in this set drops the conversation just when the hub's records still contain it;
        // the two rows with a.id show both outcomes.
        QSet<QUuid> excluding;
        QStringList merged;
    };
    // In the row of the later update, local a was updated 30 seconds back and holds "here" from 50
    // back; the hub's copy was updated 5 back and holds "there" from 45 back. Messages unite in
    // time order, and title and time come from the later side: "renamed: here,there @5". With 5
    // back locally and 30 on the hub the title stays "a". A thread without messages prints two
    // spaces, as in "tie:  @5".
    const std::vector<Case> cases = {
            {"only here: kept", {a, b}, {}, {}, {u"a: a1 @30"_s, u"b: b1 @20"_s}},
            {"only on the hub: added, by time among the local ones",
             {a, c},
             {SyncConversion::syncConversation(b)},
             {},
             {u"a: a1 @30"_s, u"b: b1 @20"_s, u"c: c1 @10"_s}},
            {"a tombstone removes the local copy", {a, b}, {tombstone(a)}, {}, {u"b: b1 @20"_s}},
            {"a tombstone of a conversation unknown here changes nothing",
             {a},
             {tombstone(b)},
             {},
             {u"a: a1 @30"_s}},
            {"pending deletion the hub still lists: dropped",
             {a, b},
             {SyncConversion::syncConversation(a)},
             {a.id},
             {u"b: b1 @20"_s}},
            {"pending deletion the hub no longer lists: the local copy stays",
             {a, b},
             {},
             {a.id},
             {u"a: a1 @30"_s, u"b: b1 @20"_s}},
            {"both sides: messages united, the later update's title and time",
             {thread('a', 30, {message(u"here"_s, now - 50)})},
             {onHub(thread('a', 30, {message(u"there"_s, now - 45)}), u"renamed"_s, 5)},
             {},
             {u"renamed: here,there @5"_s}},
            {"both sides: the local title when the local update is later",
             {thread('a', 5, {message(u"here"_s, now - 50)})},
             {onHub(thread('a', 30), u"older"_s, 30)},
             {},
             {u"a: here @5"_s}},
            {"both sides: the hub's title on a tie",
             {thread('a', 5)},
             {onHub(thread('a', 5), u"tie"_s, 5)},
             {},
             {u"tie:  @5"_s}},
            {"the same message on both sides: the local copy wins",
             {thread('a', 30, {message(u"local text"_s, now - 50, shared)})},
             {onHub(thread('a', 30, {message(u"hub text"_s, now - 40, shared)}), u"a"_s, 1)},
             {},
             {u"a: local text @1"_s}},
            {"messages of one time: by the id's text",
             {thread('a', 30, {message(u"late"_s, now - 50, late)})},
             {onHub(thread('a', 30, {message(u"early"_s, now - 50, early)}), u"a"_s, 30)},
             {},
             {u"a: early,late @30"_s}},
            {"equal times: local list order, then the hub's",
             {thread('b', 10), thread('a', 10)},
             {SyncConversion::syncConversation(thread('c', 10))},
             {},
             {u"b:  @10"_s, u"a:  @10"_s, u"c:  @10"_s}},
            {"a record listed twice: merged into what the first left",
             {thread('a', 30, {message(u"here"_s, now - 50)})},
             {onHub(thread('a', 30, {message(u"one"_s, now - 45)}), u"first"_s, 20),
              onHub(thread('a', 30, {message(u"two"_s, now - 44)}), u"second"_s, 10)},
             {},
             {u"second: here,one,two @10"_s}},
            {"a tombstone after a record: removed",
             {},
             {SyncConversion::syncConversation(b), tombstone(b)},
             {},
             {}},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(rendered(ConversationMerge::merge(item.local, item.remote, item.excluding)),
                  item.merged);
    }
}

TEST(ConversationMerge, ListsAndConversations)
{
    const ConversationThread onlyHere = conversation(u"here"_s, 1, now - 50);
    ConversationThread both = conversation(u"both"_s, 0, now - 40);
    const QUuid shared = QUuid::createUuid();
    both.messages = {message(u"local copy"_s, now - 45, shared)};
    const ConversationThread pending = conversation(u"pending"_s, 1, now - 30);
    const ConversationThread tombstoned = conversation(u"tombstoned"_s, 1, now - 20);

    ConversationThread remoteBoth = both;
    remoteBoth.title = u"remote title"_s;
    remoteBoth.updatedAt = now - 10;
    // The shared id has a different text on each side and must appear once, as "local copy". The
    // message one second later is the hub's alone and must follow it.
    remoteBoth.messages
            = {message(u"remote copy"_s, now - 45, shared), message(u"from the phone"_s, now - 44)};
    const ConversationThread onlyThere = conversation(u"there"_s, 1, now - 60);
    QList<SyncConversation> remote = {
            SyncConversion::syncConversation(remoteBoth),
            SyncConversion::syncConversation(pending),
            SyncConversion::syncConversation(tombstoned, true),
            SyncConversion::syncConversation(onlyThere),
    };
    const auto merged
            = ConversationMerge::merge({onlyHere, both, pending, tombstoned}, remote, {pending.id});
    // The pending and tombstoned conversations drop out. The rest sort as there at 60 seconds
    // back, here at 50, and both at 10, which is the hub's time and not the local 40.
    EXPECT_EQ(ids(merged), QList<QUuid>({onlyThere.id, onlyHere.id, both.id})) << "by updatedAt";
    const ConversationThread *mergedBoth = find(merged, both.id);
    ASSERT_TRUE(mergedBoth);
    EXPECT_EQ(texts(*mergedBoth), QStringList({u"local copy"_s, u"from the phone"_s}));
    EXPECT_EQ(mergedBoth->title, u"remote title");
    EXPECT_EQ(mergedBoth->updatedAt, now - 10);
    EXPECT_EQ(mergedBoth->createdAt, both.createdAt);

    // The title of the later update; the remote one on a tie.
    struct Title {
        double localUpdated, remoteUpdated;
        const char16_t *expected;
    };
    for (const Title &item : {Title{now, now - 1, u"local"}, Title{now, now, u"remote"},
                              Title{now - 1, now, u"remote"}}) {
        ConversationThread local = conversation(u"local"_s, 0, item.localUpdated);
        ConversationThread other = local;
        other.title = u"remote"_s;
        other.updatedAt = item.remoteUpdated;
        EXPECT_EQ(ConversationMerge::mergeConversation(local, other).title, item.expected);
    }

    // Equal times order by the id's text; the latest 2000 messages stay.
    ConversationThread many = conversation(u"many"_s, 0, now);
    const QUuid late = QUuid::fromString(u"A0000000-0000-0000-0000-000000000000"_s);
    const QUuid early = QUuid::fromString(u"00000000-0000-0000-0000-00000000000A"_s);
    // These 2498 messages end at now - 2503, before the two at now. The total is 2500, so the cut
    // to 2000 drops the first 500, "500" becomes the first one left, and the tied pair takes
    // places 1998 and 1999.
    for (int i = 0; i < 2498; ++i)
        many.messages.append(message(QString::number(i), now - 5000 + i));
    ConversationThread tied = many;
    tied.messages = {message(u"late"_s, now, late), message(u"early"_s, now, early)};
    const ConversationThread big = ConversationMerge::mergeConversation(many, tied);
    ASSERT_EQ(big.messages.size(), 2000);
    EXPECT_EQ(big.messages.first().text, u"500");
    EXPECT_EQ(texts(big).mid(1998), QStringList({u"early"_s, u"late"_s}));

    // Sixty conversations: the fifty latest, oldest first.
    QList<ConversationThread> sixty;
    // 7 and 60 share no factor, so the offsets take each value from 0 to 59 once, out of order: 0,
    // 7, 14 and so on. Offsets 0 to 9 are cut, which leaves 10 as the oldest.
    for (int i = 0; i < 60; ++i)
        sixty.append(conversation(QString::number(i), 0, now - 100 + (i * 7) % 60));
    const auto fifty = ConversationMerge::merge(sixty, {}, {});
    ASSERT_EQ(fifty.size(), 50);
    EXPECT_TRUE(std::is_sorted(fifty.begin(), fifty.end(), [](const auto &a, const auto &b) {
        return a.updatedAt < b.updatedAt;
    }));
    EXPECT_EQ(fifty.first().updatedAt, now - 100 + 10);
}

// A run folds the download in page by page and holds no more of the hub's own conversations than
// its limits allow; with room enough for the result, the outcome is the merge of everything.
TEST(ConversationMerge, ARunHoldsABoundedPartOfTheDownload)
{
    const QList<ConversationThread> local
            = {conversation(u"here"_s, 1, now - 3000), conversation(u"also here"_s, 1, now - 1)};
    // Ten pages of 200 conversations of the hub alone, in an order unrelated to their times;
    // some come back later changed, some as tombstones.
    QList<QList<SyncConversation>> pages;
    QList<SyncConversation> all;
    QList<ConversationThread> sent;
    for (int page = 0; page < 10; ++page) {
        QList<SyncConversation> records;
        for (int i = 0; i < 200; ++i) {
            const int n = page * 200 + i;
            SyncConversation record;
            // Below 2000 there are 20 tombstones, at multiples of 97, and 22 changed records, at
            // multiples of 89. The index n / 2 or n / 3 stays within sent, since few earlier n
            // failed to add to it: at n = 97 it holds 96 threads and index 48 is read. At n = 0 it
            // is still empty.
            if (n % 97 == 0 && n > 0) {
                record = SyncConversion::syncConversation(sent.at(n / 2), true);
            } else if (n % 89 == 0 && n > 0) {
                ConversationThread changed = sent.at(n / 3);
                changed.title += u" changed"_s;
                // The times run from now - 99.11 at n = 89 to now - 80.42 at n = 1958. Unchanged
                // hub conversations reach now - 101 at the latest, so the changed ones rank above
                // them.
                changed.updatedAt = now - 100 + n * 0.01; // equal times have no defined order
                record = SyncConversion::syncConversation(changed);
            } else {
                // The factor scatters the times: n = 1 lands 319 seconds into the range and n = 2
                // at 638. Later pages can bring newer conversations, so keeping whatever came
                // first would not give the right result.
                const ConversationThread thread
                        = conversation(u"hub %1"_s.arg(n), 2, now - 2000 + (n * 7919) % 1900);
                sent.append(thread);
                record = SyncConversion::syncConversation(thread);
            }
            records.append(record);
            all.append(record);
        }
        pages.append(records);
    }

    // The limit counts the hub's own conversations, not the two local ones. The result takes 50,
    // so 120 leaves 70 spare places against the 20 tombstones that may remove held ones.
    ConversationMerge bounded(local, {.remoteConversations = 120});
    for (const auto &page : pages) {
        bounded.add(page);
        EXPECT_LE(bounded.heldRemoteConversations(), 120);
    }
    const auto exact = ConversationMerge::merge(local, all, {});
    ASSERT_EQ(exact.size(), 50);
    EXPECT_EQ(bounded.result({}), exact);

    // The text held counts too: the newest that fit stay.
    ConversationMerge byText({}, {.remoteCharacters = 20000});
    QList<SyncConversation> long_;
    for (int i = 0; i < 100; ++i) {
        ConversationThread thread = conversation(u"long %1"_s.arg(i), 0, now - 100 + i);
        thread.messages = {message(QString(990, u'字'), now - 100 + i)};
        long_.append(SyncConversion::syncConversation(thread));
    }
    byText.add(long_);
    EXPECT_LE(byText.heldRemoteCharacters(), 20000);
    const auto newest = byText.result({});
    ASSERT_FALSE(newest.isEmpty());
    EXPECT_EQ(newest.last().title, u"long 99");
    EXPECT_EQ(newest.size(), byText.heldRemoteConversations());
    EXPECT_GE(newest.size(), 19);

    // A conversation of the hub alone keeps its latest 2000 messages, as a merged one does.
    const ConversationThread many = conversation(u"many"_s, 2500, now);
    SyncConversation manyRecord = SyncConversion::syncConversation(many);
    // Refilled message by message so that the record carries all 2500, whatever number
    // syncConversation puts in. The cut to 2000 then makes index 500 the first one kept.
    manyRecord.messages.clear();
    for (const WorkspaceMessage &item : many.messages)
        manyRecord.messages.append(SyncConversion::syncMessage(item));
    ConversationMerge single({});
    single.add({manyRecord});
    const auto kept = single.result({});
    ASSERT_EQ(kept.size(), 1);
    ASSERT_EQ(kept.first().messages.size(), 2000);
    EXPECT_EQ(kept.first().messages.first().text, many.messages.at(500).text);
}

} // namespace
} // namespace nimbra
