/*
 * Checks the text forms of UUIDs, dates, doubles, URLs, Base64 and byte counts, mostly through
 * tables of input and expected result. Where a format can be both written and read, the tests also
 * go round in a circle and expect the same value back. The parsers are held to be strict: they
 * return an empty optional for input that is nearly right instead of repairing it. Dates are
 * doubles that count seconds from the start of 2001 in UTC.
 */
#include "platform/Codecs.h"
#include "support/TestSupport.h"

#include <QDateTime>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace nimbra {
namespace {

TEST(Codecs, UuidStringIsUpperCaseAndParsesBack)
{
    const QUuid known = QUuid::fromString(u"6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    EXPECT_EQ(codec::uuidString(known), u"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"_qs);

    // Allows capitals only, so the match also proves the case of the letters. Reading accepts
    // lower case as well, as the check with toLower() shows.
    const QRegularExpression form(
            u"^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"_qs);
    const QUuid fresh = codec::newUuid();
    const QString text = codec::uuidString(fresh);
    EXPECT_TRUE(form.match(text).hasMatch()) << text.toStdString();
    EXPECT_EQ(codec::parseUuid(text), fresh);
    EXPECT_EQ(codec::parseUuid(text.toLower()), fresh);
    EXPECT_NE(codec::newUuid(), fresh);
}

TEST(Codecs, ParseUuidIsStrict)
{
    const QUuid known = QUuid::fromString(u"6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    struct Case {
        QString text;
        std::optional<QUuid> uuid;
    };
    // The all-zero UUID is a valid value and must stay distinct from a failed parse, which is why
    // the result is an optional. Several bad rows have the right length of 36 and fail on content
    // alone: a hyphen one place too late, a leading space, a full-width digit.
    const std::vector<Case> cases = {
            {u"6ba7b810-9dad-11d1-80b4-00c04fd430c8"_qs, known},
            {u"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"_qs, known},
            {u"6Ba7B810-9dAd-11D1-80b4-00C04fd430C8"_qs, known},
            {u"00000000-0000-0000-0000-000000000000"_qs, QUuid()},
            {u"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"_qs, {}},
            {u"6ba7b8109dad11d180b400c04fd430c8"_qs, {}},
            {u"6ba7b810-9dad-11d1-80b4-00c04fd430c"_qs, {}}, // 35
            {u"6ba7b810-9dad-11d1-80b4-00c04fd430c80"_qs, {}}, // 37
            {u"6ba7b810-9dad-11d1-80b4-00c04fd430cg"_qs, {}},
            {u"6ba7b8109-dad-11d1-80b4-00c04fd430c8"_qs, {}},
            {u" 6ba7b810-9dad-11d1-80b4-00c04fd430c"_qs, {}},
            {u"６ba7b810-9dad-11d1-80b4-00c04fd430c8"_qs, {}},
            {u""_qs, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(codec::parseUuid(c.text), c.uuid) << c.text.toStdString();
}

TEST(Codecs, DatesCountSecondsSince2001)
{
    // 978307200 seconds lie between the start of 1970 and the start of 2001, so Unix time is the
    // larger of the two by that amount.
    EXPECT_EQ(codec::fromUnixSeconds(978307200.0), 0.0);
    EXPECT_EQ(codec::toUnixSeconds(-978307200.0), 0.0);
    const double expected = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - 978307200.0;
    // Two clock readings are compared, so some seconds of slack keep a slow run from failing.
    EXPECT_NEAR(codec::now(), expected, 5.0);
}

// Significant digits of a decimal text ("760000000" has 2, "1.50e-7" has 2).
int significantDigits(const QByteArray &text)
{
    // Sign, point and exponent carry no precision, and zeros at either end only place the decimal
    // point. "1.50e-7" becomes "1.50", then "150", then "15", which gives 2. A zero value leaves
    // nothing and gives 0.
    QByteArray mantissa = text;
    if (const qsizetype e = mantissa.indexOf('e'); e >= 0)
        mantissa.truncate(e);
    mantissa.replace("-", "").replace(".", "");
    while (mantissa.startsWith('0'))
        mantissa.remove(0, 1);
    while (mantissa.endsWith('0'))
        mantissa.chop(1);
    return int(mantissa.size());
}

TEST(Codecs, ShortestDoubleRestoresTheSameDoubleWithFewestDigits)
{
    // The JSON number grammar: no leading zeros, no bare point and no plus sign in front, which
    // also rules out words such as "inf".
    const QRegularExpression jsonNumber(u"^-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][+-]?[0-9]+)?$"_qs);
    const std::vector<double> values = {0.0,
                                        -0.0,
                                        1.0,
                                        -1.5,
                                        0.1,
                                        0.30000000000000004,
                                        1e-7,
                                        1e-6,
                                        123456.789,
                                        760000000.0,
                                        760000000.123456789,
                                        -978307200.25,
                                        9007199254740993.0,
                                        1e15,
                                        1e16,
                                        1e21,
                                        1e300,
                                        5e-324,
                                        2.2250738585072014e-308,
                                        std::numeric_limits<double>::max(),
                                        std::numeric_limits<double>::lowest()};
    for (const double value : values) {
        const QByteArray text = codec::shortestDouble(value);
        SCOPED_TRACE(text.toStdString());
        EXPECT_TRUE(jsonNumber.match(QString::fromLatin1(text)).hasMatch());
        const double back = std::strtod(text.constData(), nullptr);
        // Compares bytes because == treats 0.0 and -0.0 as equal, and the sign of zero has to
        // survive too.
        EXPECT_EQ(std::memcmp(&back, &value, sizeof value), 0) << "does not restore";
        // One significant digit fewer must not restore the value.
        const int digits = significantDigits(text);
        // With one digit there is nothing to drop, and the precision below would turn negative,
        // which printf treats as if none were given.
        if (digits > 1) {
            char shorter[64];
            // The precision of %e counts digits after the point, so digits - 2 prints digits - 1
            // in total. 0.30000000000000004 has 17 digits; with 16 it prints as
            // 3.000000000000000e-01, which reads back as 0.3, another double.
            std::snprintf(shorter, sizeof shorter, "%.*e", digits - 2, value);
            EXPECT_NE(std::strtod(shorter, nullptr), value) << "not the shortest: " << shorter;
        }
    }
    struct Case {
        double value;
        QByteArray text;
    };
    // Pins the notation as well, which the loop above leaves open: whole numbers have no ".0" and
    // no exponent at this size, and negative zero keeps its sign.
    const std::vector<Case> exact = {{0.0, "0"},
                                     {-0.0, "-0"},
                                     {0.1, "0.1"},
                                     {760000000.0, "760000000"},
                                     {-978307200.0, "-978307200"},
                                     {760000000.123456789, "760000000.1234568"}};
    for (const auto &c : exact)
        EXPECT_EQ(codec::shortestDouble(c.value), c.text);
}

TEST(Codecs, FileUrlsArePercentEncodedAndDecodeBack)
{
    struct Case {
        QString path;
        QString url;
        QString lastComponent;
    };
    // "#", "?" and "%" must be encoded, or they would read as a fragment, a query or an escape. A
    // trailing slash stays in the URL but not in the last component, and the root gives "/"
    // itself.
    const std::vector<Case> cases = {
            {u"/tmp/a b/文件#1?.txt"_qs, u"file:///tmp/a%20b/%E6%96%87%E4%BB%B6%231%3F.txt"_qs,
             u"文件#1?.txt"_qs},
            {u"/tmp/100%.txt"_qs, u"file:///tmp/100%25.txt"_qs, u"100%.txt"_qs},
            {u"/home/user/notes.md"_qs, u"file:///home/user/notes.md"_qs, u"notes.md"_qs},
            {u"/tmp/folder/"_qs, u"file:///tmp/folder/"_qs, u"folder"_qs},
            {u"/"_qs, u"file:///"_qs, u"/"_qs},
            // Noncharacters are valid in file names; QUrl alone reads them back as U+FFFD.
            {u"/tmp/a\uFFFFb"_qs, u"file:///tmp/a%EF%BF%BFb"_qs, u"a\uFFFFb"_qs},
            {u"/tmp/\uFDD0.txt"_qs, u"file:///tmp/%EF%B7%90.txt"_qs, u"\uFDD0.txt"_qs},
            // One beyond U+FFFF, which QUrl alone would also write wrongly.
            {u"/tmp/[\U0001FFFE] #1"_qs, u"file:///tmp/[%F0%9F%BF%BE]%20%231"_qs,
             u"[\U0001FFFE] #1"_qs},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        // Goes from path to URL to text and back, and compares at each stage, so an error in
        // writing cannot be hidden by a matching error in reading.
        const QString text = codec::fileUrlString(codec::fileUrl(c.path));
        EXPECT_EQ(text, c.url);
        const auto parsed = codec::parseUrl(text);
        ASSERT_TRUE(parsed);
        EXPECT_TRUE(parsed->isLocalFile());
        EXPECT_EQ(parsed->toLocalFile(), c.path);
        EXPECT_EQ(*parsed, codec::fileUrl(c.path));
        EXPECT_EQ(codec::lastPathComponent(*parsed), c.lastComponent);
    }
    // The component comes from the path alone, without the query, and is decoded: %3F becomes a
    // question mark in the name.
    EXPECT_EQ(codec::lastPathComponent(QUrl(u"https://example.com/a/y%3Fz?q=1"_qs)), u"y?z"_qs);
}

TEST(Codecs, ParsedUrlsEqualThemselvesAfterWritingAndParsingAgain)
{
    // Characters QUrl keeps as given but writes encoded: a "#" inside the fragment above all.
    struct Case {
        QString text;
        QString written;
    };
    // The first "#" starts the fragment and stays as it is. A second one belongs to the fragment
    // and is written as %23, so "#b#c" becomes "#b%23c". Text that is already encoded is not
    // encoded a second time.
    const std::vector<Case> cases = {
            {u"file:///a#b#c"_qs, u"file:///a#b%23c"_qs},
            {u"file:///%E4%B8%AD#%E4%B8%AD#"_qs, u"file:///%E4%B8%AD#%E4%B8%AD%23"_qs},
            {u"file:///a?b#c?d#e"_qs, u"file:///a?b#c?d%23e"_qs},
            {u"file:///a#b%23c"_qs, u"file:///a#b%23c"_qs},
            {u"file:///a#%E4%B8%AD"_qs, u"file:///a#%E4%B8%AD"_qs},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const auto parsed = codec::parseUrl(c.text);
        ASSERT_TRUE(parsed);
        const QString written = codec::fileUrlString(*parsed);
        EXPECT_EQ(written, c.written);
        const auto again = codec::parseUrl(written);
        ASSERT_TRUE(again);
        // The parsed form may still hold a bare "#" where the text read back had %23. Both must
        // compare equal, or a URL would seem to change merely by being saved and loaded.
        EXPECT_EQ(*again, *parsed);
        EXPECT_EQ(codec::fileUrlString(*again), written);
    }
}

TEST(Codecs, ParseUrlRejectsEmptyAndUnencodedText)
{
    // A space has to arrive as %20. It is refused in the path, in front of the text and in the
    // host.
    for (const QString &text :
         {u""_qs, u"file:///tmp/a b"_qs, u" file:///tmp/a"_qs, u"https://exa mple.com/"_qs}) {
        EXPECT_FALSE(codec::parseUrl(text)) << text.toStdString();
    }
    for (const QString &text : {u"file:///tmp/a%20b"_qs, u"https://example.com/p?q=1#f"_qs})
        EXPECT_TRUE(codec::parseUrl(text)) << text.toStdString();
}

TEST(Codecs, Iso8601WritesUtcAndFloorsTheSecond)
{
    struct Case {
        Date date;
        QString text;
    };
    // Fractions are cut towards the past, not towards zero: -0.5 lies within the second that
    // starts at -1 and so gives 23:59:59 of the day before. For -1.5 Unix seconds that means
    // second 58.
    const std::vector<Case> cases = {
            {0.0, u"2001-01-01T00:00:00Z"_qs},
            {59.999, u"2001-01-01T00:00:59Z"_qs},
            {-0.5, u"2000-12-31T23:59:59Z"_qs},
            {-1.0, u"2000-12-31T23:59:59Z"_qs},
            {codec::fromUnixSeconds(0.0), u"1970-01-01T00:00:00Z"_qs},
            {codec::fromUnixSeconds(-1.5), u"1969-12-31T23:59:58Z"_qs},
            {760000000.9, u"2025-01-31T07:06:40Z"_qs},
            // Not a time at all: no text rather than an arbitrary one.
            {std::numeric_limits<double>::quiet_NaN(), u""_qs},
            {std::numeric_limits<double>::infinity(), u""_qs},
            {1e300, u""_qs},
            {-1e300, u""_qs},
    };
    for (const auto &c : cases)
        EXPECT_EQ(codec::iso8601(c.date), c.text) << c.date;
}

TEST(Codecs, ParseIso8601IsStrict)
{
    struct Case {
        QString text;
        std::optional<Date> date;
    };
    // Offsets are subtracted to get UTC: 01:00 at +01:00 is midnight, and 23:30 at -00:30 is
    // midnight of the next day. Dates must exist, so 29 February passes in 2024 and fails in 2023.
    // Fractions, lower-case letters, a missing zone and offsets without a colon are refused.
    const std::vector<Case> cases = {
            {u"2001-01-01T00:00:00Z"_qs, 0.0},
            {u"2001-01-01T01:00:00+01:00"_qs, 0.0},
            {u"2000-12-31T23:30:00-00:30"_qs, 0.0},
            {u"2025-01-31T07:06:40Z"_qs, 760000000.0},
            {u"1969-12-31T23:59:58Z"_qs, codec::fromUnixSeconds(-2.0)},
            {u"2024-02-29T00:00:00Z"_qs, 730857600.0},
            {u"2023-02-29T00:00:00Z"_qs, {}},
            {u"2024-02-30T00:00:00Z"_qs, {}},
            {u"2001-13-01T00:00:00Z"_qs, {}},
            {u"2001-01-01T24:00:00Z"_qs, {}},
            {u"2001-01-01T00:00:60Z"_qs, {}},
            {u"2001-01-01T00:00:00.5Z"_qs, {}},
            {u"2001-01-01T00:00:00"_qs, {}},
            {u"2001-01-01t00:00:00Z"_qs, {}},
            {u"2001-01-01T00:00:00z"_qs, {}},
            {u"2001-01-01 00:00:00Z"_qs, {}},
            {u"2001-01-01T00:00:00+0100"_qs, {}},
            {u"2001-01-01T00:00:00+01"_qs, {}},
            {u"2001-01-01T00:00:00+24:00"_qs, {}},
            {u"2001-1-01T00:00:00Z"_qs, {}},
            {u"２001-01-01T00:00:00Z"_qs, {}},
            {u""_qs, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(codec::parseIso8601(c.text), c.date) << c.text.toStdString();
    // Writing drops the fraction, so the round trip gives the floor and not the original: -1.5
    // comes back as -2.
    for (const Date date : {0.0, -1.5, 760000000.75, codec::fromUnixSeconds(-86400.25)})
        EXPECT_EQ(codec::parseIso8601(codec::iso8601(date)), std::floor(date));
}

TEST(Codecs, Base64DecodingIsStrict)
{
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all.append(char(i));
    // Lengths 0 to 3 cover the empty text and each possible padding, and 256 covers each byte
    // value once.
    for (qsizetype length : {0, 1, 2, 3, 256}) {
        const QByteArray bytes = all.first(length);
        EXPECT_EQ(codec::decodeBase64Strict(codec::base64(bytes)), bytes);
    }
    struct Case {
        QByteArray text;
        std::optional<QByteArray> bytes;
    };
    // Padding must be complete and come at the end, so "Zg" and "Zg==Zg==" both fail. Line breaks,
    // spaces and the URL variant of the alphabet fail too. The last row gives its length
    // explicitly, since the zero byte would otherwise end the literal early.
    const std::vector<Case> cases = {
            {"Zg==", QByteArray("f")},
            {"Zm8=", QByteArray("fo")},
            {"Zm9v", QByteArray("foo")},
            {"+/+/", QByteArray("\xFB\xFF\xBF")},
            {"Zg=", {}},
            {"Zg", {}},
            {"Zg===", {}},
            {"Z===", {}},
            {"====", {}},
            {"Zg=a", {}},
            {"Zg==Zg==", {}},
            {"Zm9v\n", {}},
            {"Zm9v Zm9v", {}},
            {"Zm9vZm9", {}},
            {"-_-_", {}},
            {QByteArray("Zm9\0", 4), {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(codec::decodeBase64Strict(c.text), c.bytes) << c.text.toStdString();
}

TEST(Codecs, ByteCountTextUsesDecimalUnits)
{
    struct Case {
        qint64 bytes;
        QString text;
    };
    // Units step by 1000. KB is shown whole, MB with up to one decimal, and GB and above with up
    // to two; trailing zeros are dropped, so 2.20 becomes "2.2 GB". Rounding can lift a value into
    // the next unit: 999999 bytes round to 1000 KB and are shown as "1 MB", while 999499 stays at
    // "999 KB". Zero has a wording of its own.
    const std::vector<Case> cases = {
            {0, u"Zero KB"_qs},
            {1, u"1 byte"_qs},
            {2, u"2 bytes"_qs},
            {999, u"999 bytes"_qs},
            {1000, u"1 KB"_qs},
            {1499, u"1 KB"_qs},
            {999499, u"999 KB"_qs},
            {999999, u"1 MB"_qs},
            {1000000, u"1 MB"_qs},
            {53402258, u"53.4 MB"_qs},
            {999960000, u"1 GB"_qs},
            {1230000000, u"1.23 GB"_qs},
            {2200000000, u"2.2 GB"_qs},
            {1000000000000, u"1 TB"_qs},
            {4567000000000000, u"4.57 PB"_qs},
    };
    for (const auto &c : cases)
        EXPECT_EQ(codec::byteCountText(c.bytes), c.text) << c.bytes;
}

} // namespace
} // namespace nimbra
