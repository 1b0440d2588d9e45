#pragma once

#include <QList>
#include <QString>
#include <QStringView>
#include <QUrl>

namespace nimbra {

// A run of reply text with one set of inline styles.
struct InlineRun {
    enum Style : int {
        plain = 0,
        emphasis = 1, // *a* or _a_
        strong = 2, // **a** or __a__
        strikethrough = 4, // ~~a~~
        code = 8 // `a`
    };

    QString text;
    int styles = plain;
    QString link; // the destination of [text](link) or <link>; empty outside links

    bool operator==(const InlineRun &) const = default;
};

// Inline markdown of reply text, in the CommonMark manner but inline only: emphasis, strong
// emphasis, strikethrough (two tildes: a single "~" stays, as in "3~5 天"), code spans, inline
// links and autolinks, backslash escapes and character references. Block syntax (headings,
// lists, quotes) stays literal; every space and line break stays; raw HTML is ordinary text.
// Markup that does not close is shown as written. Pure; callable from any thread.
namespace inlineMarkdown {

QList<InlineRun> parse(QStringView text);

// The plain text of the runs (what a reader sees, without markup).
QString plainText(const QList<InlineRun> &runs);

// Links from reply text open only with these schemes (compared in lower case): http and https
// with a host, and mailto with an address. A reply could otherwise launch local files, desktop
// entries or this application's own nimbra: links.
bool isOpenableLink(const QUrl &url);
bool isOpenableLink(const QString &destination);

// Rich text for a QLabel: every character of the text is escaped, and the only tags are ours
// (<b>, <i>, <s>, <code>, and <a href> for openable links; other links are plain text), inside
// <div style="white-space: pre-wrap">. Nothing in it loads a resource.
QString toHtml(QStringView text);

} // namespace inlineMarkdown
} // namespace nimbra
