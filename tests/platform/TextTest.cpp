/*
 * Runs tables of inputs and expected results through functions that count, cut, trim, split and
 * decode text and tidy paths. Much depends on the unit a function works in: a QString holds UTF-16
 * units, the scalar functions count code points, and the grapheme functions count what a reader
 * sees as one character. The shared strings at the top measure differently in these units, so one
 * text has different lengths in different tests. Rows do not depend on each other, and a failure
 * prints the text, limit or category of its row.
 */
#include "platform/Text.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <vector>

namespace nimbra {
namespace {

const QString emoji = QStringLiteral("\U0001F600"); // two UTF-16 units, one scalar
// Three emoji held together by two zero-width joiners: 8 UTF-16 units, 5 scalars, one grapheme.
const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
// The letter and its accent are separate here, giving two scalars but one grapheme. The
// precomposed letter would be one of each and could not tell the counts apart.
const QString eAcute = QStringLiteral("e\u0301");

TEST(Text, ScalarCountTreatsASurrogatePairAsOne)
{
    struct Case {
        QString text;
        qsizetype scalars;
    };
    // An emoji between two letters takes four UTF-16 units but counts as 3, so these rows fail if
    // units are counted.
    const std::vector<Case> cases = {
            {u""_qs, 0},
            {u"abc"_qs, 3},
            {emoji, 1},
            {u'a' + emoji + u'b', 3},
            {emoji + emoji, 2},
            {eAcute, 2},
            {family, 5},
            // A lone surrogate is still one unit of text.
            {QString(QChar(0xD800)) + u'a', 2},
            {u'a' + QString(QChar(0xDC00)), 2},
    };
    for (const auto &c : cases)
        EXPECT_EQ(text::scalarCount(c.text), c.scalars) << c.text.toStdString();
}

TEST(Text, ScalarCutsNeverSplitASurrogatePair)
{
    struct Case {
        QString text;
        qsizetype maximum;
        QString prefix;
        QString suffix;
    };
    // Six units: a, a pair, b, a pair. A suffix of one scalar is therefore the last two units, and
    // a prefix of two is the first three.
    const QString mixed = u'a' + emoji + u'b' + emoji;
    // A limit of 5 lies between the 4 scalars and the 6 units, so code that compared it with the
    // unit length would cut a text that fits. A negative limit gives an empty string, as zero
    // does.
    const std::vector<Case> cases = {
            {mixed, 0, u""_qs, u""_qs},
            {mixed, 1, u"a"_qs, emoji},
            {mixed, 2, u'a' + emoji, u'b' + emoji},
            {mixed, 3, u'a' + emoji + u'b', emoji + u'b' + emoji},
            {mixed, 4, mixed, mixed},
            // The text is 6 units long; 5 scalars is more than it has.
            {mixed, 5, mixed, mixed},
            {emoji + emoji + emoji, 2, emoji + emoji, emoji + emoji},
            {u"abc"_qs, -1, u""_qs, u""_qs},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.maximum);
        EXPECT_EQ(text::scalarPrefix(c.text, c.maximum), c.prefix);
        EXPECT_EQ(text::scalarSuffix(c.text, c.maximum), c.suffix);
    }
}

TEST(Text, GraphemesAreUserPerceivedCharacters)
{
    struct Case {
        QString text;
        qsizetype count;
        qsizetype maximum;
        QString prefix;
    };
    // Four regional indicators that pair up from the start into two flags. Cutting to one grapheme
    // must keep two scalars, which are four units.
    const QString flags = QStringLiteral("\U0001F1E8\U0001F1F3\U0001F1FA\U0001F1F8");
    // A carriage return with its line feed is one grapheme, and so are three Hangul letters that
    // form a syllable. A limit above the count returns the whole text.
    const std::vector<Case> cases = {
            {u""_qs, 0, 1, u""_qs},
            {eAcute + u'x', 2, 1, eAcute},
            {family + u'a', 2, 1, family},
            {flags, 2, 1, QStringLiteral("\U0001F1E8\U0001F1F3")},
            {u"\r\nx"_qs, 2, 1, u"\r\n"_qs},
            {QStringLiteral("\u1100\u1161\u11A8"), 1, 1, QStringLiteral("\u1100\u1161\u11A8")},
            {u"abc"_qs, 3, 2, u"ab"_qs},
            {u"abc"_qs, 3, 0, u""_qs},
            {eAcute + eAcute, 2, 5, eAcute + eAcute},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(text::graphemeCount(c.text), c.count);
        EXPECT_EQ(text::graphemePrefix(c.text, c.maximum), c.prefix);
    }
}

TEST(Text, LetterMarkOrNumberCoversCategoriesLMAndN)
{
    struct Case {
        // A full code point, not a QChar: U+1D7D9 and U+1F600 do not fit in one UTF-16 unit, and
        // one of them must be accepted and the other refused.
        char32_t scalar;
        const char *category;
        bool kept;
    };
    const std::vector<Case> cases = {
            {U'Z', "Lu", true},       {U'a', "Ll", true},
            {U'\u01C5', "Lt", true},  {U'\u02B0', "Lm", true},
            {U'\u4E2D', "Lo", true},  {U'\u0301', "Mn", true},
            {U'\u0903', "Mc", true},  {U'\u20DD', "Me", true},
            {U'7', "Nd", true},       {U'\U0001D7D9', "Nd beyond the BMP", true},
            {U'\u2160', "Nl", true},  {U'\u00BD', "No", true},
            {U' ', "Zs", false},      {U'\u3000', "Zs", false},
            {U'\n', "Cc", false},     {U'\u200D', "Cf", false},
            {U'\uE000', "Co", false}, {U'-', "Pd", false},
            {U'_', "Pc", false},      {U'\uFF0C', "Po", false},
            {U'$', "Sc", false},      {U'\U0001F600', "So", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(text::isLetterMarkOrNumber(c.scalar), c.kept) << c.category;
}

TEST(Text, TrimmedRemovesWhitespaceAndNewlinesOnly)
{
    const QString spaces
            = QStringLiteral(" \t\n\v\f\r\u0085\u00A0\u1680\u2003\u2028\u2029\u202F\u3000");
    struct Case {
        QString text;
        QString trimmed;
        // True in just those rows where nothing is left after trimming.
        bool blank;
    };
    const std::vector<Case> cases = {
            {u""_qs, u""_qs, true},
            {spaces, u""_qs, true},
            {spaces + u"a \u3000b"_qs + spaces, u"a \u3000b"_qs, false},
            // Zero-width space and BOM are format characters, not whitespace.
            {QStringLiteral("\u200Bx\u200B"), QStringLiteral("\u200Bx\u200B"), false},
            {QStringLiteral(" \uFEFF "), QStringLiteral("\uFEFF"), false},
            {QStringLiteral("\u200B"), QStringLiteral("\u200B"), false},
            {u' ' + emoji + u' ', emoji, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(text::trimmed(c.text), c.trimmed);
        EXPECT_EQ(text::isBlank(c.text), c.blank);
    }
}

TEST(Text, WordsSplitAtWhitespaceCharacters)
{
    struct Case {
        QString text;
        QStringList words;
    };
    const std::vector<Case> cases = {
            {u""_qs, {}},
            {u" \t\n "_qs, {}},
            {u"  one two\tthree\n"_qs, {u"one"_qs, u"two"_qs, u"three"_qs}},
            {QStringLiteral("你好\u3000世界"), {u"你好"_qs, u"世界"_qs}},
            {QStringLiteral("a\u00A0b\u2028c"), {u"a"_qs, u"b"_qs, u"c"_qs}},
            // A space carrying a combining mark is whitespace as a whole.
            {QStringLiteral("a \u0301b"), {u"a"_qs, u"b"_qs}},
            // A combining mark stays with its word.
            {eAcute + u' ' + family, {eAcute, family}},
            {QStringLiteral("a\u200Bb"), {QStringLiteral("a\u200Bb")}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(text::whitespaceSeparatedWords(c.text), c.words) << c.text.toStdString();
}

TEST(Text, DecodeUtf8StrictAcceptsOnlyValidUtf8)
{
    struct Valid {
        QByteArray bytes;
        QString text;
    };
    // The explicit length of 3 keeps the zero byte, where a plain literal would end after "a".
    // Literals are broken after a hex escape that is followed by the letter a, because the
    // compiler would take that letter as another hex digit.
    const std::vector<Valid> valid = {
            {"", u""_qs},
            {QByteArray("a\0b", 3), QString::fromUtf16(u"a\0b", 3)},
            {"h\xC3\xA9llo", u"héllo"_qs},
            {"\xE6\x96\x87", u"文"_qs},
            {"\xF0\x9F\x98\x80", emoji},
            {"\xF4\x8F\xBF\xBF", QStringLiteral("\U0010FFFF")},
            // Noncharacters are valid scalars.
            {"\xEF\xBF\xBE\xEF\xB7\x90", QStringLiteral("\uFFFE\uFDD0")},
            // A leading byte order mark is text like any other.
            {"\xEF\xBB\xBF"
             "a",
             QStringLiteral("\uFEFFa")},
    };
    for (const auto &c : valid) {
        // Empty input must give a result that is present but empty, so success is checked before
        // the text is compared.
        const auto decoded = text::decodeUtf8Strict(c.bytes);
        ASSERT_TRUE(decoded) << c.bytes.toHex().toStdString();
        EXPECT_EQ(*decoded, c.text);
    }
    // One bad sequence rejects the whole input: "ab\xBF" does not come back as "ab". C0 AF would
    // spell 2F, the slash, in two bytes where one is enough. ED A0 80 would be the surrogate D800,
    // and F4 90 80 80 would be 110000, one past the last scalar.
    const std::vector<QByteArray> invalid = {
            "\xC0\xAF", // overlong "/"
            "\xE0\x80\xAF", // overlong, three bytes
            "\xF0\x80\x80\xAF", // overlong, four bytes
            "\x80", // lone continuation
            "ab\xBF",
            "\xE2\x82", // truncated at the end
            "\xE2\x82"
            "a", // truncated in the middle
            "\xF0\x9F\x98",
            "\xED\xA0\x80", // encoded surrogate
            "\xED\xBF\xBF",
            "\xF4\x90\x80\x80", // past U+10FFFF
            "\xFF",
            "a\xFE",
    };
    for (const auto &bytes : invalid)
        EXPECT_FALSE(text::decodeUtf8Strict(bytes)) << bytes.toHex().toStdString();
}

TEST(Text, StandardizedPathIsLexicalAndClampedAtRoot)
{
    struct Case {
        QString path;
        QString standardized;
    };
    // In "/a/../.." the first ".." removes a and the second has nothing left to remove, so the
    // root stays. Only the exact names "." and ".." are special, which is why "..b" and ".c"
    // survive. A relative path stays relative, and repeated or trailing slashes are dropped.
    const std::vector<Case> cases = {
            {u"/"_qs, u"/"_qs},
            {u"/.."_qs, u"/"_qs},
            {u"/a/../.."_qs, u"/"_qs},
            {u"/../a"_qs, u"/a"_qs},
            {u"/a/./b/../c"_qs, u"/a/c"_qs},
            {u"/a//b/"_qs, u"/a/b"_qs},
            {u"/a/b/.."_qs, u"/a"_qs},
            {u"/a/..b/.c"_qs, u"/a/..b/.c"_qs},
            {u"a/./b/../c"_qs, u"a/c"_qs},
    };
    for (const auto &c : cases)
        EXPECT_EQ(text::standardizedPath(c.path), c.standardized) << c.path.toStdString();
}

} // namespace
} // namespace nimbra
