// The runtime's command line and the files the runner and the child exchange.
#include "runtime/ModelRunner.h"

#include "platform/FileOps.h"
#include "platform/JsonReader.h"
#include "platform/JsonWriter.h"
#include "platform/Text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <unistd.h>

namespace nimbra {

namespace {

// A limit in bytes of finished JSON. writeHistoryFile compares with a strict greater-than, so a
// history of exactly this size is still written.
constexpr qsizetype historyFileBytes = 65536;

const QString openTag = QStringLiteral("<think>");
const QString closeTag = QStringLiteral("</think>");

// Writes the entries from index `from` to the end, so a caller drops the oldest ones by raising
// `from`. The document looks like {"messages":[{"content":"hi","role":"user"}],"version":1}.
QByteArray serializedHistory(const QList<PromptBuilder::HistoryEntry> &payload, qsizetype from)
{
    json::JsonWriter writer;
    writer.beginObject().key("messages").beginArray();
    for (qsizetype i = from; i < payload.size(); ++i)
        writer.beginObject()
                .key("content")
                .value(payload[i].content)
                .key("role")
                .value(payload[i].role)
                .endObject();
    writer.endArray().key("version").value(1).endObject();
    return writer.take();
}

// Where the bytes stop being whole characters: the start of a multi-byte character cut short by
// the end of the read, or the end.
qsizetype completeCharacters(const QByteArray &bytes)
{
    const qsizetype size = bytes.size();
    // A UTF-8 character has at most four bytes, so the lead of a cut one is found within four
    // steps back from the end.
    for (qsizetype back = 1; back <= 4 && back <= size; ++back) {
        const auto byte = static_cast<unsigned char>(bytes[size - back]);
        if ((byte & 0xc0) == 0x80)
            continue; // a continuation byte: its lead is further back
        // The lead byte tells how long its character is. A byte that can't lead one counts as
        // length 1, so it goes on to the decoder and is not held back for bytes that never come.
        const qsizetype length = byte < 0x80 ? 1
                : (byte & 0xe0) == 0xc0      ? 2
                : (byte & 0xf0) == 0xe0      ? 3
                : (byte & 0xf8) == 0xf0      ? 4
                                             : 1;
        // With E4 BD at the end, the lead E4 is found at back = 2 and asks for 3 bytes, so the
        // result is size - 2 and both bytes wait. Once a third byte follows, back is 3 and
        // everything is whole.
        return length > back ? size - back : size;
    }
    // Reached for empty input, or when only continuation bytes were seen: there is no lead to wait
    // for.
    return size;
}

// One line of the child's event stream; members of another type read as absent.
struct StreamEvent {
    std::optional<QString> event;
    std::optional<QString> text;
    std::optional<QString> reply;
};

std::optional<StreamEvent> readStreamEvent(const QString &line)
{
    const auto event = json::decodeObject<StreamEvent>(line.toUtf8(), [](json::Value &root) {
        StreamEvent event;
        json::readObject(root, "event", json::lenient("event", event.event),
                         json::lenient("text", event.text), json::lenient("reply", event.reply));
        return event;
    });
    // A line that fails to decode becomes nullopt too, so consumeStreamOutput skips it and the
    // stream goes on.
    return event.value_or(std::nullopt);
}

} // namespace

// The mode picks the child's subcommand and its fixed sampling options. An empty list means that
// the mode has no command line. The picture and deep thinking are looked at only in assistant
// mode, the workspace only in agent mode.
QStringList ModelRunner::arguments(const QString &messageFile, const std::optional<QUrl> &imageURL,
                                   AnswerMode mode, bool deepThinkingEnabled,
                                   const std::optional<QString> &agentWorkspacePath)
{
    const QString messageArgument = QStringLiteral("--message-file=") + messageFile;
    switch (mode) {
    case AnswerMode::assistant:
        // Tested before deep thinking, so a turn with a picture ignores that switch.
        if (imageURL)
            return {QStringLiteral("vision-generate"), QStringLiteral("--image"), imageURL->path(),
                    messageArgument};
        // The one list that asks for --stream, whose event lines consumeStreamOutput reads.
        if (deepThinkingEnabled)
            return {QStringLiteral("open-generate"), messageArgument,
                    QStringLiteral("--temperature"), QStringLiteral("0.6"),
                    QStringLiteral("--max-tokens"),  QStringLiteral("768"),
                    QStringLiteral("--thinking"),    QStringLiteral("--stream")};
        return {QStringLiteral("open-generate"), messageArgument,
                QStringLiteral("--temperature"), QStringLiteral("0.2"),
                QStringLiteral("--max-tokens"),  QStringLiteral("256")};
    case AnswerMode::reasoning:
        return {QStringLiteral("math-generate"), messageArgument,
                QStringLiteral("--max-tokens"),  QStringLiteral("512"),
                QStringLiteral("--temperature"), QStringLiteral("0.6")};
    case AnswerMode::native:
        return {QStringLiteral("chat"),
                QStringLiteral("--device"),
                QStringLiteral("mps"),
                QStringLiteral("--checkpoint"),
                QStringLiteral("artifacts/demo/checkpoints/final.pt"),
                QStringLiteral("--tokenizer"),
                QStringLiteral("artifacts/demo/tokenizer.model"),
                messageArgument,
                QStringLiteral("--temperature"),
                QStringLiteral("0.2"),
                QStringLiteral("--top-k"),
                QStringLiteral("20"),
                QStringLiteral("--max-new-tokens"),
                QStringLiteral("80")};
    case AnswerMode::image: return {};
    case AnswerMode::agent:
        // A missing workspace becomes an empty argument, which keeps the place after --workspace
        // filled. Without it the message argument would slide into that place.
        return {QStringLiteral("agent-run"),
                QStringLiteral("--workspace"),
                agentWorkspacePath.value_or(QString()),
                messageArgument,
                QStringLiteral("--answer"),
                QStringLiteral("--max-tokens"),
                QStringLiteral("384")};
    }
    return {};
}

// Only the root of the file system counts. False for a missing path means just that no root was
// named, not that a workspace was chosen.
bool ModelRunner::isUnsafeAgentWorkspace(const std::optional<QString> &path)
{
    if (!path)
        return false;
    // Lexically the root ("/", "/.", "/a/.."), or a link that leads to it.
    const QString absolute = path->startsWith(u'/') ? *path : QDir::currentPath() + u'/' + *path;
    if (text::standardizedPath(absolute) == u"/")
        return true;
    // canonicalFilePath follows links and gives an empty string for a path that does not exist, so
    // such a path is judged by the lexical test alone.
    const QString resolved = QFileInfo(absolute).canonicalFilePath();
    return resolved == u"/";
}

// Three outcomes: a failure, an empty optional when there is nothing to remember and no file was
// made, or the path of the written file.
tl::expected<std::optional<QString>, ModelRunFailure> ModelRunner::writeHistoryFile(
        const QList<WorkspaceMessage> &messages, const QString &folder)
{
    const QList<PromptBuilder::HistoryEntry> payload = PromptBuilder::localHistory(messages);
    if (payload.isEmpty())
        return std::optional<QString>{};
    qsizetype from = 0;
    QByteArray bytes = serializedHistory(payload, from);
    // localHistory bounds scalars, not bytes: 16000 scalars can take 64000 bytes in UTF-8 before
    // keys and escapes are added. So the finished JSON is measured, and the oldest entry dropped,
    // until it fits or one entry is left.
    while (bytes.size() > historyFileBytes && payload.size() - from > 1)
        bytes = serializedHistory(payload, ++from);
    if (bytes.size() > historyFileBytes)
        return tl::unexpected(ModelRunFailure(ModelRunError::configuration(
                QStringLiteral("本次会话记忆过长，请关闭记忆后重试。"))));
    const QString path = folder + QStringLiteral("/history.json");
    // Mode 0600 leaves the conversation readable and writable by its owner alone.
    auto file = files::createExclusive(path, 0600);
    if (!file)
        return tl::unexpected(ModelRunFailure(file.error()));
    if (auto written = files::writeAll(file->fd.get(), bytes.constData(), bytes.size(), path);
        !written)
        return tl::unexpected(ModelRunFailure(written.error()));
    return std::optional<QString>(path);
}

// Puts the text into a file whose path `arguments` passes on, so the message itself does not
// appear on the command line. Nothing is added to it, not even a final line feed.
tl::expected<QString, ModelRunFailure> ModelRunner::writeMessageFile(const QString &message,
                                                                     const QString &folder)
{
    const QString path = folder + QStringLiteral("/message.txt");
    auto file = files::createExclusive(path, 0600);
    if (!file)
        return tl::unexpected(ModelRunFailure(file.error()));
    const QByteArray bytes = message.toUtf8();
    if (auto written = files::writeAll(file->fd.get(), bytes.constData(), bytes.size(), path);
        !written)
        return tl::unexpected(ModelRunFailure(written.error()));
    return path;
}

// Takes in whatever the child has written since the last call. `state` carries the read position,
// a cut character, the unfinished line and the texts from call to call, so one stream needs the
// same `state` throughout.
void ModelRunner::consumeStreamOutput(int reader, StreamState &state,
                                      const std::function<void(const QString &)> &onUpdate)
{
    // Without a listener nothing is read at all: the offset stays put and completedReply is not
    // filled.
    if (!onUpdate)
        return;
    QByteArray chunk;
    char block[65536];
    for (;;) {
        // pread takes its position from `state` and leaves the descriptor's own offset alone; it
        // needs a seekable file, not a pipe. With offset 100 and one full block read, the next
        // read starts at 65636.
        const ssize_t got
                = ::pread(reader, block, sizeof block, off_t(state.offset + quint64(chunk.size())));
        if (got < 0 && errno == EINTR)
            continue;
        // Zero is the end for now. An error also ends the loop, but the bytes gathered so far are
        // still used, and the next call starts right after them.
        if (got <= 0)
            break;
        chunk.append(block, got);
    }
    if (chunk.isEmpty())
        return;
    state.offset += quint64(chunk.size());
    // A character cut by the end of this read waits for its other bytes; no byte is read twice.
    QByteArray bytes = state.partialCharacter + chunk;
    const qsizetype whole = completeCharacters(bytes);
    // The tail has to be saved before the truncation below discards it.
    state.partialCharacter = bytes.mid(whole);
    bytes.truncate(whole);
    // A bad byte costs one replacement character: dropping the whole read instead would make the
    // text depend on how the child's writes happened to be cut into reads.
    state.buffer += QString::fromUtf8(bytes);

    // A line ends at a line feed that is a character of its own: CR LF does not end a line.
    qsizetype start = 0;
    for (qsizetype i = 0; i < state.buffer.size(); ++i) {
        if (state.buffer[i] != u'\n' || (i > 0 && state.buffer[i - 1] == u'\r'))
            continue;
        const QString line = state.buffer.sliced(start, i - start);
        // Moved on before the line is judged, so a line that is skipped is consumed all the same.
        start = i + 1;
        const std::optional<StreamEvent> event = readStreamEvent(line);
        if (!event || !event->event)
            continue;
        if (*event->event == u"delta" && event->text) {
            const QString &piece = *event->text;
            // rawText keeps the tags as sent, while `visible` works them out of the text. The
            // listener gets the builder's text, not the bare piece.
            state.rawText += piece;
            state.visible.append(piece);
            onUpdate(state.visible.visible());
        } else if (*event->event == u"complete") {
            // An empty reply does not erase an earlier one; a later reply that has text replaces
            // it.
            if (event->reply && !event->reply->isEmpty())
                state.completedReply = *event->reply;
        }
    }
    // What follows the last line end stays for the next call: "a\nb" leaves "b", which is parsed
    // only once its line feed arrives.
    state.buffer.remove(0, start);
}

// The same two stages as ThinkingTextBuilder, on a whole text: "<think>a</think>b" gives "a", a
// blank line, then "b". Only the first closing tag is replaced; later ones stay as text.
QString ModelRunner::visibleThinkingText(const QString &streamed)
{
    QString text = streamed;
    text.remove(openTag);
    const qsizetype closing = text.indexOf(closeTag);
    if (closing < 0)
        return text;
    return text.left(closing) + QStringLiteral("\n\n") + text.mid(closing + closeTag.size());
}

// Keeps m_visible equal to visibleThinkingText of all pieces so far without redoing the whole
// text. m_stage holds the text without opening tags, m_pending the undecided end. After "<thi" the
// visible text is "<thi"; after "nk>ok" it is "ok".
void ThinkingTextBuilder::append(QStringView piece)
{
    // Stage one: remove "<think>", scanning left to right; an end that may still become the tag
    // waits in m_pending.
    const QString text = m_pending + piece;
    const qsizetype stageBefore = m_stage.size();
    // The last call showed the pending end as plain text. It comes off here because it is part of
    // `text` and is about to be judged again.
    m_visible.chop(m_pending.size());
    m_pending.clear();
    qsizetype position = 0;
    for (;;) {
        const qsizetype found = text.indexOf(openTag, position);
        if (found < 0)
            break;
        m_stage += QStringView(text).sliced(position, found - position);
        position = found + openTag.size();
    }
    qsizetype rest = text.size();
    // The longest tail is tried first so that the whole possible start is held back. Six
    // characters are enough, since a complete tag of seven was removed above.
    for (qsizetype tail = std::min<qsizetype>(openTag.size() - 1, text.size() - position); tail > 0;
         --tail) {
        if (openTag.startsWith(QStringView(text).last(tail))) {
            rest = text.size() - tail;
            break;
        }
    }
    m_stage += QStringView(text).sliced(position, rest - position);
    m_pending = text.sliced(rest);

    // Stage two: the first "</think>" becomes a blank line.
    if (m_closingAt < 0) {
        // A closing tag may straddle two calls, so the search starts seven characters before the
        // newly added text.
        const qsizetype searchFrom = std::max<qsizetype>(0, stageBefore - (closeTag.size() - 1));
        m_closingAt = m_stage.indexOf(closeTag, searchFrom);
        if (m_closingAt >= 0) {
            // Rebuilt from the start, because the first part of the tag may already have been
            // shown.
            m_visible = m_stage.left(m_closingAt) + QStringLiteral("\n\n")
                    + m_stage.mid(m_closingAt + closeTag.size());
        } else {
            m_visible += QStringView(m_stage).sliced(stageBefore);
        }
    } else {
        m_visible += QStringView(m_stage).sliced(stageBefore);
    }
    // The undecided end is shown at once instead of being delayed; the next call takes it back
    // off.
    m_visible += m_pending;
}

// The child's own error output is only searched, never returned: the user sees one of two fixed
// texts.
QString ModelRunner::safeRuntimeErrorMessage(const QByteArray &standardError, bool isVisionRequest)
{
    const QString general = QStringLiteral("本地模型暂时无法完成请求，请重试。");
    if (!isVisionRequest)
        return general;
    // Output that is not valid UTF-8 is treated as empty and leads to the general message.
    // Lower-casing lets the lower-case patterns below match in any case.
    const QString text = text::decodeUtf8Strict(standardError).value_or(QString()).toLower();
    if (text.contains(u"requirements-vision") || text.contains(u"no module named 'mlx_vlm'")
        || text.contains(u"no module named \"mlx_vlm\""))
        return QStringLiteral("本地视觉能力尚未安装完成，请安装视觉依赖后重试。");
    return general;
}

} // namespace nimbra
