/*
 * Checks the storage value types: a conversation's defaults and derived title, the merging of a
 * message's attachment fields into one list, the raw and display strings of the enumerations, and
 * the language table with its environment lookup. The tests share no fixtures and can run in any
 * order. Only the last one changes process-wide state, the locale variables, so other threads must
 * not use the environment meanwhile.
 */
#include "storage/AppLanguage.h"
#include "storage/WorkspaceTypes.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace nimbra;

TEST(ConversationThread, DefaultsAreFreshAndTitled)
{
    // Taken before the objects exist, so it is a lower bound for their creation time.
    const Date before = codec::now();
    const ConversationThread a, b;
    EXPECT_EQ(a.title, QStringLiteral("新对话"));
    EXPECT_TRUE(a.messages.isEmpty());
    EXPECT_NE(a.id, b.id);
    EXPECT_GE(a.createdAt, before);
    EXPECT_LE(a.updatedAt - before, 5.0);
}

TEST(ConversationThread, SuggestedTitle)
{
    // Exactly the longest text kept whole: a 29th character is replaced by an ellipsis.
    const QString twentyEight = QString(28, u'字');
    struct Case {
        QString text;
        QString title;
    };
    // Blank text falls back to the default title, and each inner run of whitespace, U+3000
    // included, becomes one space. An emoji takes two UTF-16 units, so 27 letters plus one make 29
    // units but 28 scalars; a limit counted with QString::size() would wrongly shorten that row.
    const Case cases[] = {
            {QString(), QStringLiteral("新对话")},
            {QStringLiteral(" \t\r\n \u3000"), QStringLiteral("新对话")},
            {QStringLiteral("  hello  \n\n\tworld "), QStringLiteral("hello world")},
            {QStringLiteral("你好\u3000世界"), QStringLiteral("你好 世界")},
            // A space with a combining mark is one whitespace character as a whole.
            {QStringLiteral("a \u0301b"), QStringLiteral("a b")},
            {twentyEight, twentyEight},
            {twentyEight + u'尾', twentyEight + u'…'},
            // 27 letters and an emoji: 28 scalars, unchanged; one more scalar cuts inside nothing.
            {QString(27, u'a') + QStringLiteral("😀"), QString(27, u'a') + QStringLiteral("😀")},
            {QString(28, u'a') + QStringLiteral("😀"), QString(28, u'a') + u'…'},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ConversationThread::suggestedTitle(c.text), c.title) << c.text.toStdString();
}

TEST(WorkspaceMessage, Attachments)
{
    const QUrl picture = QUrl::fromLocalFile(QStringLiteral("/tmp/photos/猫.jpg"));
    const QUrl document = QUrl::fromLocalFile(QStringLiteral("/tmp/report.pdf"));
    const WorkspaceAttachment extra{.url = QUrl::fromLocalFile(QStringLiteral("/tmp/x")),
                                    .name = QStringLiteral("x"),
                                    .isImage = false};

    EXPECT_TRUE(WorkspaceMessage{}.attachments().isEmpty());

    WorkspaceMessage onlyImage;
    onlyImage.imageURL = picture;
    auto list = onlyImage.attachments();
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].name, QStringLiteral("猫.jpg"));
    EXPECT_TRUE(list[0].isImage);

    // The two URL fields yield one primary entry, with attachmentURL supplying the url, so one
    // primary and two extras make 3. Passing the same extra twice shows that duplicates are kept.
    WorkspaceMessage both = onlyImage;
    both.attachmentURL = document;
    both.attachmentIsImage = false;
    both.additionalAttachments = QList{extra, extra};
    list = both.attachments();
    ASSERT_EQ(list.size(), 3);
    EXPECT_EQ(list[0].url, document);
    EXPECT_TRUE(list[0].isImage) << "an imageURL makes the primary entry a picture";
    EXPECT_EQ(list[1], extra);

    WorkspaceMessage named;
    named.attachmentURL = document;
    // Assigning an empty string differs from leaving the name unset, where it is taken from the
    // URL as in the picture case above.
    named.attachmentName = QString();
    const auto first = named.attachments(), second = named.attachments();
    EXPECT_EQ(first[0].name, QString()) << "a present empty name is kept";
    EXPECT_FALSE(first[0].isImage);
    // The primary entry gets a new id on each call, so that id can't serve as a key between calls.
    EXPECT_NE(first[0].id, second[0].id);
    EXPECT_EQ(first[0].url, second[0].url);
}

TEST(Enumerations, RawValuesAreExact)
{
    EXPECT_EQ(fromRaw<AnswerMode>(u"agent"), AnswerMode::agent);
    EXPECT_FALSE(fromRaw<AnswerMode>(u"Assistant"));
    EXPECT_FALSE(fromRaw<AnswerMode>(u" assistant"));
    EXPECT_EQ(toRaw(AgentSkill::openSourceCode), QStringLiteral("openSourceCode"));
    EXPECT_EQ(toRaw(SendKeyBehavior::commandReturn), QStringLiteral("commandReturn"));
    EXPECT_EQ(allCases<AnswerMode>().size(), 5u);
    EXPECT_EQ(allCases<LocalCapability>()[4], LocalCapability::native);
}

TEST(Enumerations, DisplayNames)
{
    EXPECT_EQ(agentSkill::title(AgentSkill::documents), QStringLiteral("文档与表格"));
    EXPECT_EQ(localCapability::displayName(LocalCapability::native), QStringLiteral("我们的模型"));
    EXPECT_EQ(capabilityReadiness::displayName(CapabilityReadiness::unavailable),
              QStringLiteral("尚未就绪"));
}

TEST(AppLanguage, Table)
{
    const auto &all = AppLanguage::all();
    // Stops the test here on a mismatch, since first() and last() need a non-empty list.
    ASSERT_EQ(all.size(), 30);
    EXPECT_EQ(all.first().id, QStringLiteral("system"));
    EXPECT_EQ(all.last().id, QStringLiteral("he"));
    QSet<QString> ids;
    for (const auto &language : all)
        ids.insert(language.id);
    EXPECT_EQ(ids.size(), 30);
}

TEST(AppLanguage, PreferredLanguagesFromTheEnvironment)
{
    struct Case {
        const char *language, *lcAll, *lang;
        QStringList tags;
    };
    // LC_ALL wins over LANG, and the LANGUAGE entries come before the locale's own tag. A C locale
    // switches the lookup off, so "fr" with C.UTF-8 gives nothing.
    const Case cases[] = {
            {"", "", "C", {}},
            {"", "", "POSIX", {}},
            {"", "", "zh_CN.UTF-8", {QStringLiteral("zh-CN")}},
            {"", "de_DE.UTF-8", "zh_CN.UTF-8", {QStringLiteral("de-DE")}},
            {"fr:en_GB",
             "",
             "zh_CN.UTF-8",
             {QStringLiteral("fr"), QStringLiteral("en-GB"), QStringLiteral("zh-CN")}},
            {"fr", "", "C.UTF-8", {}},
    };
    const QByteArray saved[]
            = {qgetenv("LANGUAGE"), qgetenv("LC_ALL"), qgetenv("LC_MESSAGES"), qgetenv("LANG")};
    // LC_MESSAGES outranks LANG, so a value inherited from the shell could change the expected
    // tags.
    qunsetenv("LC_MESSAGES");
    for (const Case &c : cases) {
        qputenv("LANGUAGE", c.language);
        qputenv("LC_ALL", c.lcAll);
        qputenv("LANG", c.lang);
        // A non-fatal check, so a failing row still reaches the writes below that put the saved
        // values back.
        EXPECT_EQ(AppLanguage::preferredLanguages(), c.tags) << c.lang;
    }
    qputenv("LANGUAGE", saved[0]);
    qputenv("LC_ALL", saved[1]);
    qputenv("LC_MESSAGES", saved[2]);
    qputenv("LANG", saved[3]);
}
