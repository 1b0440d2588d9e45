/*
 * Tests how the speech worker's output becomes events. parseLine judges one complete line and
 * gives nothing for a line to be skipped. consume takes bytes as they were read, returns the
 * events of the lines they complete, and keeps the unfinished rest in the object for the next
 * call. That rest is the only state between calls seen here, so a new worker needs reset first,
 * and its size is bounded.
 */
#include "voice/SpeechWorkerOutput.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace nimbra;
using Kind = SpeechWorkerEvent::Kind;

TEST(SpeechWorkerOutput, ReadsOnlyObjectsOfStringsWithAKnownEvent)
{
    struct Case {
        const char *line;
        std::optional<SpeechWorkerEvent> expected;
    };
    // Only the event and the output path survive: "message" and "extra" are accepted as strings
    // but leave no trace in the event. The order of members and white space around the object do
    // not matter.
    const Case cases[] = {
            {R"({"event":"ready"})", SpeechWorkerEvent{Kind::ready, std::nullopt}},
            {R"({"event":"complete","output":"/t/reply.wav"})",
             SpeechWorkerEvent{Kind::complete, QStringLiteral("/t/reply.wav")}},
            {R"({"output":"/t/a.wav","event":"error","message":"x"})",
             SpeechWorkerEvent{Kind::error, QStringLiteral("/t/a.wav")}},
            {R"({"event":"error"})", SpeechWorkerEvent{Kind::error, std::nullopt}},
            {R"( {"event":"ready","extra":"kept out"} )", SpeechWorkerEvent{Kind::ready, {}}},
            // Any value that is not a string skips the whole line, even a known event.
            {R"({"event":"complete","output":"/t/reply.wav","progress":1})", std::nullopt},
            {R"({"event":"ready","ok":true})", std::nullopt},
            {R"({"event":"ready","x":null})", std::nullopt},
            {R"({"event":"ready","x":[]})", std::nullopt},
            {R"({"event":"ready","x":{}})", std::nullopt},
            {R"({"event":"speaking"})", std::nullopt},
            {R"({"output":"/t/reply.wav"})", std::nullopt},
            {R"(["ready"])", std::nullopt},
            {"loading model...", std::nullopt},
            {"", std::nullopt},
            {"{\"event\":\"ready\",\"x\":\"\xff\"}", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(SpeechWorkerOutput::parseLine(QByteArrayView(c.line)), c.expected);
    }
}

TEST(SpeechWorkerOutput, SkipsLinesThatAreNotJson)
{
    // Each would be a ready event, were it valid JSON.
    const char *lines[] = {
            "{\"event\":\"ready\",\"x\":\"a\x01\"}", // a raw control character
            "{\"event\":\"ready\",\"x\":\"a\tb\"}", // a raw tab
            R"({"event":"ready","x":"\U0041"})",
            R"({"event":"ready","x":"\ud800"})",
            "{\"event\":\"ready\",\"x\":\"\\\xff\"}", // a backslash before a non-UTF-8 byte
            R"({"event":"ready","x":10.})",
            R"({"event":"ready",})",
            R"({"event":"ready"} x)",
            R"({'event':'ready'})",
    };
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(SpeechWorkerOutput::parseLine(QByteArrayView(line)), std::nullopt);
    }
    // The counterpart to the lines above: the same object with valid escapes in "x" is read, so
    // those are refused for their broken syntax and not for having the extra member.
    EXPECT_EQ(SpeechWorkerOutput::parseLine(R"({"event":"ready","x":"\u00e9\t"})"),
              (SpeechWorkerEvent{Kind::ready, std::nullopt}));
}

TEST(SpeechWorkerOutput, JoinsLinesWhereverTheReadsCutThem)
{
    // The noise and the empty line give no event, and the last piece has no newline, so it must
    // stay pending instead of being reported or dropped.
    const QByteArray stream = "noise\n{\"event\":\"ready\"}\n{\"event\":\"complete\",\"output\":"
                              "\"/tmp/语音/reply.wav\"}\n\n{\"event\":\"error\"}\n{\"event\":\"rea";
    const QList<SpeechWorkerEvent> expected = {
            {Kind::ready, std::nullopt},
            {Kind::complete, QStringLiteral("/tmp/语音/reply.wav")},
            {Kind::error, std::nullopt},
    };
    // Every cut into two reads, and byte by byte: inside a multi-byte character too.
    for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        // A fresh reader for each cut, because every pass leaves an unfinished line behind. The
        // first and last cuts also cover an empty read.
        SpeechWorkerOutput output;
        QList<SpeechWorkerEvent> events = output.consume(stream.first(cut));
        events += output.consume(stream.sliced(cut));
        EXPECT_EQ(events, expected);
        // The 13 bytes after the last newline are all that remains; bytes of finished lines must
        // not pile up.
        EXPECT_EQ(output.pendingBytes(), qsizetype(std::strlen("{\"event\":\"rea")));
    }
    SpeechWorkerOutput bytewise;
    QList<SpeechWorkerEvent> events;
    for (char byte : stream)
        events += bytewise.consume(QByteArrayView(&byte, 1));
    EXPECT_EQ(events, expected);

    // A new worker starts afresh: the old one's unfinished line is not glued to its first.
    bytewise.reset();
    // Without the reset the pending 13 bytes would lead this line, giving
    // {"event":"rea{"event":"ready"}, which is not JSON, and the ready event would be lost.
    EXPECT_EQ(bytewise.consume("{\"event\":\"ready\"}\n"),
              (QList<SpeechWorkerEvent>{{Kind::ready, std::nullopt}}));
}

TEST(SpeechWorkerOutput, DropsAnOverlongLineAndKeepsReading)
{
    SpeechWorkerOutput output;
    // Six quarters without a newline make one and a half times the limit, so the line passes it in
    // the middle of the reads and not in a single large one.
    const QByteArray flood(SpeechWorkerOutput::maximumLineBytes / 4, 'x');
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(output.consume(flood).isEmpty());
    EXPECT_LE(output.pendingBytes(), SpeechWorkerOutput::maximumLineBytes);
    // The first object still belongs to the overlong line, which ends only at its newline, so it
    // is dropped too. Two lines go in and one event comes out.
    EXPECT_EQ(output.consume("{\"event\":\"ready\"}\n{\"event\":\"ready\"}\n"),
              (QList<SpeechWorkerEvent>{{Kind::ready, std::nullopt}}));
}
