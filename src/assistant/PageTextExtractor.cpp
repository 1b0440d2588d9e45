#include "assistant/PageTextExtractor.h"

#include "platform/Text.h"

#include <QList>
#include <QStringView>

#include <array>

namespace nimbra {

namespace {

constexpr std::array<QStringView, 4> hiddenElementNames
        = {u"script", u"style", u"noscript", u"svg"};

// Case folding as a caseless regular expression applies it to these names: ASCII letters, and
// U+017F (long s), which folds to "s".
char16_t folded(char16_t c)
{
    if (c >= u'A' && c <= u'Z')
        return char16_t(c + (u'a' - u'A'));
    if (c == 0x017F)
        return u's';
    return c;
}

bool hasNameAt(QStringView text, qsizetype at, QStringView name)
{
    if (at + name.size() > text.size())
        return false;
    for (qsizetype i = 0; i < name.size(); ++i) {
        if (folded(text[at + i].unicode()) != name[i].unicode())
            return false;
    }
    return true;
}

// Index into hiddenElementNames of the name starting at `at`, or -1. The names differ within
// their first two letters, so at most one can match.
int hiddenNameAt(QStringView text, qsizetype at)
{
    for (int k = 0; k < int(hiddenElementNames.size()); ++k) {
        if (hasNameAt(text, at, hiddenElementNames[k]))
            return k;
    }
    return -1;
}

// The first ">" at or after a position, for positions that never decrease, in linear time overall.
// Returns the text's size when there is none.
class NextClosingBracket {
public:
    explicit NextClosingBracket(QStringView text) : m_text(text) { }

    qsizetype from(qsizetype position)
    {
        if (m_found >= position)
            return m_found;
        m_found = m_text.indexOf(u'>', position);
        if (m_found < 0)
            m_found = m_text.size();
        return m_found;
    }

private:
    QStringView m_text;
    qsizetype m_found = -1;
};

} // namespace

QString PageTextExtractor::replacingHiddenElements(const QString &html)
{
    const QStringView text(html);
    const qsizetype size = text.size();

    // Start of every "</name>" per name, in order, so that each opening tag finds its closing tag
    // without searching the rest of the page again.
    std::array<QList<qsizetype>, hiddenElementNames.size()> closers;
    for (qsizetype at = text.indexOf(u"</"); at >= 0; at = text.indexOf(u"</", at + 1)) {
        const int k = hiddenNameAt(text, at + 2);
        const qsizetype bracket = at + 2 + (k < 0 ? 0 : hiddenElementNames[k].size());
        if (k >= 0 && bracket < size && text[bracket] == u'>')
            closers[k].append(at);
    }
    std::array<qsizetype, hiddenElementNames.size()> nextCloser{};

    QString result;
    NextClosingBracket bracket(text);
    qsizetype copied = 0;
    for (qsizetype at = text.indexOf(u'<'); at >= 0 && at < size; at = text.indexOf(u'<', at + 1)) {
        const int k = hiddenNameAt(text, at + 1);
        if (k < 0)
            continue;
        const qsizetype nameEnd = at + 1 + hiddenElementNames[k].size();
        const qsizetype openerEnd = bracket.from(nameEnd);
        if (openerEnd == size)
            break; // no ">" anywhere further on, so no element can open
        // Positions asked for only grow, so each list is walked once.
        qsizetype &next = nextCloser[k];
        while (next < closers[k].size() && closers[k][next] <= openerEnd)
            ++next;
        if (next == closers[k].size())
            continue; // unclosed: the general tag rule deals with the opening tag
        if (result.isEmpty())
            result.reserve(size);
        result += text.sliced(copied, at - copied);
        result += u' ';
        copied = closers[k][next] + 2 + hiddenElementNames[k].size() + 1;
        at = copied - 1;
    }
    if (copied == 0)
        return html;
    result += text.sliced(copied);
    return result;
}

QString PageTextExtractor::replacingTags(const QString &input)
{
    const QStringView text(input);
    const qsizetype size = text.size();
    QString result;
    NextClosingBracket bracket(text);
    qsizetype copied = 0;
    for (qsizetype at = text.indexOf(u'<'); at >= 0; at = text.indexOf(u'<', at + 1)) {
        const qsizetype end = bracket.from(at + 1);
        if (end == size)
            break;
        if (end == at + 1)
            continue; // "<>" holds no character
        if (result.isEmpty())
            result.reserve(size);
        result += text.sliced(copied, at - copied);
        result += u' ';
        copied = end + 1;
        at = end;
    }
    if (copied == 0)
        return input;
    result += text.sliced(copied);
    return result;
}

QString PageTextExtractor::collapsingWhitespace(const QString &text)
{
    return text::whitespaceSeparatedWords(text).join(u' ');
}

QString PageTextExtractor::readableText(const QString &html)
{
    QString text = replacingTags(replacingHiddenElements(html));
    text.replace(QStringLiteral("&nbsp;"), QStringLiteral(" "));
    text.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    text.replace(QStringLiteral("&lt;"), QStringLiteral("<"));
    text.replace(QStringLiteral("&gt;"), QStringLiteral(">"));
    text.replace(QStringLiteral("&quot;"), QStringLiteral("\""));
    text.replace(QStringLiteral("&#39;"), QStringLiteral("'"));
    return collapsingWhitespace(text);
}

} // namespace nimbra
