/*
 * Runs message texts through the content parser and compares the resulting text, code and thinking
 * blocks with the expected list. The table describes parsing by lines with one open section at a
 * time: a fence or marker line switches sections, and other lines gather in the current one. What
 * counts as a switch depends on the section, so fences inside thinking and thinking markers inside
 * code are plain content.
 */
#include "messages/MessageContentParser.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace nimbra;

namespace {

using Block = MessageContentBlock;

// Prints blocks for failure output, for example "code([swift] print(1)) ". A missing language
// prints no brackets while an empty one prints [], so the two can be told apart.
std::string describe(const QList<Block> &blocks)
{
    std::string out;
    for (const Block &block : blocks) {
        // Whatever is neither text nor code prints as thinking, so a further kind would need its
        // own branch here.
        const char *kind = block.kind == Block::Kind::text ? "text"
                : block.kind == Block::Kind::code          ? "code"
                                                           : "thinking";
        out += std::string(kind) + "("
                + (block.language ? "[" + block.language->toStdString() + "] " : std::string())
                + block.content.toStdString() + ") ";
    }
    return out;
}

} // namespace

TEST(MessageContentParserTest, MarkupTable)
{
    // Two spaces outside ASCII. The rows use them to show that trimming a language name, spotting
    // a blank line and matching a marker all treat them as whitespace.
    const QString nbsp(QChar(0x00a0)), ideographic(QChar(0x3000));
    struct Case {
        const char *what;
        QString text;
        QList<Block> expected;
    };
    // Blank lines at the outer edges of a block are dropped, even in code, but indentation stays:
    // "  int x;" between blank lines keeps its two spaces. An empty code block is kept, whereas
    // empty text or thinking makes no block. Three backticks form the opening fence and the
    // trimmed rest is the language, so a fourth backtick before md becomes part of the name; on a
    // closing fence that rest is ignored. A section left open runs to the end of the text.
    const QList<Case> cases = {
            {"empty", QString(), {}},
            {"blank lines only", QStringLiteral(" \t\n\n  \n") + ideographic, {}},
            {"one line", QStringLiteral("你好"), {Block::text(QStringLiteral("你好"))}},
            {"outer blank lines go, inner ones and indentation stay",
             QStringLiteral("\n\n  a  \n\n\tb\n \n"),
             {Block::text(QStringLiteral("  a  \n\n\tb"))}},
            {"text, code with a language, text",
             QStringLiteral("看:\n```swift\nprint(1)\n```\n完"),
             {Block::text(QStringLiteral("看:")),
              Block::code(QStringLiteral("swift"), QStringLiteral("print(1)")),
              Block::text(QStringLiteral("完"))}},
            {"fence with spaces around and before the language",
             QStringLiteral("  ```  python ") + nbsp + QStringLiteral("\nx\n```"),
             {Block::code(QStringLiteral("python"), QStringLiteral("x"))}},
            {"fence without language",
             QStringLiteral("```\nx\n```"),
             {Block::code(std::nullopt, QStringLiteral("x"))}},
            {"empty code block",
             QStringLiteral("```\n```"),
             {Block::code(std::nullopt, QString())}},
            {"opening fence on the last line",
             QStringLiteral("a\n```js"),
             {Block::text(QStringLiteral("a")), Block::code(QStringLiteral("js"), QString())}},
            {"unterminated code",
             QStringLiteral("```\n  line"),
             {Block::code(std::nullopt, QStringLiteral("  line"))}},
            {"any fence closes, its name ignored; code lines verbatim",
             QStringLiteral("```c\n\n  int x;\n\n```rust\nafter"),
             {Block::code(QStringLiteral("c"), QStringLiteral("  int x;")),
              Block::text(QStringLiteral("after"))}},
            {"four backticks",
             QStringLiteral("````md\nx\n````"),
             {Block::code(QStringLiteral("`md"), QStringLiteral("x"))}},
            {"thinking then answer",
             QStringLiteral("<nimbra-thinking>\n想一想\n</nimbra-thinking>\n答案"),
             {Block::thinking(QStringLiteral("想一想")), Block::text(QStringLiteral("答案"))}},
            {"unclosed thinking takes the rest",
             QStringLiteral("前\n<nimbra-thinking>\n想\n答案"),
             {Block::text(QStringLiteral("前")), Block::thinking(QStringLiteral("想\n答案"))}},
            {"markers with spaces and tabs around",
             QStringLiteral(" \t<nimbra-thinking>  \nx\n\t</nimbra-thinking>") + ideographic,
             {Block::thinking(QStringLiteral("x"))}},
            {"a marker with other text, or in other case, is text",
             QStringLiteral("see <nimbra-thinking>\n<NIMBRA-THINKING>"),
             {Block::text(QStringLiteral("see <nimbra-thinking>\n<NIMBRA-THINKING>"))}},
            {"fences inside thinking are thinking",
             QStringLiteral("<nimbra-thinking>\n```\ncode?\n```\n</nimbra-thinking>"),
             {Block::thinking(QStringLiteral("```\ncode?\n```"))}},
            {"markers inside code are code",
             QStringLiteral("```\n<nimbra-thinking>\n</nimbra-thinking>\n```"),
             {Block::code(std::nullopt, QStringLiteral("<nimbra-thinking>\n</nimbra-thinking>"))}},
            {"a closing marker outside thinking is text",
             QStringLiteral("a\n</nimbra-thinking>"),
             {Block::text(QStringLiteral("a\n</nimbra-thinking>"))}},
            {"blank lines alone between sections make no block",
             QStringLiteral("```\na\n```\n\n \n```\nb\n```"),
             {Block::code(std::nullopt, QStringLiteral("a")),
              Block::code(std::nullopt, QStringLiteral("b"))}},
            {"empty thinking makes no block",
             QStringLiteral("<nimbra-thinking>\n\n</nimbra-thinking>\nok"),
             {Block::text(QStringLiteral("ok"))}},
            {"a second opening marker is consumed and the section goes on",
             QStringLiteral("<nimbra-thinking>\na\n<nimbra-thinking>\nb\n</nimbra-thinking>\nc"),
             {Block::thinking(QStringLiteral("a\nb")), Block::text(QStringLiteral("c"))}},
            {"CRLF parses like LF",
             QStringLiteral("<nimbra-thinking>\r\n想\r\n</nimbra-thinking>\r\n说明\r\n```json\r\n{}"
                            "\r\n```\r\n完"),
             {Block::thinking(QStringLiteral("想")), Block::text(QStringLiteral("说明")),
              Block::code(QStringLiteral("json"), QStringLiteral("{}")),
              Block::text(QStringLiteral("完"))}},
    };
    for (const Case &c : cases) {
        // Line endings are settled inside the parser: the CRLF row goes in with its carriage
        // returns, and none are expected in the blocks.
        const QList<Block> blocks = MessageContentParser::parse(c.text);
        // A mismatch does not stop the loop, so several rows can fail in one run; the row's name
        // and both lists tell them apart.
        EXPECT_EQ(blocks, c.expected) << c.what << "\n  got:      " << describe(blocks)
                                      << "\n  expected: " << describe(c.expected);
    }
}
