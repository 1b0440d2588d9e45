/*
 * Tests turning a conversation into a Markdown document and reading it back. A document has
 * readable sections, each with a role heading and a timestamp, and one marker line carrying the
 * whole conversation as base64 JSON. When a payload line is found, it alone decides the result or
 * the error; otherwise the readable sections are parsed, which loses ids, attachments and
 * fractions of a second. The tests build documents with the exporter or by hand, remove or replace
 * the payload line where needed, and check the conversation or the error that comes back.
 */
#include "storage/ConversationExporter.h"

#include "storage/WorkspaceJson.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <optional>

namespace nimbra {
namespace {

using Role = WorkspaceMessage::Role;
using ReadResult = tl::expected<ConversationThread, ConversationBackupError>;

// 2025-03-01T08:15:30Z and 2025-03-01T08:20:00Z
constexpr Date firstStamp = 762509730.0;
// The two stamps are whole seconds counted from 2001-01-01T00:00:00Z and lie 270 seconds apart.
// The readable part writes whole seconds only, so times read from it can be compared with these
// exactly.
constexpr Date secondStamp = 762510000.0;

std::string outcome(const ReadResult &result)
{
    return result ? std::string("a conversation") : errorDescription(result.error()).toStdString();
}

QString joinLines(const QStringList &lines)
{
    return lines.join(u'\n');
}

QString marker()
{
    return QString::fromLatin1(ConversationExporter::backupMarker);
}

// Leaves a document with its readable part alone. Each line that starts with the marker goes,
// including one inside a message text, and the comparison is made on lines split at line feeds.
QString withoutPayloadLine(const QString &document)
{
    QStringList lines = document.split(u'\n');
    lines.removeIf([](const QString &line) { return line.startsWith(marker()); });
    return joinLines(lines);
}

// Puts the given text between the marker and the closing bracket, unchecked, so a test can damage
// the payload while the readable part stays good.
QString replacingPayload(const QString &document, const QString &payload)
{
    QStringList lines = document.split(u'\n');
    for (QString &line : lines) {
        if (line.startsWith(marker()))
            line = marker() + payload + QStringLiteral(" -->");
    }
    return joinLines(lines);
}

WorkspaceMessage message(Role role, const QString &text, Date createdAt)
{
    WorkspaceMessage result;
    result.role = role;
    result.text = text;
    result.createdAt = createdAt;
    return result;
}

// Two plain messages: readable without the payload.
ConversationThread plainConversation()
{
    ConversationThread conversation;
    conversation.title = QStringLiteral("Plan");
    conversation.createdAt = firstStamp - 60.25;
    // The fractions show that the readable part rounds down: this time ends in .9 yet is written
    // as 08:20:00, not 08:20:01. The payload has to keep them.
    conversation.updatedAt = secondStamp + 0.9;
    conversation.messages
            = {message(Role::user, QStringLiteral("Hi"), firstStamp + 0.5),
               message(Role::assistant, QStringLiteral("Line one\nLine two"), secondStamp)};
    return conversation;
}

// Everything the JSON form carries, and texts that look like document structure.
ConversationThread richConversation()
{
    ConversationThread conversation;
    conversation.title = QStringLiteral("Reise: 东京 & more");
    conversation.createdAt = 762479999.123456;
    conversation.updatedAt = 762510000.987654321;

    // The text holds a role heading, a timestamp and a marker line of its own. In the exported
    // document it stands after the real payload line, so the real one is met first.
    WorkspaceMessage first = message(Role::user,
                                     QStringLiteral("Hello\n\n## 你\n\n_2025-03-01T08:15:30Z_\n\n"
                                                    "<!-- nimbra-backup-v1:AAAA -->\n"),
                                     762509730.0625);
    first.attachmentURL = codec::fileUrl(QStringLiteral("/tmp/a b/图.png"));
    first.attachmentName = QStringLiteral("图.png");
    first.attachmentIsImage = true;
    first.additionalAttachments = QList<WorkspaceAttachment>{
            {codec::newUuid(), codec::fileUrl(QStringLiteral("/tmp/notes.txt")),
             QStringLiteral("notes.txt"), false}};
    first.modelContext = QStringLiteral("search results\nline two");
    first.syncedAttachmentNames = QStringList{QStringLiteral("remote.pdf"), QString()};

    // An empty text only survives through the payload.
    WorkspaceMessage second = message(Role::assistant, QString(), 762510000.5);
    // Present but without text, which is not the same as an unset optional.
    second.modelContext = QString();
    conversation.messages = {first, second};
    return conversation;
}

TEST(ConversationExporterTest, WritesReadableSectionsAndThePayloadLine)
{
    const ConversationThread conversation = plainConversation();
    const QString payload = QString::fromLatin1(codec::base64(encodeJson(conversation)));
    // The date below the title is the update time and the dates under the role headings are those
    // of the messages, all cut to whole seconds. The empty string at the end stands for the final
    // line feed.
    const QString expected = joinLines({
            QStringLiteral("# Plan"),
            QString(),
            QStringLiteral("由 Nimbra 导出 · 2025-03-01T08:20:00Z"),
            QString(),
            marker() + payload + QStringLiteral(" -->"),
            QString(),
            QStringLiteral("## 你"),
            QString(),
            QStringLiteral("_2025-03-01T08:15:30Z_"),
            QString(),
            QStringLiteral("Hi"),
            QString(),
            QStringLiteral("## Nimbra"),
            QString(),
            QStringLiteral("_2025-03-01T08:20:00Z_"),
            QString(),
            QStringLiteral("Line one\nLine two"),
            QString(),
    });
    EXPECT_EQ(ConversationExporter::markdown(conversation), expected);

    ConversationThread untitled;
    untitled.title.clear();
    EXPECT_TRUE(ConversationExporter::markdown(untitled).startsWith(QStringLiteral("# \n\n")));
}

TEST(ConversationExporterTest, PayloadRestoresTheConversationExactly)
{
    ConversationThread untitled = plainConversation();
    untitled.title.clear();
    ConversationThread multiLineTitle = plainConversation();
    multiLineTitle.title = QStringLiteral("Plan\n## 你");
    ConversationThread empty;

    const struct {
        const char *name;
        ConversationThread conversation;
    } cases[] = {
            {"every field", richConversation()},
            {"no messages", empty},
            {"empty title", untitled},
            {"title over two lines", multiLineTitle},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ReadResult read = ConversationExporter::conversation(
                ConversationExporter::markdown(c.conversation));
        ASSERT_TRUE(read) << outcome(read);
        EXPECT_TRUE(*read == c.conversation);
    }
}

// With the payload out of reach, the title is trimmed, empty lines around a text are dropped, and
// ids are made anew.
TEST(ConversationExporterTest, ReadableFallbackWithoutPayload)
{
    ConversationThread conversation = richConversation();
    conversation.title = QStringLiteral("  Reise nach 东京 \t");
    // The messages are out of time order: the second is about 30000 seconds older than the first.
    // Reading must keep the document's order and still take the earliest time as the creation
    // time.
    conversation.messages = {
            message(Role::user, QStringLiteral("\n\nFirst line\n\n  indented\n\n"),
                    firstStamp + 0.75),
            message(Role::assistant, QStringLiteral("Answer"), firstStamp - 30000 + 0.25),
            message(Role::user, QStringLiteral("Last"), secondStamp + 0.5),
    };
    conversation.messages[0].attachmentURL = codec::fileUrl(QStringLiteral("/tmp/a.png"));
    conversation.messages[0].modelContext = QStringLiteral("context");
    conversation.messages[0].syncedAttachmentNames = QStringList{QStringLiteral("b.pdf")};
    const QString document = ConversationExporter::markdown(conversation);

    // Changed line ends hide the payload line (it now ends in a carriage return), and every
    // CR and LF ends a line of its own.
    QString crlf = document;
    // First line, CR LF, CR LF, indented line has four line ends, so the expected text for this
    // case has four line feeds where the other has two.
    crlf.replace(u'\n', QStringLiteral("\r\n"));

    const struct {
        const char *name;
        QString document;
        QString firstText;
    } cases[] = {
            {"payload line removed", withoutPayloadLine(document),
             QStringLiteral("First line\n\n  indented")},
            {"CR LF line ends", crlf, QStringLiteral("First line\n\n\n\n  indented")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ReadResult read = ConversationExporter::conversation(c.document);
        ASSERT_TRUE(read) << outcome(read);
        EXPECT_NE(read->id, conversation.id);
        EXPECT_EQ(read->title, QStringLiteral("Reise nach 东京"));
        // Taken from the second message, the oldest, and not from the conversation's own creation
        // time of 762479999.123456, which the readable part does not write.
        EXPECT_EQ(read->createdAt, firstStamp - 30000);
        EXPECT_EQ(read->updatedAt, secondStamp);
        ASSERT_EQ(read->messages.size(), 3);

        const struct {
            Role role;
            QString text;
            Date createdAt;
        } expected[] = {
                {Role::user, c.firstText, firstStamp},
                {Role::assistant, QStringLiteral("Answer"), firstStamp - 30000},
                {Role::user, QStringLiteral("Last"), secondStamp},
        };
        for (qsizetype i = 0; i < 3; ++i) {
            const WorkspaceMessage &m = read->messages[i];
            EXPECT_NE(m.id, conversation.messages[i].id);
            EXPECT_EQ(m.role, expected[i].role);
            EXPECT_EQ(m.text, expected[i].text);
            EXPECT_EQ(m.createdAt, expected[i].createdAt);
            EXPECT_FALSE(m.attachmentURL || m.modelContext || m.syncedAttachmentNames
                         || m.additionalAttachments || m.imageURL);
        }
    }

    // Without the payload, what the readable part cannot carry fails.
    ConversationThread untitled = plainConversation();
    untitled.title.clear();
    // The default conversation has no messages and the other has no title. Both restore well with
    // a payload, as PayloadRestoresTheConversationExactly shows, but the readable part needs a
    // title and at least one message.
    for (const ConversationThread &unreadable : {ConversationThread(), untitled}) {
        const ReadResult read = ConversationExporter::conversation(
                withoutPayloadLine(ConversationExporter::markdown(unreadable)));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), ConversationBackupError::invalidMarkdown);
    }
}

struct ExpectedMessage {
    Role role;
    QString text;
    Date createdAt;
};

// Fixes the grammar of the readable part with documents written by hand. A message starts at an
// exact role heading whose next line that is not empty is a timestamp; its text runs to the next
// such heading, with empty lines at both ends dropped.
TEST(ConversationExporterTest, ReadableSections)
{
    const QString stamp1 = QStringLiteral("_2025-03-01T08:15:30Z_");
    const QString stamp2 = QStringLiteral("_2025-03-01T08:20:00Z_");
    const QString you = QStringLiteral("## 你");
    const QString nimbra = QStringLiteral("## Nimbra");
    const QString t = QStringLiteral("# T");
    const QString e;

    // In the case with other line breaks, U+2028, U+0085, CR, U+000B and U+2029 each end a line,
    // and 09:15:30 at +01:00 is 08:15:30Z, hence firstStamp. Its text keeps the line holding one
    // space, since only lines with nothing in them are stripped.
    const struct {
        const char *name;
        QString document;
        std::optional<QList<ExpectedMessage>> messages; // none: invalidMarkdown
    } cases[] = {
            {"role line and timestamp inside a text split it",
             joinLines({t, e, nimbra, e, stamp1, e, QStringLiteral("before"), you, e, stamp2,
                        QStringLiteral("after"), e}),
             QList<ExpectedMessage>{{Role::assistant, QStringLiteral("before"), firstStamp},
                                    {Role::user, QStringLiteral("after"), secondStamp}}},
            {"role line without timestamp stays in the text",
             joinLines({t, nimbra, stamp1, QStringLiteral("before"), you, e,
                        QStringLiteral("after")}),
             QList<ExpectedMessage>{
                     {Role::assistant, QStringLiteral("before\n## 你\n\nafter"), firstStamp}}},
            {"heading with a trailing space stays in the text",
             joinLines({t, you, stamp1, QStringLiteral("hi"), QStringLiteral("## Nimbra "), e,
                        stamp2, e, QStringLiteral("yo")}),
             QList<ExpectedMessage>{
                     {Role::user,
                      QStringLiteral("hi\n## Nimbra \n\n") + stamp2 + QStringLiteral("\n\nyo"),
                      firstStamp}}},
            {"heading with a trailing space before any message is ignored",
             joinLines({t, QStringLiteral("## Nimbra "), stamp1, QStringLiteral("ignored"), you,
                        stamp2, QStringLiteral("hi")}),
             QList<ExpectedMessage>{{Role::user, QStringLiteral("hi"), secondStamp}}},
            {"fractional seconds are no timestamp",
             joinLines({t, you, stamp1, QStringLiteral("hi"), nimbra,
                        QStringLiteral("_2025-03-01T08:20:00.5Z_"), QStringLiteral("yo")}),
             QList<ExpectedMessage>{{Role::user,
                                     QStringLiteral("hi\n## Nimbra\n_2025-03-01T08:20:00.5Z_\nyo"),
                                     firstStamp}}},
            {"other line breaks, an offset, a line of spaces kept",
             QStringLiteral(
                     "# T\u2028## 你\u0085_2025-03-01T09:15:30+01:00_\r \u000Bhi\u2029\u2029"),
             QList<ExpectedMessage>{{Role::user, QStringLiteral(" \nhi"), firstStamp}}},
            {"no title line",
             joinLines({QStringLiteral("## T"), you, stamp1, QStringLiteral("hi")}), std::nullopt},
            {"title without a space",
             joinLines({QStringLiteral("#T"), you, stamp1, QStringLiteral("hi")}), std::nullopt},
            {"title whose space carries a combining mark",
             joinLines({QStringLiteral("# \u0301T"), you, stamp1, QStringLiteral("hi")}),
             std::nullopt},
            {"title of white space",
             joinLines({QStringLiteral("# \t\u3000"), you, stamp1, QStringLiteral("hi")}),
             std::nullopt},
            {"no message", joinLines({t, e, QStringLiteral("just text")}), std::nullopt},
            {"a message without text",
             joinLines({t, you, stamp1, e, nimbra, stamp2, QStringLiteral("yo")}), std::nullopt},
            {"last message without text",
             joinLines({t, you, stamp1, QStringLiteral("hi"), nimbra, stamp2, e, e}), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ReadResult read = ConversationExporter::conversation(c.document);
        // Refusal gives no partial result: one section without text fails the document even when
        // another section is good.
        if (!c.messages) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), ConversationBackupError::invalidMarkdown);
            continue;
        }
        ASSERT_TRUE(read) << outcome(read);
        EXPECT_EQ(read->title, QStringLiteral("T"));
        ASSERT_EQ(read->messages.size(), c.messages->size());
        for (qsizetype i = 0; i < read->messages.size(); ++i) {
            EXPECT_EQ(read->messages[i].role, (*c.messages)[i].role);
            EXPECT_EQ(read->messages[i].text, (*c.messages)[i].text);
            EXPECT_EQ(read->messages[i].createdAt, (*c.messages)[i].createdAt);
        }
    }
}

// Once a payload line is present there is no falling back to the readable part: a bad payload
// fails the read, so damage is reported and not hidden behind a conversation that lost its
// attachments.
TEST(ConversationExporterTest, DamagedPayloadFailsEvenWithAGoodReadablePart)
{
    const ConversationThread conversation = plainConversation();
    const QString document = ConversationExporter::markdown(conversation);
    // Shows that the readable part is good by itself, so the failures below can only come from the
    // payload.
    ASSERT_TRUE(ConversationExporter::conversation(withoutPayloadLine(document)));

    const QString payload = QString::fromLatin1(codec::base64(encodeJson(conversation)));
    QByteArray systemRole = encodeJson(conversation);
    // Guards the replacement: if the encoder wrote the role in another form, nothing would be
    // replaced and the case would feed in a good payload.
    ASSERT_TRUE(systemRole.contains("\"role\":\"user\""));
    systemRole.replace("\"role\":\"user\"", "\"role\":\"system\"");

    // The cases fail at different stages: text refused as base64, bytes that are no JSON, JSON
    // without the needed fields, and a complete conversation with one unknown value. The leading
    // space shows that the text is not trimmed before decoding.
    const struct {
        const char *name;
        QString payload;
    } cases[] = {
            {"ten characters outside the alphabet", QStringLiteral("!!!!!!!!!!")},
            {"leading space", u' ' + payload},
            {"cut short", payload.chopped(1)},
            {"empty", QString()},
            {"not JSON", QString::fromLatin1(codec::base64("hello"))},
            {"JSON of another shape", QString::fromLatin1(codec::base64("{}"))},
            {"unknown role", QString::fromLatin1(codec::base64(systemRole))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ReadResult read
                = ConversationExporter::conversation(replacingPayload(document, c.payload));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), ConversationBackupError::invalidMarkdown);
    }
}

TEST(ConversationExporterTest, SizeLimits)
{
    // A payload of `head` followed by `run` letters 'A', built in place: these texts are large.
    auto documentWith = [](QStringView head, qsizetype run) {
        QString document = QStringLiteral("# Big\n\n由 Nimbra 导出 · 2025-03-01T08:15:30Z\n\n")
                + marker() + head;
        document.resize(document.size() + run, u'A');
        document += QStringLiteral(" -->\n");
        return document;
    };
    // This is 32 MiB, twice the limit on the decoded JSON. Base64 turns 3 bytes into 4 characters,
    // so 16 MiB of JSON takes 22369624 characters and passes this check; only the decoded size
    // then decides.
    constexpr qsizetype textLimit = 33554432;

    // Payload text: counted in UTF-8 bytes and refused before base64 decoding (a run of 'A' that
    // is no whole number of groups of four would otherwise fail as invalid).
    const struct {
        const char *name;
        QString head;
        qsizetype run;
        ConversationBackupError error;
    } textCases[] = {
            {"at the limit, then not base64", QStringLiteral("!"), textLimit - 1,
             ConversationBackupError::invalidMarkdown},
            {"one byte over", QString(), textLimit + 1, ConversationBackupError::payloadTooLarge},
            {"one byte over in UTF-8 only", QStringLiteral("é"), textLimit - 1,
             ConversationBackupError::payloadTooLarge},
    };
    // Bytes per case: 1 + (limit - 1) is the limit and goes on to fail as base64; limit + 1 is
    // over; é takes 2 bytes, so 2 + (limit - 1) is over too, although the string has exactly limit
    // characters.
    for (const auto &c : textCases) {
        SCOPED_TRACE(c.name);
        const ReadResult read = ConversationExporter::conversation(documentWith(c.head, c.run));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.error);
    }

    // Decoded payload: exactly 16 MiB of conversation JSON is read, one byte more is refused.
    ConversationThread big = plainConversation();
    big.title.clear();
    // The JSON size with an empty title is what the other fields cost. Each x adds one byte, as it
    // needs no escaping, so a title of this length fills the limit exactly.
    const qsizetype titleLength
            = ConversationExporter::maximumEmbeddedPayloadBytes - encodeJson(big).size();
    // One extra byte leaves the base64 length unchanged, because both sizes end inside the same
    // last group of 3, so the two reads differ only by the check on the decoded size.
    for (const qsizetype extra : {0, 1}) {
        SCOPED_TRACE(extra);
        big.title = QString(titleLength + extra, u'x');
        const QByteArray json = encodeJson(big);
        ASSERT_EQ(json.size(), ConversationExporter::maximumEmbeddedPayloadBytes + extra);
        const ReadResult read = ConversationExporter::conversation(
                documentWith(QString::fromLatin1(codec::base64(json)), 0));
        if (extra == 0) {
            ASSERT_TRUE(read) << outcome(read);
            EXPECT_TRUE(*read == big);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), ConversationBackupError::payloadTooLarge);
        }
    }
}

TEST(ConversationExporterTest, JoinedDocumentsYieldTheFirstPayload)
{
    const ConversationThread first = plainConversation();
    const ConversationThread second = richConversation();
    const QString separator = QStringLiteral("\n\n---\n\n");
    const QString firstDocument = ConversationExporter::markdown(first);
    const QString secondDocument = ConversationExporter::markdown(second);

    ReadResult read
            = ConversationExporter::conversation(firstDocument + separator + secondDocument);
    ASSERT_TRUE(read) << outcome(read);
    EXPECT_TRUE(*read == first);

    // The first payload line wins even when an earlier document has none.
    read = ConversationExporter::conversation(withoutPayloadLine(firstDocument) + separator
                                              + secondDocument);
    ASSERT_TRUE(read) << outcome(read);
    // The first document could be read by itself here, yet its sections are passed over because a
    // payload line follows later.
    EXPECT_TRUE(*read == second);
}

// The name keeps letters, marks, numbers, underscores and dashes. A run of other characters
// becomes one dash, dashes at both ends are removed, and a title with nothing left gets a fixed
// name.
TEST(ConversationExporterTest, SafeFilename)
{
    // A dash in the title is not merged with its neighbours: in "a - b" each space becomes a dash
    // beside it, giving a---b, while the comma and space in "Hello, world!" are one run. Ends are
    // trimmed after the cut too: 59 letters, a space and bcd become 59 letters and a dash, and the
    // dash goes.
    const struct {
        QString title;
        QString name;
    } cases[] = {
            {QStringLiteral("Hello, world!"), QStringLiteral("Hello-world.md")},
            {QStringLiteral("a - b"), QStringLiteral("a---b.md")},
            {QStringLiteral("新对话"), QStringLiteral("新对话.md")},
            {QStringLiteral("???"), QStringLiteral("Nimbra-对话.md")},
            {QString(), QStringLiteral("Nimbra-对话.md")},
            {QStringLiteral("--keep_under-scores--"), QStringLiteral("keep_under-scores.md")},
            {QStringLiteral("Line\nbreak\ttab / slash"), QStringLiteral("Line-break-tab-slash.md")},
            // Marks and numbers of every kind stay; symbols do not.
            {QStringLiteral("Cafe\u0301 Zürich Ⅻ ٣"), QStringLiteral("Cafe\u0301-Zürich-Ⅻ-٣.md")},
            {QStringLiteral("🙂 smile 🙂"), QStringLiteral("smile.md")},
            // Letters outside the basic plane are one scalar, not two surrogates.
            {QStringLiteral("𝔘nicode 𝟙"), QStringLiteral("𝔘nicode-𝟙.md")},
            // What steers a path goes: separators, a drive colon, NUL, controls, leading dots.
            {QStringLiteral("../../.ssh/a\\b:c"), QStringLiteral("ssh-a-b-c.md")},
            {QStringLiteral(".hidden"), QStringLiteral("hidden.md")},
            {QStringLiteral("-rf"), QStringLiteral("rf.md")},
            {QStringView(u"a\0b\u001Fc\u007Fd", 7).toString(), QStringLiteral("a-b-c-d.md")},
            // Long names are cut to 60 scalars, whole scalars only, without a dash at the end.
            {QString(70, u'长'), QString(60, u'长') + QStringLiteral(".md")},
            {QString(59, u'a') + QStringLiteral(" bcd"), QString(59, u'a') + QStringLiteral(".md")},
            {QStringLiteral("𝔘").repeated(80),
             QStringLiteral("𝔘").repeated(60) + QStringLiteral(".md")},
    };
    for (const auto &c : cases) {
        const QString name = ConversationExporter::safeFilename(c.title);
        EXPECT_EQ(name, c.name) << c.title.toStdString();
        // Holds for any 60 scalars: at most 4 bytes each in UTF-8 is 240, and 3 for the extension
        // makes 243. 255 bytes is the usual limit for a file name on Linux file systems.
        EXPECT_LE(name.toUtf8().size(), 255) << c.title.toStdString();
    }
}

TEST(ConversationExporterTest, ErrorDescriptions)
{
    EXPECT_EQ(errorDescription(ConversationBackupError::invalidMarkdown),
              QStringLiteral("这不是可识别的 Nimbra Markdown 对话备份。"));
    EXPECT_EQ(errorDescription(ConversationBackupError::payloadTooLarge),
              QStringLiteral("Markdown 对话备份过大。"));
}

} // namespace
} // namespace nimbra

namespace nimbra {
namespace {

// A title or a text that holds a head and a payload line of another conversation cannot make the
// document read back as that conversation.
TEST(ConversationExporterTest, PlantedPayloadLinesDoNotSteerTheReading)
{
    const ConversationThread other = richConversation();
    // The same three lines that follow the title in a real document: export line, empty line,
    // payload line. The payload is valid, so it would be accepted if the reader reached it first.
    const QString planted = QStringLiteral("由 Nimbra 导出 · 2025-01-01T00:00:00Z") + u'\n' + u'\n'
            + marker() + QString::fromLatin1(codec::base64(encodeJson(other)))
            + QStringLiteral(" -->");
    struct Case {
        const char *name;
        QString title;
        QString text;
    };
    // In the first four cases an unflattened title would break out of its heading and put the
    // planted payload ahead of the real one. In the last case the message text holds a whole head,
    // which stands after the real payload line.
    const Case cases[] = {
            {"title with line feeds", QStringLiteral("Real\n\n") + planted, QStringLiteral("hi")},
            {"title with CR LF",
             QStringLiteral("Real\r\n\r\n")
                     + QString(planted).replace(QStringLiteral("\n"), QStringLiteral("\r\n")),
             QStringLiteral("hi")},
            {"title with line separators",
             QStringLiteral("Real\u2028\u2028") + QString(planted).replace(u'\n', QChar(0x2028)),
             QStringLiteral("hi")},
            {"title that is a payload line alone", u'\n' + planted.split(u'\n').last(),
             QStringLiteral("hi")},
            {"message text", QStringLiteral("Real"),
             QStringLiteral("# x\n\n") + planted + QStringLiteral("\n")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ConversationThread conversation = plainConversation();
        conversation.title = c.title;
        conversation.messages[0].text = c.text;
        const QString document = ConversationExporter::markdown(conversation);
        // The heading is one line: the title's line breaks became spaces.
        const QString heading = document.split(u'\n').first();
        EXPECT_TRUE(heading.startsWith(QStringLiteral("# ")));
        // Each break character is replaced by one space, so CR LF gives two and the length grows
        // only by the hash and its space.
        EXPECT_EQ(heading.size(), c.title.size() + 2);
        EXPECT_FALSE(heading.contains(u'\r') || heading.contains(QChar(0x2028)));
        const ReadResult read = ConversationExporter::conversation(document);
        ASSERT_TRUE(read) << outcome(read);
        // The title comes back with its line breaks, because only the heading is flattened and the
        // payload keeps the title as it was.
        EXPECT_TRUE(*read == conversation);
    }
}

// The readable part refuses some of these headings, such as an empty title or a combining mark
// right after the space. The payload must be found and used whatever the heading looks like.
TEST(ConversationExporterTest, AnyTitleReadsBackThroughThePayload)
{
    const QString titles[] = {
            QString(),
            QStringLiteral("\u0360 starts with a combining mark"),
            QStringLiteral("\u0301"),
            QStringLiteral(" # spaced "),
            QStringLiteral("two\nlines\r\nand more\u2029"),
    };
    for (const QString &title : titles) {
        SCOPED_TRACE(title.toStdString());
        ConversationThread conversation = plainConversation();
        conversation.title = title;
        const ReadResult read
                = ConversationExporter::conversation(ConversationExporter::markdown(conversation));
        ASSERT_TRUE(read) << outcome(read);
        EXPECT_TRUE(*read == conversation);
    }
}

} // namespace
} // namespace nimbra
