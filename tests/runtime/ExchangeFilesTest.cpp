/*
 * Checks how ModelRunner and PromptBuilder prepare a request for the local model and read its
 * output back, without starting a process. On the way in, messages are trimmed to a bounded
 * history, written to a private JSON file and named on a command line that depends on the answer
 * mode. On the way out, appended lines of JSON events are read piece by piece, with a StreamState
 * carrying the unfinished parts from one call to the next. The visible text is computed both from
 * the whole stream and incrementally, and the two must agree.
 */
#include "runtime/ModelRunner.h"

#include "platform/Text.h"
#include "support/TestSupport.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace nimbra;

namespace {

WorkspaceMessage message(const QString &text,
                         WorkspaceMessage::Role role = WorkspaceMessage::Role::user)
{
    return WorkspaceMessage{.role = role, .text = text};
}

// The default letter is one scalar but three bytes in UTF-8, so a limit counted in bytes would
// give different results from one counted in scalars.
QString letters(qsizetype count, QChar letter = u'字')
{
    return QString(count, letter);
}

} // namespace

TEST(RuntimeCommandLine, ArgumentsForEveryMode)
{
    // The message's own file, in a folder whose name needs no quoting either.
    const QString m = QStringLiteral("/run/user/1000/nimbra/运行 -1/message.txt");
    const QUrl image = QUrl::fromLocalFile(QStringLiteral("/tmp/照片 1.jpg"));
    // Option and path form a single argument, so the space in the folder name needs no quoting.
    // The message text itself does not appear on the command line.
    const QString msg = QStringLiteral("--message-file=") + m;
    struct Case {
        AnswerMode mode;
        std::optional<QUrl> image;
        bool thinking;
        std::optional<QString> workspace;
        QStringList arguments;
    };
    // In assistant mode an image takes precedence over thinking: the third row asks for both and
    // gets neither a thinking nor a stream flag. Reasoning and agent mode ignore the image. The
    // agent's workspace is passed exactly as given, including spaces and "..", and becomes an
    // empty argument when there is none, so the option keeps its value slot. Image mode yields no
    // arguments.
    const Case cases[] = {
            {AnswerMode::assistant,
             {},
             false,
             {},
             {u"open-generate"_qs, msg, u"--temperature"_qs, u"0.2"_qs, u"--max-tokens"_qs,
              u"256"_qs}},
            {AnswerMode::assistant,
             {},
             true,
             {},
             {u"open-generate"_qs, msg, u"--temperature"_qs, u"0.6"_qs, u"--max-tokens"_qs,
              u"768"_qs, u"--thinking"_qs, u"--stream"_qs}},
            {AnswerMode::assistant,
             image,
             true,
             {},
             {u"vision-generate"_qs, u"--image"_qs, u"/tmp/照片 1.jpg"_qs, msg}},
            {AnswerMode::reasoning,
             image,
             true,
             {},
             {u"math-generate"_qs, msg, u"--max-tokens"_qs, u"512"_qs, u"--temperature"_qs,
              u"0.6"_qs}},
            {AnswerMode::native,
             {},
             false,
             {},
             {u"chat"_qs, u"--device"_qs, u"mps"_qs, u"--checkpoint"_qs,
              u"artifacts/demo/checkpoints/final.pt"_qs, u"--tokenizer"_qs,
              u"artifacts/demo/tokenizer.model"_qs, msg, u"--temperature"_qs, u"0.2"_qs,
              u"--top-k"_qs, u"20"_qs, u"--max-new-tokens"_qs, u"80"_qs}},
            {AnswerMode::agent,
             image,
             false,
             u" /w/../x "_qs,
             {u"agent-run"_qs, u"--workspace"_qs, u" /w/../x "_qs, msg, u"--answer"_qs,
              u"--max-tokens"_qs, u"384"_qs}},
            {AnswerMode::agent,
             {},
             false,
             {},
             {u"agent-run"_qs, u"--workspace"_qs, QString(), msg, u"--answer"_qs,
              u"--max-tokens"_qs, u"384"_qs}},
            {AnswerMode::image, {}, false, {}, {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ModelRunner::arguments(m, c.image, c.mode, c.thinking, c.workspace), c.arguments)
                << toRaw(c.mode).toStdString();
}

// A workspace counts as unsafe here when it leads to the file system root, however it is written.
TEST(RuntimeCommandLine, UnsafeAgentWorkspaces)
{
    nimbra::test::ScratchHome home;
    const QString toRoot = home.filePath(QStringLiteral("root-link"));
    QFile::link(QStringLiteral("/"), toRoot);
    struct Case {
        std::optional<QString> path;
        bool unsafe;
    };
    // The path is resolved before it is judged: /a/b/../../.. climbs past both folders and ends at
    // the root. Links are followed as well, so a link to the root is unsafe, while /tmp reached
    // through that link is as acceptable as /tmp itself. No workspace at all is not reported as
    // unsafe.
    const Case cases[] = {
            {std::nullopt, false},        {u"/"_qs, true},
            {u"/./."_qs, true},           {u"/tmp/.."_qs, true},
            {u"/a/b/../../.."_qs, true},  {u"/tmp"_qs, false},
            {u"/home/u/项目"_qs, false},  {toRoot, true},
            {toRoot + u"/tmp"_qs, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ModelRunner::isUnsafeAgentWorkspace(c.path), c.unsafe)
                << c.path.value_or(u"(none)"_qs).toStdString();
}

TEST(RuntimeExchangeFiles, HistoryIsBoundedFromTheNewestEnd)
{
    using Entries = QList<PromptBuilder::HistoryEntry>;
    // Sizes are compared instead of texts, which shows at once how much of each message survived.
    // They are counted in scalars and listed oldest first.
    auto contents = [](const Entries &entries) {
        QList<qsizetype> sizes;
        for (const auto &entry : entries)
            sizes.append(text::scalarCount(entry.content));
        return sizes;
    };
    struct Case {
        const char *name;
        QList<WorkspaceMessage> messages;
        QList<qsizetype> kept;
    };
    // After the oldest message come twelve that alternate between blank and "x", which leaves six.
    // If blanks were dropped before the window of twelve is taken, "oldest" would slip in as a
    // seventh entry.
    QList<WorkspaceMessage> thirteen;
    for (int i = 0; i < 13; ++i)
        thirteen.append(message(i == 0 ? u"oldest"_qs : (i % 2 ? u"  "_qs : u"x"_qs)));
    // The budget is spent from the newest message backwards. In the last row 2500 + 3 * 4000 =
    // 14500 of the 16000 are used, so the message of 3000 keeps its last 1500 and the one before
    // it gets nothing.
    const Case cases[] = {
            {"empty", {}, {}},
            {"all blank", {message(u" \n"_qs), message(u"\t"_qs)}, {}},
            {"thirteen: the oldest never counts", thirteen, {1, 1, 1, 1, 1, 1}},
            {"5000 keeps its last 4000", {message(letters(5000))}, {4000}},
            {"budget of 16000",
             {message(u"older"_qs), message(letters(4000)), message(letters(4000)),
              message(letters(4000)), message(letters(4000))},
             {4000, 4000, 4000, 4000}},
            {"1500 left",
             {message(u"never"_qs), message(letters(3000)), message(letters(4000)),
              message(letters(4000)), message(letters(4000)), message(letters(2500))},
             {1500, 4000, 4000, 4000, 2500}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(contents(PromptBuilder::localHistory(c.messages)), c.kept) << c.name;

    const auto kept = PromptBuilder::localHistory(
            {message(u"  first\nline  "_qs),
             message(letters(3) + u"尾"_qs, WorkspaceMessage::Role::assistant)});
    ASSERT_EQ(kept.size(), 2);
    // Trimming affects the ends only; the line break inside the text stays.
    EXPECT_EQ(kept[0], (PromptBuilder::HistoryEntry{u"user"_qs, u"first\nline"_qs}));
    EXPECT_EQ(kept[1].role, u"assistant"_qs);
    // A long message loses its beginning, never its end.
    EXPECT_TRUE(
            PromptBuilder::localHistory({message(letters(4999) + u"末"_qs)})[0].content.endsWith(
                    u'末'));
}

TEST(RuntimeExchangeFiles, HistoryFileDropsOldEntriesToFit)
{
    nimbra::test::ScratchHome home;
    // A history with nothing but blanks is a success without a file. The outer result reports
    // failure, and the inner optional says whether a file was written.
    EXPECT_EQ(*ModelRunner::writeHistoryFile({message(u" \n"_qs)}, home.path()), std::nullopt);

    // Control characters are escaped to six bytes each: four such messages of 4000 scalars need
    // 96 KB, so the oldest two are left out to fit 64 KiB. (One message alone always fits.)
    QList<WorkspaceMessage> heavy;
    // Each message is a digit, 3998 control characters and a "z", so 4000 scalars and about 23990
    // bytes once escaped. Three would take about 71970 bytes and two take 47980, so two fit into
    // 65536. The four together stay within the budget of 16000 scalars, so the byte limit alone
    // removes the older ones. The digit shows which messages survived.
    for (int i = 0; i < 4; ++i)
        heavy.append(message(QString::number(i) + QString(3998, QChar(0x01)) + u'z'));
    const auto written = ModelRunner::writeHistoryFile(heavy, home.path());
    ASSERT_TRUE(written && *written);
    const QByteArray bytes = nimbra::test::readAll(**written);
    EXPECT_LE(bytes.size(), 65536);
    // The conversation may be read and written by its owner only.
    EXPECT_EQ(nimbra::test::fileMode(**written), 0600);
    // The file begins with message 2, so the oldest were dropped and the remaining ones keep their
    // order.
    EXPECT_TRUE(bytes.startsWith(R"({"messages":[{"content":"2)")) << bytes.left(40).toStdString();
    EXPECT_TRUE(bytes.endsWith(R"("role":"user"}],"version":1})"));
    // The member name occurs once per message, which makes this a count of the entries.
    EXPECT_EQ(bytes.count("\"role\""), 2);

    // A history file is never written through an existing file or link.
    const auto again = ModelRunner::writeHistoryFile(heavy, home.path());
    EXPECT_FALSE(again);
}

TEST(RuntimeExchangeFiles, StreamReaderHandlesSplitLinesAndSplitCharacters)
{
    nimbra::test::ScratchHome home;
    const QString path = home.filePath(QStringLiteral("stdout.json"));
    const int writer
            = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A second descriptor has its own file position, so writing does not move the place where the
    // reader continues.
    const int reader = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    ASSERT_GE(writer, 0);
    QStringList updates;
    const auto onUpdate = [&](const QString &visible) { updates.append(visible); };
    StreamState state;
    const QByteArray stream = QStringLiteral(R"({"event":"delta","text":"<think>想"}
{"event":"delta","text":"一想</think>答"}
{"event":"complete","reply":"答案"}
{"event":"complete","reply":""}
not json
{"event":"delta","text":"案"}
{"event":"delta","text":"crlf"})"
                                             "\r\n")
                                      .toUtf8();
    // Feed it in awkward pieces: inside a line, inside a three-byte character, one byte at a time.
    const qsizetype cuts[] = {5, 31, 32, 33, 60, 61, 62, 100, stream.size()};
    qsizetype done = 0;
    // The same state is passed each time, so an unfinished line is completed by a later piece.
    for (qsizetype cut : cuts) {
        ASSERT_EQ(::write(writer, stream.constData() + done, size_t(cut - done)), cut - done);
        done = cut;
        ModelRunner::consumeStreamOutput(reader, state, onUpdate);
    }
    // The offset counts bytes consumed from the file, including those still waiting in the buffer.
    EXPECT_EQ(state.offset, quint64(stream.size()));
    // Three deltas give three updates, each holding the whole visible text so far. The complete
    // events and the line that is not JSON add none, and a delta arriving after a complete event
    // is still shown.
    EXPECT_EQ(updates, (QStringList{u"想"_qs, u"想一想\n\n答"_qs, u"想一想\n\n答案"_qs}));
    // The later complete event with an empty reply does not overwrite the one already received.
    EXPECT_EQ(state.completedReply, u"答案"_qs);
    EXPECT_EQ(state.rawText, u"<think>想一想</think>答案"_qs);
    EXPECT_TRUE(state.buffer.endsWith(u"\r\n"_qs)) << "a CR LF line is never split";

    // Without a handler nothing is read at all.
    StreamState untouched;
    ModelRunner::consumeStreamOutput(reader, untouched, {});
    EXPECT_EQ(untouched.offset, 0u);
    ::close(writer);
    ::close(reader);
}

TEST(RuntimeExchangeFiles, VisibleThinkingText)
{
    struct Case {
        QString streamed, visible;
    };
    // Opening tags are removed first, in one pass, and then the first closing tag becomes a blank
    // line. In "</thi<think>nk>x" the removal joins the rest into "</think>x", which then turns
    // into "\n\nx". In "<thi<think>nk>x" the newly formed opening tag stays, because the text is
    // not searched again. Tags must be in lower case.
    const Case cases[] = {
            {u"<think>plan</think>answer"_qs, u"plan\n\nanswer"_qs},
            {u"<think>plan"_qs, u"plan"_qs},
            {u"a</think>b</think>c"_qs, u"a\n\nb</think>c"_qs},
            {u"<THINK>x</THINK>"_qs, u"<THINK>x</THINK>"_qs},
            {u"<thi<think>nk>x"_qs, u"<think>x"_qs},
            {u"</thi<think>nk>x"_qs, u"\n\nx"_qs},
            {u""_qs, u""_qs},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ModelRunner::visibleThinkingText(c.streamed), c.visible)
                << c.streamed.toStdString();
}

// Whatever pieces the text arrives in, the builder must show the same as visibleThinkingText does
// for everything received so far.
TEST(RuntimeExchangeFiles, IncrementalVisibleTextEqualsTheWholeRecomputation)
{
    // The nested and repeated tags are the hard cases: removing one tag can form another, and a
    // piece can end in the middle of a tag.
    const QString samples[] = {
            u"<think>思考中</think>最终答案<think>再想</think>尾"_qs,
            u"<thi<think>nk>x</thi<think>nk>y</think>"_qs,
            u"<<think>think>>></think></think><think"_qs,
            u"plain text without tags"_qs,
    };
    // The fixed seed makes a failing split repeatable.
    QRandomGenerator random(7);
    for (const QString &sample : samples) {
        for (int round = 0; round < 200; ++round) {
            ThinkingTextBuilder builder;
            QString streamed;
            for (qsizetype at = 0; at < sample.size();) {
                const qsizetype length = 1 + random.bounded(4);
                const QString piece = sample.mid(at, length);
                // The last piece can be shorter than requested, so the position advances by its
                // actual size.
                at += piece.size();
                streamed += piece;
                builder.append(piece);
                // Checked after each piece, not just at the end. A partial "<thi" is visible as
                // plain text and has to disappear again once the tag is complete, so the visible
                // text can also shrink.
                ASSERT_EQ(builder.visible(), ModelRunner::visibleThinkingText(streamed))
                        << streamed.toStdString();
            }
        }
    }
}

TEST(RuntimeExchangeFiles, StandardErrorSelectsOneOfTwoMessages)
{
    const QString general = u"本地模型暂时无法完成请求，请重试。"_qs;
    const QString vision = u"本地视觉能力尚未安装完成，请安装视觉依赖后重试。"_qs;
    struct Case {
        QByteArray error;
        bool visionRequest;
        QString message;
    };
    // The vision message needs both a vision request and a known marker in the error output,
    // matched regardless of case and quote style. Output that is not valid UTF-8 gets the general
    // message even though it contains a marker. Either way the user sees a fixed text and not the
    // error output itself.
    const Case cases[] = {
            {"ModuleNotFoundError: No module named 'mlx_vlm'", true, vision},
            {"No module named \"MLX_VLM\"", true, vision},
            {"see requirements-vision.lock", true, vision},
            {"No module named 'mlx_vlm'", false, general},
            {"Traceback: something else", true, general},
            {"\xff\xfe requirements-vision", true, general},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ModelRunner::safeRuntimeErrorMessage(c.error, c.visionRequest), c.message)
                << c.error.toStdString();
}
