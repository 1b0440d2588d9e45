#include "storage/ConversationExporter.h"

#include "platform/Text.h"
#include "storage/WorkspaceJson.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace nimbra {

namespace {

constexpr QStringView userHeading = u"## 你";
constexpr QStringView assistantHeading = u"## Nimbra";
constexpr QStringView payloadEnd = u" -->";
constexpr QStringView exportLinePrefix = u"由 Nimbra 导出 · ";

tl::unexpected<ConversationBackupError> invalidMarkdown()
{
    return tl::unexpected(ConversationBackupError::invalidMarkdown);
}

// Whether `position` falls between two user-perceived characters. The neighbours of a position
// next to ASCII decide it, so a short window spares scanning a long payload line.
bool isCharacterBoundary(QStringView text, qsizetype position)
{
    if (position <= 0 || position >= text.size())
        return true;
    const qsizetype start = std::max<qsizetype>(0, position - 2);
    const qsizetype end = std::min(text.size(), position + 2);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.data() + start, end - start);
    finder.setPosition(position - start);
    return finder.isAtBoundary();
}

// Prefix and suffix tests on whole characters: "# " whose space carries a combining mark is no
// title line, and a marker whose colon carries one opens no payload.
bool beginsWith(QStringView line, QStringView prefix)
{
    return line.startsWith(prefix) && isCharacterBoundary(line, prefix.size());
}

bool endsWith(QStringView line, QStringView suffix)
{
    return line.endsWith(suffix) && isCharacterBoundary(line, line.size() - suffix.size());
}

bool isNewline(char16_t c)
{
    return (c >= 0x000A && c <= 0x000D) || c == 0x0085 || c == 0x2028 || c == 0x2029;
}

// Each newline character becomes a space.
QString flattenedLine(const QString &text)
{
    QString line = text;
    for (QChar &c : line) {
        if (isNewline(c.unicode()))
            c = u' ';
    }
    return line;
}

// Every newline character ends a line of its own, so CR LF leaves an empty line between.
QStringList splitAtNewlines(const QString &text)
{
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (isNewline(text[i].unicode())) {
            lines.append(text.sliced(start, i - start));
            start = i + 1;
        }
    }
    lines.append(text.sliced(start));
    return lines;
}

// UTF-8 takes one to three bytes per UTF-16 unit (four per surrogate pair), so only a text
// between the two bounds needs counting.
bool exceedsUtf8Bytes(QStringView text, qint64 limit)
{
    if (text.size() > limit)
        return true;
    if (text.size() * 3 <= limit)
        return false;
    qint64 bytes = 0;
    const char16_t *c = text.utf16();
    const char16_t *const end = c + text.size();
    for (; c != end; ++c) {
        if (*c < 0x80) {
            bytes += 1;
        } else if (*c < 0x800) {
            bytes += 2;
        } else if (QChar::isHighSurrogate(*c) && c + 1 != end && QChar::isLowSurrogate(c[1])) {
            bytes += 4;
            ++c;
        } else {
            bytes += 3;
        }
    }
    return bytes > limit;
}

} // namespace

QString errorDescription(ConversationBackupError error)
{
    switch (error) {
    case ConversationBackupError::invalidMarkdown:
        return QStringLiteral("这不是可识别的 Nimbra Markdown 对话备份。");
    case ConversationBackupError::payloadTooLarge: return QStringLiteral("Markdown 对话备份过大。");
    }
    return {};
}

QString ConversationExporter::markdown(const ConversationThread &conversation)
{
    // Encoding these types cannot fail, so the payload is never the empty fallback.
    const QString payload = QString::fromLatin1(codec::base64(encodeJson(conversation)));

    QStringList lines;
    lines.reserve(6 + 6 * conversation.messages.size());
    // The heading is one line whatever the title holds, so a title can plant no line of its own
    // (a payload line in particular); the payload keeps the title as it is.
    lines.append(QStringLiteral("# ") + flattenedLine(conversation.title));
    lines.append(QString());
    lines.append(exportLinePrefix + timestamp(conversation.updatedAt));
    lines.append(QString());
    lines.append(QString::fromLatin1(backupMarker) + payload + payloadEnd);
    for (const WorkspaceMessage &message : conversation.messages) {
        lines.append(QString());
        lines.append((message.role == WorkspaceMessage::Role::user ? userHeading : assistantHeading)
                             .toString());
        lines.append(QString());
        lines.append(u'_' + timestamp(message.createdAt) + u'_');
        lines.append(QString());
        lines.append(message.text);
    }
    lines.append(QString());
    return lines.join(u'\n');
}

tl::expected<ConversationThread, ConversationBackupError> ConversationExporter::conversation(
        const QString &text)
{
    const std::optional<QStringView> payload = embeddedPayload(text);
    if (!payload)
        return legacyConversation(text);

    // Sizes are checked before each expensive step: base64 first, then JSON.
    if (exceedsUtf8Bytes(*payload, maximumPayloadTextBytes))
        return tl::unexpected(ConversationBackupError::payloadTooLarge);
    const std::optional<QByteArray> data = codec::decodeBase64Strict(payload->toUtf8());
    if (!data)
        return invalidMarkdown();
    if (data->size() > maximumEmbeddedPayloadBytes)
        return tl::unexpected(ConversationBackupError::payloadTooLarge);

    auto decoded = decodeConversationThread(*data);
    if (!decoded)
        return invalidMarkdown();
    return std::move(*decoded);
}

QString ConversationExporter::safeFilename(const QString &title)
{
    QString name;
    name.reserve(title.size());
    bool inRun = false;
    const qsizetype size = title.size();
    for (qsizetype i = 0; i < size;) {
        char32_t scalar = title[i].unicode();
        qsizetype width = 1;
        if (QChar::isHighSurrogate(scalar) && i + 1 < size
            && QChar::isLowSurrogate(title[i + 1].unicode())) {
            scalar = QChar::surrogateToUcs4(char16_t(scalar), title[i + 1].unicode());
            width = 2;
        }
        if (text::isLetterMarkOrNumber(scalar) || scalar == U'-' || scalar == U'_') {
            name.append(QStringView(title).sliced(i, width));
            inRun = false;
        } else if (!inRun) {
            name.append(u'-');
            inRun = true;
        }
        i += width;
    }

    qsizetype first = 0;
    while (first < name.size() && name[first] == u'-')
        ++first;
    name = text::scalarPrefix(name.sliced(first), maximumFilenameStemScalars);
    qsizetype last = name.size();
    while (last > 0 && name[last - 1] == u'-')
        --last;
    name.truncate(last);
    if (name.isEmpty())
        name = QStringLiteral("Nimbra-对话");
    return name + QStringLiteral(".md");
}

QString ConversationExporter::timestamp(Date date)
{
    return codec::iso8601(date);
}

std::optional<QStringView> ConversationExporter::embeddedPayload(const QString &text)
{
    // The payload line the writer wrote closes the document's head: the title line, an empty
    // line, the export line, an empty line. A marker line anywhere else (inside a message, or
    // planted by a title that older versions wrote across several lines) is text. The head's
    // lines are compared as the writer wrote them, whatever characters the title starts with.
    const QString marker = QString::fromLatin1(backupMarker);
    const QStringView whole(text);
    QStringView previous[4]; // the four lines before the current one, the nearest first
    qsizetype seen = 0;
    qsizetype start = 0;
    for (;;) {
        const qsizetype end = text.indexOf(u'\n', start);
        const QStringView line = whole.sliced(start, (end < 0 ? text.size() : end) - start);
        if (seen >= 4 && line.size() >= marker.size() + payloadEnd.size()
            && beginsWith(line, marker) && endsWith(line, payloadEnd) && previous[0].isEmpty()
            && previous[1].startsWith(exportLinePrefix) && previous[2].isEmpty()
            && previous[3].startsWith(u"# "))
            return line.sliced(marker.size(), line.size() - marker.size() - payloadEnd.size());
        if (end < 0)
            return std::nullopt;
        std::move_backward(previous, previous + 3, previous + 4);
        previous[0] = line;
        ++seen;
        start = end + 1;
    }
}

tl::expected<ConversationThread, ConversationBackupError> ConversationExporter::legacyConversation(
        const QString &text)
{
    const QStringList lines = splitAtNewlines(text);

    const auto titleLine = std::find_if(lines.cbegin(), lines.cend(), [](const QString &line) {
        return beginsWith(line, u"# ");
    });
    if (titleLine == lines.cend())
        return invalidMarkdown();
    const QString title = text::trimmed(titleLine->sliced(2));
    if (title.isEmpty())
        return invalidMarkdown();

    QList<WorkspaceMessage> messages;
    qsizetype index = 0;
    while (index < lines.size()) {
        const std::optional<LegacyHeader> header = legacyHeader(index, lines);
        if (!header) {
            ++index;
            continue;
        }
        qsizetype next = index + 1;
        while (next < lines.size() && !legacyHeader(next, lines))
            ++next;

        // Only exactly empty lines are dropped; a line of spaces is text.
        qsizetype first = header->bodyStart;
        qsizetype last = next;
        while (first < last && lines[first].isEmpty())
            ++first;
        while (last > first && lines[last - 1].isEmpty())
            --last;
        if (first == last)
            return invalidMarkdown();

        WorkspaceMessage message;
        message.role = header->role;
        message.text = lines.sliced(first, last - first).join(u'\n');
        message.createdAt = header->createdAt;
        messages.append(std::move(message));
        index = next;
    }
    if (messages.isEmpty())
        return invalidMarkdown();

    const auto [earliest, latest]
            = std::minmax_element(messages.cbegin(), messages.cend(),
                                  [](const WorkspaceMessage &a, const WorkspaceMessage &b) {
                                      return a.createdAt < b.createdAt;
                                  });
    ConversationThread conversation;
    conversation.title = title;
    conversation.createdAt = earliest->createdAt;
    conversation.updatedAt = latest->createdAt;
    conversation.messages = std::move(messages);
    return conversation;
}

std::optional<ConversationExporter::LegacyHeader> ConversationExporter::legacyHeader(
        qsizetype index, const QStringList &lines)
{
    const std::optional<WorkspaceMessage::Role> headerRole = role(lines[index]);
    if (!headerRole)
        return std::nullopt;
    qsizetype stamp = index + 1;
    while (stamp < lines.size() && lines[stamp].isEmpty())
        ++stamp;
    if (stamp >= lines.size())
        return std::nullopt;
    const QString &line = lines[stamp];
    if (line.size() < 2 || !beginsWith(line, u"_") || !endsWith(line, u"_"))
        return std::nullopt;
    const std::optional<Date> date
            = codec::parseIso8601(QStringView(line).sliced(1, line.size() - 2));
    if (!date)
        return std::nullopt;
    return LegacyHeader{*headerRole, *date, stamp + 1};
}

std::optional<WorkspaceMessage::Role> ConversationExporter::role(const QString &line)
{
    if (line == userHeading)
        return WorkspaceMessage::Role::user;
    if (line == assistantHeading)
        return WorkspaceMessage::Role::assistant;
    return std::nullopt;
}

} // namespace nimbra
