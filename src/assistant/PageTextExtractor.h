#pragma once

#include <QString>

namespace nimbra {

// Reduces fetched HTML and feed text to plain text. Pages may be 5 MB of hostile markup, so every
// step is a single forward scan (the obvious regular expressions go quadratic on unclosed tags).
class PageTextExtractor {
public:
    // Hidden elements, then all tags, become spaces; six entities are decoded; white space is
    // collapsed. No length limit.
    static QString readableText(const QString &html);

    // Each script, style, noscript or svg element, from its opening tag up to the nearest closing
    // tag of the same name in any letter case, becomes one space: the result of replacing
    // <(script|style|noscript|svg)[^>]*>[\s\S]*?</\1> (case-insensitive) with " ". An opening
    // tag without such a closing tag is left for replacingTags.
    static QString replacingHiddenElements(const QString &html);

    // Each "<", at least one other character and the next ">" become one space: the result of
    // replacing <[^>]+> with " ".
    static QString replacingTags(const QString &text);

    // Splits at white space (line breaks included), drops empty pieces, joins with one space.
    static QString collapsingWhitespace(const QString &text);
};

} // namespace nimbra
