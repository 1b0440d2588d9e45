/*
 * Splits a reply into blocks in one pass over its lines. Lines gather as views until a marker or
 * fence ends the current block; a flush then turns them into a block and empties the list.
 * insideThinking and insideCode decide what a line means and are not both true, since each is set
 * only while the other is clear. The views point into the normalized copy, which must stay
 * unchanged until parse returns.
 */
#include "messages/MessageContentParser.h"

#include <QStringView>

#include <vector>

namespace nimbra {

namespace {

// An ideographic space counts as a separator and is trimmed; a lone carriage return is a control
// character and stays.
bool isTrimmed(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

QStringView trimmedLine(QStringView line)
{
    qsizetype start = 0, end = line.size();
    while (start < end && isTrimmed(line[start]))
        ++start;
    while (end > start && isTrimmed(line[end - 1]))
        --end;
    return line.sliced(start, end - start);
}

bool isBlank(QStringView line)
{
    return trimmedLine(line).isEmpty();
}

// The gathered lines without the blank lines at either end, joined by line feeds; the lines
// themselves stay as they were.
QString trimmedBlankLines(const std::vector<QStringView> &lines)
{
    // For the lines "", "a", "", "b", "" start ends at 1 and end at 4, giving "a\n\nb": the blank
    // line in the middle is kept.
    size_t start = 0, end = lines.size();
    while (start < end && isBlank(lines[start]))
        ++start;
    while (end > start && isBlank(lines[end - 1]))
        --end;
    // Must come before the length is computed: with nothing left, end - start - 1 would wrap
    // around.
    if (start == end)
        return {};
    qsizetype length = qsizetype(end - start - 1);
    for (size_t i = start; i < end; ++i)
        length += lines[i].size();
    QString result;
    result.reserve(length);
    for (size_t i = start; i < end; ++i) {
        if (i > start)
            result.append(u'\n');
        result.append(lines[i]);
    }
    return result;
}

} // namespace

QList<MessageContentBlock> MessageContentParser::parse(const QString &input)
{
    // Models on some platforms end lines with CR LF; markers and fences must still be found, and a
    // fence's language must not become "\r".
    QString normalized = input;
    if (input.contains(u'\r'))
        normalized.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    const QStringView text(normalized);
    static const QString open = thinkingOpenMarker();
    static const QString close = thinkingCloseMarker();
    static const QString fence = QStringLiteral("```");

    QList<MessageContentBlock> blocks;
    std::vector<QStringView> gathered;
    std::optional<QString> language;
    bool insideCode = false, insideThinking = false;

    const auto flushText = [&] {
        QString content = trimmedBlankLines(gathered);
        if (!content.isEmpty())
            blocks.append(MessageContentBlock::text(std::move(content)));
        gathered.clear();
    };
    const auto flushThinking = [&] {
        QString content = trimmedBlankLines(gathered);
        if (!content.isEmpty())
            blocks.append(MessageContentBlock::thinking(std::move(content)));
        gathered.clear();
    };
    // Unlike the other two flushes this one also appends an empty block, so a fence pair with
    // nothing between still shows as code.
    const auto flushCode = [&] {
        blocks.append(MessageContentBlock::code(std::move(language), trimmedBlankLines(gathered)));
        // A moved-from optional still holds a value, so without the reset the next fence without a
        // name would get a language.
        language.reset();
        gathered.clear();
    };

    qsizetype lineStart = 0;
    while (true) {
        const qsizetype lineEnd = text.indexOf(u'\n', lineStart);
        const QStringView line
                = text.sliced(lineStart, (lineEnd < 0 ? text.size() : lineEnd) - lineStart);
        const QStringView trimmed = trimmedLine(line);
        if (!insideCode && trimmed == open) {
            // A second opening marker inside a section is consumed; the section goes on.
            if (!insideThinking) {
                flushText();
                insideThinking = true;
            }
        } else if (insideThinking && trimmed == close) {
            // A closing marker with no section open does not get here; it is gathered as an
            // ordinary line.
            flushThinking();
            insideThinking = false;
        } else if (!insideThinking && trimmed.startsWith(fence)) {
            if (insideCode) {
                flushCode();
            } else {
                flushText();
                const QStringView name = trimmedLine(trimmed.sliced(3));
                if (!name.isEmpty())
                    language = name.toString();
            }
            insideCode = !insideCode;
        } else {
            gathered.push_back(line);
        }
        // The last line has no line feed, so it is handled before the loop ends. Empty input is
        // one empty line, which flushText drops, giving an empty list.
        if (lineEnd < 0)
            break;
        lineStart = lineEnd + 1;
    }

    if (insideThinking)
        flushThinking();
    else if (insideCode)
        flushCode();
    else
        flushText();
    return blocks;
}

} // namespace nimbra
