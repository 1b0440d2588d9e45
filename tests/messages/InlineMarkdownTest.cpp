/*
 * Feeds Markdown snippets to the inline parser, link targets to the open check, and mixed input to
 * the HTML writer, and compares whole results. The tables settle which syntax becomes a styled run
 * and which stays literal, and which link targets may open.
 */
#include "messages/InlineMarkdown.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace nimbra;

namespace {

// Renders runs as "[text|styles|link] " for failure output; styles is the combined flag number,
// and the link part is left out when empty.
std::string describe(const QList<InlineRun> &runs)
{
    std::string out;
    for (const InlineRun &run : runs) {
        out += "[" + run.text.toStdString() + "|" + std::to_string(run.styles)
                + (run.link.isEmpty() ? std::string() : "|" + run.link.toStdString()) + "] ";
    }
    return out;
}

} // namespace

TEST(InlineMarkdownTest, InlineSyntaxOnlyWithWhitespaceKept)
{
    using R = InlineRun;
    // Sets only the text, so the style and link keep their defaults.
    const auto plain = [](const char16_t *text) { return R{QString::fromUtf16(text)}; };
    const auto styled = [](const char16_t *text, int styles) {
        return R{QString::fromUtf16(text), styles};
    };
    struct Case {
        const char16_t *text;
        QList<R> expected;
    };
    // Block syntax such as # or > stays text. Code wins over emphasis, so stars inside a code span
    // are kept, and a double backtick fence can hold a single backtick while the space at each
    // side goes. A link with mixed styles splits into several runs, each carrying the full target.
    // Unclosed markers and the unknown &bogus; come out as typed, while &#x4E2D; becomes 中.
    const QList<Case> cases = {
            {u"**粗体**文字", {styled(u"粗体", R::strong), plain(u"文字")}},
            {u"*斜* and _also_",
             {styled(u"斜", R::emphasis), plain(u" and "), styled(u"also", R::emphasis)}},
            {u"***both***", {styled(u"both", R::strong | R::emphasis)}},
            {u"__strong__", {styled(u"strong", R::strong)}},
            {u"snake_case_name stays", {plain(u"snake_case_name stays")}},
            {u"~~删除~~ but 3~5 天", {styled(u"删除", R::strikethrough), plain(u" but 3~5 天")}},
            {u"`a *b*` c", {styled(u"a *b*", R::code), plain(u" c")}},
            {u"`` a`b ``", {styled(u"a`b", R::code)}},
            {u"`unclosed", {plain(u"`unclosed")}},
            {u"**unclosed", {plain(u"**unclosed")}},
            {u"\\*not\\* em", {plain(u"*not* em")}},
            {u"# 标题\n- 项目\n> 引用  两个空格", {plain(u"# 标题\n- 项目\n> 引用  两个空格")}},
            {u"[文档](https://a.example/x?y=1) 后",
             {R{QStringLiteral("文档"), R::plain, QStringLiteral("https://a.example/x?y=1")},
              plain(u" 后")}},
            {u"[**粗** 链接](<https://a.example/a b> \"title\")",
             {R{QStringLiteral("粗"), R::strong, QStringLiteral("https://a.example/a b")},
              R{QStringLiteral(" 链接"), R::plain, QStringLiteral("https://a.example/a b")}}},
            {u"<https://a.example> <me@a.example>",
             {R{QStringLiteral("https://a.example"), R::plain, QStringLiteral("https://a.example")},
              plain(u" "),
              R{QStringLiteral("me@a.example"), R::plain, QStringLiteral("mailto:me@a.example")}}},
            {u"[no link] (x)", {plain(u"[no link] (x)")}},
            {u"<b>tag</b> &amp; &#x4E2D; &bogus;", {plain(u"<b>tag</b> & 中 &bogus;")}},
    };
    for (const Case &c : cases) {
        const QList<InlineRun> runs = inlineMarkdown::parse(QStringView(c.text));
        EXPECT_EQ(runs, c.expected)
                << QString::fromUtf16(c.text).toStdString() << "\n  got:      " << describe(runs)
                << "\n  expected: " << describe(c.expected);
    }
}

TEST(InlineMarkdownTest, OnlyWebAndMailLinksOpen)
{
    struct Case {
        const char *link;
        bool opens;
    };
    const Case cases[] = {
            {"https://example.com/a", true},    {"HTTP://EXAMPLE.COM", true},
            {"mailto:a@example.com", true},     {"http://", false},
            {"nimbra://wechat-analyze", false}, {"NIMBRA://WECHAT-ANALYZE", false},
            {"file:///etc/passwd", false},      {"file:///usr/share/applications/x.desktop", false},
            {"javascript:alert(1)", false},     {"ftp://example.com", false},
            {"relative/path", false},           {"", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(inlineMarkdown::isOpenableLink(QString::fromLatin1(c.link)), c.opens) << c.link;
    }
}

TEST(InlineMarkdownTest, HtmlEscapesEverythingAndEmitsOnlyItsOwnTags)
{
    // One input meets several rules: the raw tag and its quotes turn into entities, the
    // javascript: link shrinks to its text x, and the quote inside the https target is written as
    // %22, so it cannot end the href attribute.
    const QString html
            = inlineMarkdown::toHtml(u"<img src=\"/etc/x.png\"> **b** [x](javascript:alert('1')) "
                                     u"[ok](https://a.example/\"q)");
    EXPECT_EQ(
            html,
            QStringLiteral("<div style=\"white-space: pre-wrap\">&lt;img src=&quot;/etc/x.png&quot;"
                           "&gt; <b>b</b> x <a href=\"https://a.example/%22q\">ok</a></div>"));
}
