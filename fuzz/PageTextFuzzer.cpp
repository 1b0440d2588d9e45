// Text of fetched pages: the single-pass extractor gives exactly what the regular expressions it
// stands for give, and the readable text is one line of words.
#include "support/FuzzSupport.h"

#include "assistant/PageTextExtractor.h"

#include <QRegularExpression>

using namespace nimbra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString html
            = fuzz::text(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    // Words joined by single spaces. (Collapsing again may differ: a word that starts with a
    // combining mark joins the space before it into one white-space character.)
    const QString readable = PageTextExtractor::readableText(html);
    FUZZ_CHECK(!readable.startsWith(u' ') && !readable.endsWith(u' ')
                       && !readable.contains(QStringLiteral("  ")) && !readable.contains(u'\n'),
               QStringLiteral("readable text with loose white space: ") + fuzz::excerpt(readable));

    // The regular expressions take quadratic time on hostile input; compare on short pages only.
    if (html.size() > 4000)
        return 0;
    static const QRegularExpression hidden(
            QStringLiteral("<(script|style|noscript|svg)[^>]*>[\\s\\S]*?</\\1>"),
            QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression tag(QStringLiteral("<[^>]+>"));
    const QString withoutHidden = PageTextExtractor::replacingHiddenElements(html);
    FUZZ_CHECK(withoutHidden == QString(html).replace(hidden, QStringLiteral(" ")),
               QStringLiteral("hidden elements differ from the expression: ")
                       + fuzz::excerpt(html));
    FUZZ_CHECK(PageTextExtractor::replacingTags(html)
                       == QString(html).replace(tag, QStringLiteral(" ")),
               QStringLiteral("tags differ from the expression: ") + fuzz::excerpt(html));
    return 0;
}
