/*
 * Checks how a saved chat state file is loaded. The tests write a file into a scratch data folder
 * and call load(), which gives an error, no state when the file is missing, or a state whose texts
 * are cleaned up. Refusals cover size, version and JSON that does not fit; cleaning trims and cuts
 * the texts, keeps the last 2000 messages and drops blank ones.
 */
#include "StoreTestSupport.h"
#include "storage/ChatPersistenceStore.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace nimbra {
namespace {

using test::errorText;
using LegacyRole = PersistedChatMessage::Role;

// The defaults give a file that loads; a test changes the part it is about.
QJsonObject legacyObject(const QJsonArray &messages, bool memoryEnabled = true,
                         const QString &memory = QStringLiteral("memory"), int version = 1)
{
    return QJsonObject{{QStringLiteral("version"), version},
                       {QStringLiteral("messages"), messages},
                       {QStringLiteral("memoryEnabled"), memoryEnabled},
                       {QStringLiteral("customMemory"), memory}};
}

QJsonObject messageObject(const QString &role, const QString &text)
{
    return QJsonObject{{QStringLiteral("role"), role}, {QStringLiteral("text"), text}};
}

// Compact output starts with the opening brace and nothing before it, so valid.mid(1) can be put
// behind a new first member.
QByteArray bytesOf(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Each character is one scalar but two UTF-16 units, so wide(4000).size() is 8000. A limit counted
// in units would cut at 2000 characters and fail the tests.
QString wide(qsizetype count)
{
    QString text;
    for (qsizetype i = 0; i < count; ++i)
        text += QStringLiteral("𝄞");
    return text;
}

class LegacyChatTest : public ::testing::Test {
protected:
    // The folder has to exist before the file can be written; a later call writes the next case to
    // the same path.
    tl::expected<std::optional<PersistedChatState>, StoreError> loadBytes(const QByteArray &bytes)
    {
        QDir().mkpath(m_home.dataFolder());
        test::writeAll(m_store.statePath(), bytes);
        return m_store.load();
    }

    test::ScratchHome m_home;
    // Must stay below m_home, whose folder its initialiser reads: members are built in order of
    // declaration.
    ChatPersistenceStore m_store{m_home.dataFolder()};
};

TEST_F(LegacyChatTest, MissingFileIsNoStateAndNoError)
{
    const auto loaded = m_store.load();
    ASSERT_TRUE(loaded) << errorText(loaded);
    EXPECT_FALSE(loaded->has_value());
    EXPECT_EQ(m_store.statePath(), m_home.dataFolder() + QStringLiteral("/chat-state-v1.json"));
}

TEST_F(LegacyChatTest, FilesThatCannotBeLoaded)
{
    const QJsonArray one{messageObject(QStringLiteral("user"), QStringLiteral("hi"))};
    const QByteArray valid = bytesOf(legacyObject(one));
    QJsonObject withoutMemory = legacyObject(one);
    withoutMemory.remove(QStringLiteral("customMemory"));
    QJsonObject withExtraKey = legacyObject(one);
    withExtraKey.insert(QStringLiteral("theme"), QStringLiteral("dark"));
    // errorText() gives "ok" for a result that holds a value, so one string column covers success
    // and refusal. Decoding errors are checked by kind, as their text is not fixed here.
    const std::string tooLarge = errorText(StoreError(ChatPersistenceError::fileTooLarge));
    const std::string badVersion = errorText(StoreError(ChatPersistenceError::unsupportedVersion));
    struct Case {
        const char *name;
        QByteArray bytes;
        std::optional<std::string> expected; // absent: a decoding error
    };
    // The cases with valid.mid(1) put a bad value under the unknown key x in front of a complete
    // object. Unknown keys are ignored, as the theme case shows, but their values still have to be
    // well-formed and not nested 31000 deep.
    const QList<Case> cases = {
            {"exactly the limit", test::paddedTo(valid, ChatPersistenceStore::maximumFileBytes),
             "ok"},
            {"one byte over the limit",
             test::paddedTo(valid, ChatPersistenceStore::maximumFileBytes + 1), tooLarge},
            {"unknown key ignored", bytesOf(withExtraKey), "ok"},
            {"version 0", bytesOf(legacyObject(one, true, QString(), 0)), badVersion},
            {"version 2", bytesOf(legacyObject(one, true, QString(), 2)), badVersion},
            {"unknown role",
             bytesOf(legacyObject({messageObject(QStringLiteral("user"), QStringLiteral("a")),
                                   messageObject(QStringLiteral("system"), QStringLiteral("b"))})),
             std::nullopt},
            {"missing customMemory", bytesOf(withoutMemory), std::nullopt},
            {"memoryEnabled as text",
             QByteArrayLiteral(
                     R"({"version":1,"messages":[],"memoryEnabled":"yes","customMemory":""})"),
             std::nullopt},
            {"not JSON", QByteArrayLiteral("{\"version\":1,"), std::nullopt},
            {"value starting with n under an unknown key", R"({"x":n,)" + valid.mid(1),
             std::nullopt},
            {"crossed brackets", R"({"x":"a":["b"}],)" + valid.mid(1), std::nullopt},
            {"deep nesting",
             "{\"x\":" + QByteArray(31000, '[') + QByteArray(31000, ']') + "," + valid.mid(1),
             std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto loaded = loadBytes(c.bytes);
        if (c.expected)
            EXPECT_EQ(errorText(loaded), *c.expected);
        else
            EXPECT_TRUE(test::failedWithDecodingError(loaded)) << errorText(loaded);
        if (loaded) {
            ASSERT_TRUE(loaded->has_value());
            // Each case that loads was built from the same one message.
            EXPECT_EQ((*loaded)->messages,
                      (QList<PersistedChatMessage>{{LegacyRole::user, QStringLiteral("hi")}}));
        }
    }
}

TEST_F(LegacyChatTest, TextsAreTrimmedCutAndBlankMessagesDropped)
{
    struct Case {
        const char *name;
        QString text;
        std::optional<QString> expected; // absent: dropped
    };
    // The last case has 4002 scalars. Cutting first would keep the line feed and 3999 characters,
    // and trimming would then leave 3999 instead of 4000.
    const QList<Case> cases = {
            {"surrounding white space", QStringLiteral("\u3000 hi there\n\t"),
             QStringLiteral("hi there")},
            {"spaces and line breaks only", QStringLiteral("  \n \r\n "), std::nullopt},
            {"exactly 4000 scalars", wide(4000), wide(4000)},
            {"4001 scalars", wide(4001), wide(4000)},
            {"trimmed before the cut", QStringLiteral("\n") + wide(4000) + u' ', wide(4000)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The memory text here is only white space and is trimmed to an empty string.
        const auto loaded = loadBytes(
                bytesOf(legacyObject({messageObject(QStringLiteral("assistant"), c.text)}, false,
                                     QStringLiteral(" \n "))));
        ASSERT_TRUE(loaded) << errorText(loaded);
        ASSERT_TRUE(loaded->has_value());
        const PersistedChatState &state = **loaded;
        EXPECT_EQ(state.version, 1);
        EXPECT_FALSE(state.memoryEnabled);
        EXPECT_EQ(state.customMemory, QString());
        if (c.expected)
            EXPECT_EQ(state.messages,
                      (QList<PersistedChatMessage>{{LegacyRole::assistant, *c.expected}}));
        else
            EXPECT_TRUE(state.messages.isEmpty());
    }
}

// Of 2500 messages, 500 to 2499 are kept, and the ten blank ones among them then go, leaving 1990.
// Dropping blanks first would leave 2490 and keep 2000 of them, starting at m490.
TEST_F(LegacyChatTest, KeepsTheLastTwoThousandMessagesBeforeDroppingBlankOnes)
{
    QJsonArray messages;
    QList<PersistedChatMessage> expected;
    for (int i = 0; i < 2500; ++i) {
        const bool blank = i >= 600 && i < 610; // inside the window of the last 2000
        const QString role = i % 2 == 0 ? QStringLiteral("user") : QStringLiteral("assistant");
        const QString text = blank ? QStringLiteral(" \n") : QStringLiteral("m%1").arg(i);
        messages.append(messageObject(role, text));
        if (i >= 500 && !blank)
            expected.append({i % 2 == 0 ? LegacyRole::user : LegacyRole::assistant, text});
    }
    // The memory text has the same limit as a message: 4100 scalars come back as 4000.
    const auto loaded = loadBytes(bytesOf(legacyObject(messages, true, wide(4100))));
    ASSERT_TRUE(loaded) << errorText(loaded);
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->messages.size(), 1990);
    EXPECT_EQ((*loaded)->messages, expected);
    EXPECT_TRUE((*loaded)->memoryEnabled);
    EXPECT_EQ((*loaded)->customMemory, wide(4000));
}

} // namespace
} // namespace nimbra
