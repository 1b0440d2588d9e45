/*
 * Measures, cuts, splits and decodes text held as UTF-16, and tidies paths purely as strings.
 * Lengths come in three sizes: UTF-16 units, scalars (a surrogate pair, or any single unit outside
 * a pair) and grapheme clusters. A scalar or cluster takes at least one unit, so the cutting
 * functions return early when the unit count already fits the limit. The functions share no state
 * and leave their input unchanged, so they can be called in any order.
 */
#include "platform/Text.h"

#include <QStringDecoder>
#include <QTextBoundaryFinder>

namespace nimbra::text {

namespace {

// Index (in UTF-16 units) just past the first `maximum` scalars, or -1 when the text is shorter.
qsizetype unitsForScalars(QStringView text, qsizetype maximum)
{
    qsizetype scalars = 0;
    const qsizetype size = text.size();
    qsizetype i = 0;
    while (i < size) {
        if (scalars == maximum)
            return i;
        if (QChar::isHighSurrogate(text[i].unicode()) && i + 1 < size
            && QChar::isLowSurrogate(text[i + 1].unicode()))
            i += 2;
        else
            ++i;
        ++scalars;
    }
    // Also reached when the text holds exactly `maximum` scalars, since the limit is tested only
    // while units remain; scalarPrefix() then returns the whole text.
    return -1;
}

char32_t scalarAt(QStringView text, qsizetype i)
{
    const char16_t unit = text[i].unicode();
    if (QChar::isHighSurrogate(unit) && i + 1 < text.size()
        && QChar::isLowSurrogate(text[i + 1].unicode()))
        return QChar::surrogateToUcs4(unit, text[i + 1].unicode());
    // An unpaired surrogate comes back as its own value, so every index below the size gives a
    // result.
    return unit;
}

bool isWhiteSpaceScalar(char32_t c)
{
    return QChar::isSpace(c);
}

} // namespace

qsizetype scalarCount(QStringView text)
{
    // Starts from the unit count and takes one off per surrogate pair: "a" plus one emoji is 3
    // units, less 1, so 2 scalars.
    qsizetype count = text.size();
    const qsizetype size = text.size();
    for (qsizetype i = 0; i + 1 < size; ++i) {
        if (QChar::isHighSurrogate(text[i].unicode())
            && QChar::isLowSurrogate(text[i + 1].unicode())) {
            --count;
            ++i;
        }
    }
    return count;
}

QString scalarPrefix(const QString &text, qsizetype maximum)
{
    if (maximum <= 0)
        return {};
    if (text.size() <= maximum)
        return text;
    const qsizetype end = unitsForScalars(text, maximum);
    return end < 0 ? text : text.first(end);
}

QString scalarSuffix(const QString &text, qsizetype maximum)
{
    if (text.size() <= maximum)
        return text;
    // Walks back from the end, so only the kept part is scanned. With a `maximum` of zero or less
    // the loop never runs and the result is empty.
    qsizetype scalars = 0;
    qsizetype i = text.size();
    while (i > 0 && scalars < maximum) {
        if (i >= 2 && QChar::isLowSurrogate(text[i - 1].unicode())
            && QChar::isHighSurrogate(text[i - 2].unicode()))
            i -= 2;
        else
            --i;
        ++scalars;
    }
    return text.sliced(i);
}

qsizetype graphemeCount(QStringView text)
{
    if (text.isEmpty())
        return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.data(), text.size());
    qsizetype count = 0;
    // The finder starts at 0 and reports the end of each cluster, the last one at the text's size,
    // so boundaries found equal clusters.
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

QString graphemePrefix(const QString &text, qsizetype maximum)
{
    if (maximum <= 0)
        return {};
    if (text.size() <= maximum)
        return text;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    qsizetype position = 0;
    while (count < maximum) {
        const qsizetype next = finder.toNextBoundary();
        // Fewer clusters than `maximum`: nothing to cut.
        if (next == -1)
            return text;
        position = next;
        ++count;
    }
    return text.first(position);
}

bool isLetterMarkOrNumber(char32_t scalar)
{
    switch (QChar::category(scalar)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other: return true;
    default: return false;
    }
}

QString trimmed(const QString &text)
{
    // QChar::isSpace is exactly category Z*, U+0009..U+000D and U+0085.
    return text.trimmed();
}

bool isBlank(QStringView text)
{
    // Empty text counts as blank.
    for (QChar c : text) {
        if (!c.isSpace())
            return false;
    }
    return true;
}

QStringList whitespaceSeparatedWords(QStringView text)
{
    QStringList words;
    if (text.isEmpty())
        return words;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.data(), text.size());
    qsizetype start = 0;
    qsizetype wordStart = -1;
    for (qsizetype end = finder.toNextBoundary(); end != -1; end = finder.toNextBoundary()) {
        // `start` is where the cluster ending at `end` begins. For "a  bc", the space at 1 closes
        // "a", the one at 2 finds no open word, and "bc" opens at 3.
        const bool space = isWhiteSpaceScalar(scalarAt(text, start));
        if (space && wordStart >= 0) {
            words.append(text.sliced(wordStart, start - wordStart).toString());
            wordStart = -1;
        } else if (!space && wordStart < 0) {
            wordStart = start;
        }
        start = end;
    }
    // The last word has no space after it to close it.
    if (wordStart >= 0)
        words.append(text.sliced(wordStart).toString());
    return words;
}

std::optional<QString> decodeUtf8Strict(QByteArrayView bytes)
{
    // Without ConvertInitialBom the decoder would drop a leading U+FEFF.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless
                                   | QStringDecoder::Flag::ConvertInitialBom);
    // The conversion runs when the result becomes a QString, so hasError() means something only
    // after this line.
    QString result = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return result;
}

QString standardizedPath(const QString &path)
{
    if (path.isEmpty())
        return path;
    const bool absolute = path.startsWith(u'/');
    QStringList kept;
    for (const QString &component : path.split(u'/', Qt::SkipEmptyParts)) {
        if (component == u".")
            continue;
        if (component == u"..") {
            // "a/../../b" gives "../b": the first ".." removes "a", the second has nothing to
            // remove and stays. In an absolute path it is dropped instead.
            if (!kept.isEmpty() && kept.last() != u"..")
                kept.removeLast();
            else if (!absolute)
                kept.append(component);
            continue;
        }
        kept.append(component);
    }
    const QString joined = kept.join(u'/');
    if (absolute)
        return u'/' + joined;
    // A relative path that cancels out, such as "a/..", becomes "." rather than empty.
    return joined.isEmpty() ? QStringLiteral(".") : joined;
}

} // namespace nimbra::text
