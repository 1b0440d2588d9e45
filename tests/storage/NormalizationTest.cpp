/*
 * Builds workspace states by hand, passes them through Store::normalized and compares the outcome
 * with an expected state, one rule per test. The table-driven tests walk a list of named cases,
 * and SCOPED_TRACE puts the case name into any failure message. stateWith supplies a state whose
 * selection is already valid, so that a difference points to the rule under test. wide builds text
 * whose scalar count is half its QString size, which exposes a limit counted in the wrong unit.
 */
#include "StoreTestSupport.h"
#include "storage/WorkspacePersistenceStore.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <set>

namespace nimbra {
namespace {

using Role = WorkspaceMessage::Role;
using Store = WorkspacePersistenceStore;

// `count` copies of a character outside the Basic Multilingual Plane: one scalar, two UTF-16 units.
QString wide(qsizetype count)
{
    QString text;
    text.reserve(count * 2);
    for (qsizetype i = 0; i < count; ++i)
        text += QStringLiteral("😀");
    return text;
}

// Selects the first conversation so that normalizing has no reason to change the selection; the
// test about selection overwrites it. An empty list keeps the default selection, because first()
// needs at least one element.
WorkspaceState stateWith(QList<ConversationThread> conversations)
{
    WorkspaceState state{.version = 1, .conversations = std::move(conversations)};
    if (!state.conversations.isEmpty())
        state.selectedConversationID = state.conversations.first().id;
    return state;
}

TEST(NormalizationTest, EmptyListBecomesOneNewSelectedConversation)
{
    // The creation time of the new conversation cannot be known exactly, so two clock readings
    // bracket the call and the time must lie between them, ends included.
    const Date before = codec::now();
    const WorkspaceState result = Store::normalized(WorkspaceState{.version = 1});
    const Date after = codec::now();
    ASSERT_EQ(result.conversations.size(), 1);
    const ConversationThread &created = result.conversations[0];
    EXPECT_FALSE(created.id.isNull());
    EXPECT_EQ(created.title, QStringLiteral("新对话"));
    EXPECT_TRUE(created.messages.isEmpty());
    EXPECT_GE(created.createdAt, before);
    EXPECT_LE(created.createdAt, after);
    EXPECT_EQ(created.updatedAt, created.createdAt);
    EXPECT_EQ(result.selectedConversationID, created.id);
}

TEST(NormalizationTest, KeepsTheLastFiftyConversationsAndRepairsTheSelection)
{
    QList<ConversationThread> conversations;
    for (int i = 0; i < 60; ++i)
        conversations.append(test::conversation(QStringLiteral("c%1").arg(i)));
    struct Case {
        const char *name;
        QUuid selection;
        QUuid expected;
    };
    // Sixty conversations are ten over the limit, so indices 0 to 9 go and 10 to 59 stay. Index 30
    // survives and remains selected. Index 3 is dropped, a fresh id matches nothing and a null id
    // selects nothing, so these three fall back to index 59, the last conversation, not to the
    // first one kept.
    const QList<Case> cases = {
            {"kept conversation", conversations[30].id, conversations[30].id},
            {"dropped from the front", conversations[3].id, conversations[59].id},
            {"unknown", QUuid::createUuid(), conversations[59].id},
            {"none", QUuid(), conversations[59].id},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WorkspaceState state = stateWith(conversations);
        state.selectedConversationID = c.selection;
        const WorkspaceState result = Store::normalized(state);
        EXPECT_EQ(result.conversations, conversations.sliced(10));
        EXPECT_EQ(result.selectedConversationID, c.expected);
    }
}

// The message budget goes to the end of the list first; each conversation's window of recent
// messages is fixed before blank messages are dropped from it.
TEST(NormalizationTest, MessageBudgetIsSpentFromTheEndOfTheList)
{
    struct Case {
        const char *name;
        QList<int> counts;
        QList<std::set<int>> blanks; // indices of blank messages per conversation
        QList<int> keptFrom; // first index of each conversation's window
    };
    // With a budget of 2000, the third case gives 1990 to the last conversation and leaves 10. The
    // middle window is then indices 5 to 14, and its three blanks leave 7 messages. Those 7 are
    // what is charged, so 3 remain and the first conversation keeps 17 to 19. In the fourth case,
    // five blanks in a window of 2000 likewise free 5 places for the older conversation.
    const QList<Case> cases = {
            {"older conversation loses its oldest", {1500, 1000}, {{}, {}}, {500, 0}},
            {"last conversation takes the whole budget", {7, 9, 2000}, {{}, {}, {}}, {7, 9, 0}},
            {"blanks inside a window of ten", {20, 15, 1990}, {{}, {6, 9, 14}, {}}, {17, 5, 0}},
            {"blanks inside the last window", {10, 2005}, {{}, {5, 100, 1000, 2003, 2004}}, {5, 5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QList<ConversationThread> conversations;
        for (int k = 0; k < c.counts.size(); ++k) {
            auto messages = test::numberedMessages(QStringLiteral("c%1m").arg(k), 0, c.counts[k]);
            for (int blank : c.blanks[k])
                messages[blank].text = QStringLiteral(" \n ");
            conversations.append(test::conversation(QStringLiteral("t"), messages));
        }
        const WorkspaceState result = Store::normalized(stateWith(conversations));
        // A conversation left without messages still stays in the list, as the first two do in the
        // second case.
        ASSERT_EQ(result.conversations.size(), c.counts.size());
        qsizetype total = 0;
        for (int k = 0; k < c.counts.size(); ++k) {
            SCOPED_TRACE(k);
            QList<WorkspaceMessage> expected;
            for (int i = c.keptFrom[k]; i < c.counts[k]; ++i) {
                if (!c.blanks[k].contains(i))
                    expected.append(conversations[k].messages[i]);
            }
            EXPECT_EQ(result.conversations[k].id, conversations[k].id);
            EXPECT_EQ(result.conversations[k].messages, expected);
            total += expected.size();
        }
        // The total is summed from the expected messages, so this checks that the table itself
        // respects the limit.
        EXPECT_LE(total, Store::maximumMessages);
    }
}

TEST(NormalizationTest, MessageTextsAreTrimmedThenCutToFourThousandScalars)
{
    const QString a3999(3999, u'a');
    struct Case {
        const char *name;
        QString text;
        std::optional<QString> expected; // absent: the message is dropped
    };
    // Trimming comes before the cut and is not repeated after it. A space, 4000 letters and a
    // newline keep all 4000 letters, whereas cutting first would lose one. 3999 letters plus " b"
    // make 4001 scalars, so the b goes and the space stays at the end. Scalars are counted, not
    // visible characters: an e and its combining accent are scalars 4000 and 4001, so the accent
    // is lost.
    const QList<Case> cases = {
            {"surrounding white space", QStringLiteral("  hi\n"), QStringLiteral("hi")},
            {"Unicode separators", QStringLiteral("\u3000\u00a0x y\u0085\u2029"),
             QStringLiteral("x y")},
            {"only white space", QStringLiteral(" \t\r\n\u3000"), std::nullopt},
            {"empty", QString(), std::nullopt},
            {"exactly 4000 scalars", wide(4000), wide(4000)},
            {"4001 scalars", wide(4001), wide(4000)},
            {"trimmed before the cut", u' ' + QString(4000, u'a') + u'\n', QString(4000, u'a')},
            {"cut leaves a trailing space", a3999 + QStringLiteral(" b"), a3999 + u' '},
            {"cut inside a character", a3999 + QStringLiteral("e\u0301"), a3999 + u'e'},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WorkspaceMessage message = test::message(Role::assistant, c.text, 1234.5);
        message.attachmentURL = QUrl::fromLocalFile(QStringLiteral("/tmp/a.pdf"));
        message.attachmentName = QStringLiteral("a.pdf");
        message.attachmentIsImage = false;
        message.modelContext = QStringLiteral("context");
        message.syncedAttachmentNames = QStringList{QStringLiteral("a.pdf")};
        const WorkspaceState result = Store::normalized(
                stateWith({test::conversation(QStringLiteral("t"), {message})}));
        const auto &kept = result.conversations[0].messages;
        // Blank text drops the message even though it carries an attachment and model context,
        // while its conversation stays with an empty list.
        if (!c.expected) {
            EXPECT_TRUE(kept.isEmpty());
            continue;
        }
        ASSERT_EQ(kept.size(), 1);
        // Copying the input and replacing the text alone makes a change to any other compared
        // field fail the test.
        WorkspaceMessage expected = message;
        expected.text = *c.expected;
        EXPECT_EQ(kept[0], expected);
    }
}

TEST(NormalizationTest, TitlesAreTrimmedDefaultedAndCutWithoutEllipsis)
{
    struct Case {
        const char *name;
        QString title;
        QString expected;
    };
    // A title that trims to nothing gets the same default as a newly created conversation. At 81
    // scalars the first 80 are kept in full, with none given up for an ellipsis.
    const QList<Case> cases = {
            {"only spaces", QStringLiteral("   "), QStringLiteral("新对话")},
            {"empty", QString(), QStringLiteral("新对话")},
            {"surrounding white space", QStringLiteral("\u3000Trip\n"), QStringLiteral("Trip")},
            {"80 scalars", wide(80), wide(80)},
            {"81 scalars", wide(81), wide(80)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ConversationThread thread = test::conversation(c.title);
        // value(0) gives a default-constructed thread if the list is empty, so a missing
        // conversation shows as failed comparisons, not as an out-of-range access.
        const ConversationThread result
                = Store::normalized(stateWith({thread})).conversations.value(0);
        EXPECT_EQ(result.title, c.expected);
        EXPECT_EQ(result.id, thread.id);
        EXPECT_EQ(result.createdAt, thread.createdAt);
        EXPECT_EQ(result.updatedAt, thread.updatedAt);
    }
}

TEST(NormalizationTest, SyncedAttachmentNamesAreFilteredAndBounded)
{
    QStringList thirty;
    for (int i = 0; i < 30; ++i)
        thirty.append(QStringLiteral("n%1.png").arg(i));
    struct Case {
        const char *name;
        std::optional<QStringList> names;
        std::optional<QStringList> expected;
    };
    // The first 24 entries are taken before unusable ones are removed: with "/" in front they are
    // "/" and n0 to n22, so 23 names remain and n23 does not move up. A name containing a slash is
    // dropped whole, not reduced to its last part, while " c " is trimmed and kept. A list with
    // nothing left becomes absent, not empty.
    const QList<Case> cases = {
            {"blank, path and padded names",
             QStringList{QStringLiteral("a.png"), QStringLiteral(" "), QStringLiteral("dir/b.png"),
                         QStringLiteral(" c ")},
             QStringList{QStringLiteral("a.png"), QStringLiteral("c")}},
            {"thirty names", thirty, thirty.first(24)},
            {"a dropped name does not let the 25th in", QStringList{QStringLiteral("/")} + thirty,
             thirty.first(23)},
            {"only blank names", QStringList{QStringLiteral(" "), QStringLiteral("\n")},
             std::nullopt},
            {"empty list", QStringList{}, std::nullopt},
            {"absent", std::nullopt, std::nullopt},
            {"250 scalars", QStringList{wide(250)}, QStringList{wide(200)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The text must not be blank, or the message would be dropped and its names with it.
        WorkspaceMessage message = test::message(Role::user, QStringLiteral("see files"));
        message.syncedAttachmentNames = c.names;
        const WorkspaceState result = Store::normalized(
                stateWith({test::conversation(QStringLiteral("t"), {message})}));
        ASSERT_EQ(result.conversations[0].messages.size(), 1);
        EXPECT_EQ(result.conversations[0].messages[0].syncedAttachmentNames, c.expected);
    }
}

TEST(NormalizationTest, MemoryBasketIsTrimmedThenCut)
{
    struct Case {
        const char *name;
        QString memory;
        QString expected;
    };
    const QList<Case> cases = {
            {"surrounding white space", QStringLiteral("  likes tea \n"),
             QStringLiteral("likes tea")},
            {"only white space", QStringLiteral(" \n "), QString()},
            {"5000 scalars", wide(5000), wide(4000)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WorkspaceState state = stateWith({test::conversation(QStringLiteral("t"))});
        state.customMemory = c.memory;
        EXPECT_EQ(Store::normalized(state).customMemory, c.expected);
    }
}

TEST(NormalizationTest, LeavesEverythingElseAsItWas)
{
    WorkspaceMessage message = test::message(Role::assistant, QStringLiteral("answer"), 77.125);
    // Far longer than the 4000 scalars allowed for message text, to show that this limit does not
    // reach the model context.
    message.modelContext = QString(50000, u'm');
    QList<WorkspaceAttachment> attachments;
    // Forty attachments with blank names show that the count limit and blank filter for synced
    // names do not apply here.
    for (int i = 0; i < 40; ++i)
        attachments.append({.url = QUrl::fromLocalFile(QStringLiteral("/tmp/f%1 x.txt").arg(i)),
                            .name = QStringLiteral("   "),
                            .isImage = i % 2 == 0});
    message.additionalAttachments = attachments;
    message.imageURL = QUrl::fromLocalFile(QStringLiteral("/tmp/picture.png"));
    const ConversationThread first = test::conversation(QStringLiteral("one"), {message});
    const ConversationThread second = test::conversation(QStringLiteral("two"));
    WorkspaceState state = stateWith({first, first, second}); // a duplicate identity stays
    state.version = 7;
    state.memoryEnabled = true;
    state.customMemory = QStringLiteral("memory");
    state.preferences.appearance = AppAppearance::dark;
    state.preferences.sendKeyBehavior = SendKeyBehavior::commandReturn;
    state.preferences.defaultMode = AnswerMode::agent;
    state.preferences.responseLanguageCode = QStringLiteral("ja");
    state.preferences.agentWorkspacePath = QStringLiteral("  /spaces kept  ");

    const WorkspaceState result = Store::normalized(state);
    WorkspaceState expected = state;
    // The version is the one field expected to change, from 7 to 1.
    expected.version = 1;
    EXPECT_EQ(result, expected);
}

} // namespace
} // namespace nimbra
