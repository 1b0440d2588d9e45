/*
 * Checks the JSON form of a workspace in both directions: encodeJson writes a state, and
 * decodeWorkspaceState turns bytes into a result that holds either a state or an error with a
 * reason. The writing tests start from sampleState, whose values stress escaping, optional fields
 * and number formatting. The reading tests splice hand-written fragments into a small valid
 * document, or damage encoded output at a chosen spot. Documents above 4 MiB are decoded with
 * several thread counts, and neither the state nor the reason for a refusal may depend on that
 * count.
 */
#include "storage/WorkspaceJson.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace nimbra;

namespace {

// The parse result is dereferenced with no check, so the text must be a UUID that parses, such as
// the hyphenated literals used below.
QUuid uuid(const char *text)
{
    return *codec::parseUuid(QString::fromLatin1(text));
}

// Gathers values that are easy to lose on the way. attachmentName and syncedAttachmentNames are
// present but empty, which must stay distinct from absent, and attachmentIsImage is a present
// false. One date is negative and another has more digits than a double can hold. imageURL is set
// so that its omission from the output can be seen.
WorkspaceState sampleState()
{
    WorkspaceMessage full{
            .id = uuid("11111111-2222-3333-4444-555555555555"),
            .role = WorkspaceMessage::Role::assistant,
            .text = QStringLiteral("答案 \"quoted\" \\ a/b\n\t\x01"),
            .createdAt = 760000000.123456789,
            .imageURL = QUrl::fromLocalFile(QStringLiteral("/tmp/shown.png")),
            .attachmentURL = QUrl::fromLocalFile(QStringLiteral("/tmp/文件 #1.pdf")),
            .attachmentName = QString(),
            .attachmentIsImage = false,
            .additionalAttachments = QList<WorkspaceAttachment>{{
                    .id = uuid("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"),
                    .url = QUrl::fromLocalFile(QStringLiteral("/tmp/b.png")),
                    .name = QStringLiteral("b.png"),
                    .isImage = true,
            }},
            .modelContext = QStringLiteral("context 😀"),
            .syncedAttachmentNames = QStringList{},
    };
    ConversationThread conversation{
            .id = uuid("99999999-8888-7777-6666-555555555555"),
            .title = QStringLiteral("标题"),
            .createdAt = -1.5,
            .updatedAt = 1e9 + 0.25,
            .messages = {full},
    };
    WorkspacePreferences preferences;
    preferences.agentWorkspacePath = QStringLiteral("/home/u/work");
    preferences.accent = BrandAccent::orange;
    return WorkspaceState{
            .version = 1,
            .conversations = {conversation},
            .selectedConversationID = conversation.id,
            .memoryEnabled = true,
            .customMemory = QStringLiteral("记住"),
            .preferences = preferences,
    };
}

// Leaves out responseLanguageCode and agentWorkspacePath, so documents built with it also show how
// missing preferences are filled: the first reads as "system", the second as absent.
const QByteArray minimalPreferences
        = R"({"appearance":"system","showTimestamps":false,"sendKeyBehavior":"returnKey",)"
          R"("defaultMode":"assistant","accent":"teal"})";

// The message bytes go in unparsed, so a caller can pass a damaged fragment and get a document
// that is wrong in just that place. The keys are not in sorted order here, which the decoder must
// accept although the encoder sorts them.
QByteArray documentWith(const QByteArray &message,
                        const QByteArray &preferences = minimalPreferences)
{
    return R"({"version":1,"selectedConversationID":"99999999-8888-7777-6666-555555555555",)"
           R"("memoryEnabled":false,"customMemory":"","preferences":)"
            + preferences
            + R"(,"conversations":[{"id":"99999999-8888-7777-6666-555555555555","title":"t",)"
              R"("createdAt":1,"updatedAt":2,"messages":[)"
            + message + "]}]}";
}

} // namespace

TEST(WorkspaceJson, RoundTripKeepsEveryStoredFieldButImageURL)
{
    const WorkspaceState state = sampleState();
    const auto decoded = decodeWorkspaceState(encodeJson(state));
    ASSERT_TRUE(decoded) << decoded.error().reason.toStdString();

    WorkspaceState expected = state;
    // The encoder drops imageURL, so the expected state is the original with that one field
    // cleared; the other fields must compare equal.
    expected.conversations[0].messages[0].imageURL.reset();
    EXPECT_EQ(*decoded, expected);
    EXPECT_NE(*decoded, state) << "imageURL is never stored, so the written message differs";
    EXPECT_EQ(decoded->conversations[0].createdAt, -1.5);
    EXPECT_EQ(decoded->conversations[0].messages[0].createdAt, 760000000.123456789);
}

TEST(WorkspaceJson, WritesSortedCompactKeysEscapedSlashesAndRawUnicode)
{
    const QByteArray json = encodeJson(sampleState());
    // Sorting applies at each level: "conversations" opens the document, "createdAt" opens the
    // conversation inside it, and "version" comes last of all.
    EXPECT_TRUE(json.startsWith(
            R"({"conversations":[{"createdAt":-1.5,"id":"99999999-8888-7777-6666-555555555555")"));
    EXPECT_TRUE(json.endsWith(
            R"("selectedConversationID":"99999999-8888-7777-6666-555555555555","version":1})"));
    EXPECT_FALSE(json.contains("imageURL"));
    EXPECT_TRUE(json.contains(
            R"("accent":"orange","agentWorkspacePath":"\/home\/u\/work","appearance")"));
    EXPECT_TRUE(json.contains(R"("text":"答案 \"quoted\" \\ a\/b\n\t\u0001")"));
    // The URL is percent-encoded before JSON escaping: the two Chinese characters become six UTF-8
    // bytes, the space %20 and the '#' %23, which would otherwise start a fragment. The empty name
    // is written as "" and not left out.
    EXPECT_TRUE(json.contains(
            R"("attachmentName":"","attachmentURL":"file:\/\/\/tmp\/%E6%96%87%E4%BB%B6%20%231.pdf")"));
    EXPECT_TRUE(json.contains(R"("syncedAttachmentNames":[])"))
            << "present empty lists are written";
    // Near 760000000 neighbouring doubles lie about 1.2e-7 apart, so seven decimals identify the
    // value. The literal 760000000.123456789 is therefore written as 760000000.1234568 and still
    // reads back as the same double.
    EXPECT_TRUE(json.contains(R"("createdAt":760000000.1234568)"));
    EXPECT_FALSE(json.contains("\": ") || json.contains(", \"") || json.contains('\n'));
}

TEST(WorkspaceJson, MessageWithOnlyRequiredFieldsHasFourKeys)
{
    const WorkspaceMessage message{.id = uuid("11111111-2222-3333-4444-555555555555"),
                                   .role = WorkspaceMessage::Role::user,
                                   .text = QStringLiteral("hi"),
                                   .createdAt = 5};
    // Optional fields without a value are left out rather than written as null, and a whole-number
    // date has no decimal point.
    EXPECT_EQ(
            encodeJson(message),
            R"({"createdAt":5,"id":"11111111-2222-3333-4444-555555555555","role":"user","text":"hi"})");
}

// A null optional key reads the same as a missing one. A stored imageURL counts as an unknown key:
// its value is well formed, yet the field stays empty.
TEST(WorkspaceJson, ReadsOptionalKeysAbsentOrNullAndIgnoresUnknownKeys)
{
    const QByteArray message
            = R"({"id":"11111111-2222-3333-4444-555555555555","role":"user","text":"hi","createdAt":7,)"
              R"("imageURL":"file:///tmp/x.png","attachmentName":null,"extra":{"nested":[1,2]}})";
    const auto decoded = decodeWorkspaceState(documentWith(message));
    ASSERT_TRUE(decoded) << decoded.error().reason.toStdString();
    const WorkspaceMessage &read = decoded->conversations[0].messages[0];
    EXPECT_FALSE(read.imageURL);
    EXPECT_FALSE(read.attachmentName);
    EXPECT_EQ(read.createdAt, 7.0);
    EXPECT_EQ(decoded->preferences.responseLanguageCode, QStringLiteral("system"));
    EXPECT_FALSE(decoded->preferences.agentWorkspacePath);
    EXPECT_EQ(read.id, uuid("11111111-2222-3333-4444-555555555555"));
}

TEST(WorkspaceJson, OneBadValueMakesTheWholeDocumentUnreadable)
{
    const QByteArray good
            = R"({"id":"11111111-2222-3333-4444-555555555555","role":"user","text":"hi","createdAt":7})";
    // Rows with two values test a damaged message with good preferences; rows with three do the
    // opposite. Each row changes one thing in a document that otherwise decodes, so the refusal
    // can be traced to that change.
    struct Case {
        const char *name;
        QByteArray message;
        QByteArray preferences = minimalPreferences;
    };
    // Matching is strict about case, spaces and types: "User" is not "user", 1 is not true, and
    // "7" is not a date. A required key may be neither missing nor null, unlike an optional one.
    // In the truncated row the fragment ends as {"id":"11111111-2222, so its string is still open
    // when the document ends.
    const Case cases[] = {
            {"role system", QByteArray(good).replace("\"user\"", "\"system\"")},
            {"role wrong case", QByteArray(good).replace("\"user\"", "\"User\"")},
            {"uuid with braces",
             QByteArray(good).replace("\"11111111-2222-3333-4444-555555555555\"",
                                      "\"{11111111-2222-3333-4444-555555555555}\"")},
            {"uuid without hyphens",
             QByteArray(good).replace("\"11111111-2222-3333-4444-555555555555\"",
                                      "\"11111111222233334444555555555555\"")},
            {"text missing", QByteArray(good).replace(R"("text":"hi",)", "")},
            {"text null", QByteArray(good).replace(R"("hi")", "null")},
            {"text a number", QByteArray(good).replace(R"("hi")", "3")},
            {"date a string", QByteArray(good).replace("7}", "\"7\"}")},
            {"bad attachment URL",
             QByteArray(good).replace("7}", R"(7,"attachmentURL":"not a url"})")},
            {"empty attachment URL", QByteArray(good).replace("7}", R"(7,"attachmentURL":""})")},
            {"bool as number", QByteArray(good).replace("7}", R"(7,"attachmentIsImage":1})")},
            {"appearance auto", good,
             QByteArray(minimalPreferences).replace("\"system\"", "\"auto\"")},
            {"send key enter", good,
             QByteArray(minimalPreferences).replace("\"returnKey\"", "\"enter\"")},
            {"accent green", good, QByteArray(minimalPreferences).replace("\"teal\"", "\"green\"")},
            {"accent missing", good,
             QByteArray(minimalPreferences).replace(R"(,"accent":"teal")", "")},
            {"mode with space", good,
             QByteArray(minimalPreferences).replace("\"assistant\"", "\" assistant\"")},
            {"truncated", good.left(20)},
    };
    // The undamaged document has to decode first; otherwise the refusals below would prove nothing
    // about the individual changes.
    ASSERT_TRUE(decodeWorkspaceState(documentWith(good)));
    for (const Case &c : cases)
        EXPECT_FALSE(decodeWorkspaceState(documentWith(c.message, c.preferences))) << c.name;
}

// The decoder hands the version number on without judging it. Refusing version 2 is left to
// WorkspacePersistenceStore, whose load and decodeImport report unsupportedVersion.
TEST(WorkspaceJson, VersionTwoDecodesHereAndIntegerDatesAreAccepted)
{
    QByteArray json = documentWith(
            R"({"id":"11111111-2222-3333-4444-555555555555","role":"user","text":"hi","createdAt":7})");
    json.replace(R"("version":1)", R"("version":2)");
    const auto decoded = decodeWorkspaceState(json);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->version, 2);
    EXPECT_EQ(decoded->conversations[0].updatedAt, 2.0);
}

TEST(WorkspaceJson, LargeWorkspacesDecodeInPartsWithTheSameResult)
{
    // Over 4 MiB the conversations are read on several threads; the result and the strictness
    // must not change.
    WorkspaceState state;
    for (int c = 0; c < 9; ++c) {
        ConversationThread conversation;
        conversation.title = QStringLiteral("对话 %1").arg(c);
        for (int m = 0; m < 20; ++m) {
            WorkspaceMessage message;
            // These characters take three UTF-8 bytes each, so 9 * 20 * 30000 * 3 gives about 16
            // MB, well over the 4 MiB threshold. The character changes with the conversation and
            // the number with the message, so parts joined in the wrong order would not compare
            // equal.
            message.text = QString(30000, QChar(u'文' + c)) + QString::number(m);
            conversation.messages.append(message);
        }
        state.conversations.append(conversation);
    }
    state.selectedConversationID = state.conversations[4].id;
    const QByteArray json = encodeJson(state);
    ASSERT_GT(json.size(), 4 << 20);

    const auto decoded = decodeWorkspaceState(json);
    ASSERT_TRUE(decoded) << decoded.error().reason.toStdString();
    EXPECT_EQ(*decoded, state);

    // A bad message in the last conversation fails the whole document.
    QByteArray broken = json;
    // The messages keep their default role, user, so the last match is in the last message of the
    // last conversation. The 13 below is the length of "role":"user" with its quotes, and the
    // replacement is just as long.
    const qsizetype role = broken.lastIndexOf(R"("role":"user")");
    broken.replace(role, 13, R"("role":"boss")");
    EXPECT_FALSE(decodeWorkspaceState(broken));
}

TEST(WorkspaceJson, DamagedDocumentsAreRefusedWhateverTheirSizeAndThreads)
{
    // Many small conversations, so that a file of over 4 MiB is split among threads at many
    // places; each damage is placed in a conversation near the middle, where threads meet.
    WorkspaceState state;
    for (int c = 0; c < 3000; ++c) {
        ConversationThread conversation;
        conversation.title = QStringLiteral("对话 %1").arg(c);
        for (int m = 0; m < 2; ++m) {
            WorkspaceMessage message;
            // 3000 * 2 * 700 characters are 4200000 bytes, already above 4 MiB (4194304) before
            // keys and numbers are added.
            message.text = QString(700, QChar(u'a' + m)) + QString::number(c);
            conversation.messages.append(message);
        }
        state.conversations.append(conversation);
    }
    state.selectedConversationID = state.conversations[7].id;
    const QByteArray json = encodeJson(state);
    ASSERT_GT(json.size(), 4 << 20);

    struct Case {
        const char *name;
        QByteArray from;
        QByteArray to;
    };
    // Unknown keys are skipped but their values must still be valid JSON, which the rows with "x"
    // test. The deep nesting row is balanced, so its depth is the reason to refuse it.
    const Case cases[] = {
            {"value starting with n under an unknown key", R"("title":"对话 1500",)",
             R"("title":"对话 1500","x":n,)"},
            {"string then colon and crossed brackets", R"("title":"对话 1500",)",
             R"("title":"对话 1500","x":"a":["b"}],)"},
            {"array closed by a brace", R"("title":"对话 1501",)",
             R"("title":"对话 1501","x":[},)"},
            {"object closed by a bracket in a message", R"("text":"bb)",
             R"("x":{"y":1],"text":"bb)"},
            {"deep nesting", R"("title":"对话 1502",)",
             R"("title":"对话 1502","x":)" + QByteArray(31000, '[') + QByteArray(31000, ']') + ","},
            {"bad role", R"("role":"user")", R"("role":"boss")"},
            {"missing comma between conversations", R"(},{"createdAt")", R"(}{"createdAt")"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray damaged = json;
        // The search begins two fifths into the bytes, roughly at conversation 1200 of 3000.
        // Without that offset, text that occurs in many conversations, such as "role":"user",
        // would be damaged at the very start.
        const qsizetype at = damaged.indexOf(c.from, damaged.size() * 2 / 5);
        ASSERT_GE(at, 0);
        damaged.replace(at, c.from.size(), c.to);
        // The single-threaded result is the reference: the other thread counts must fail too, and
        // with the same reason.
        const auto single = decodeWorkspaceState(damaged, 0, 1);
        EXPECT_FALSE(single);
        for (int threads : {0, 2, 3, 8}) {
            SCOPED_TRACE(threads);
            const auto parted = decodeWorkspaceState(damaged, 0, threads);
            ASSERT_FALSE(parted);
            // EXPECT_FALSE above lets the test go on after a failure, and error() may be called
            // only on a result that holds an error.
            if (!single) {
                EXPECT_EQ(parted.error().reason, single.error().reason);
            }
        }
    }
    // Without damage the same document must decode to the same state, so the refusals above come
    // from the damage and not from where the document is split.
    for (int threads : {1, 2, 3, 8}) {
        const auto decoded = decodeWorkspaceState(json, 0, threads);
        ASSERT_TRUE(decoded) << threads;
        EXPECT_EQ(*decoded, state) << threads;
    }
}

// Replacing the opening brace puts a second "conversations" key in front of the real one. The
// later key decides the result, so "dropped" does not appear in it, but a wrong id or title under
// the earlier key still fails the document.
TEST(WorkspaceJson, ALaterConversationsKeyWinsButEveryConversationIsChecked)
{
    WorkspaceState state;
    state.conversations = {ConversationThread{.title = QStringLiteral("kept")}};
    state.selectedConversationID = state.conversations[0].id;
    const QByteArray json = encodeJson(state);
    const QByteArray earlier = R"({"conversations":[{"id":"0","title":1}],)";
    const QByteArray valid = R"({"conversations":[)"
            + encodeJson(ConversationThread{.title = QStringLiteral("dropped")}) + "],";
    for (int threads : {1, 2}) {
        SCOPED_TRACE(threads);
        QByteArray twice = json;
        twice.replace(0, 1, valid);
        const auto decoded = decodeWorkspaceState(twice, 0, threads);
        ASSERT_TRUE(decoded) << decoded.error().reason.toStdString();
        EXPECT_EQ(*decoded, state);
        QByteArray broken = json;
        broken.replace(0, 1, earlier);
        EXPECT_FALSE(decodeWorkspaceState(broken, 0, threads));
    }
}
