#include "updates/AppRelease.h"
#include "updates/UpdateFeed.h"

#include "UpdateHarness.h"

#include <QJsonArray>

#include <gtest/gtest.h>

using namespace nimbra;
using nimbra::test::manifest;

namespace {

const QJsonValue absent = QJsonValue(QJsonValue::Undefined);

} // namespace

TEST(AppRelease, DecodesTheTenKeysStrictly)
{
    const auto release = AppRelease::decode(manifest(42, {{QStringLiteral("extra"), 7}}));
    ASSERT_TRUE(release) << release.error().reason.toStdString();
    EXPECT_EQ(release->schemaVersion, 1);
    EXPECT_EQ(release->platform, u"linux");
    EXPECT_EQ(release->version, u"2.4");
    EXPECT_EQ(release->build, 42);
    EXPECT_EQ(release->minimumSystem, u"Debian 12");
    EXPECT_FALSE(release->mandatory);
    EXPECT_EQ(release->title, u"Nimbra 春季更新");
    EXPECT_EQ(release->notes, u"修复若干问题");
    EXPECT_EQ(release->downloadURL, u"https://127.0.0.1/x.deb");
    EXPECT_EQ(release->publishedAt, u"2025-03-01");
    EXPECT_FALSE(release->sha256);

    struct Case {
        const char *name;
        QByteArray body;
        bool valid;
    };
    const QString sha
            = QStringLiteral("0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789");
    const Case cases[] = {
            {"build as a string of digits",
             manifest(42, {{QStringLiteral("build"), QStringLiteral("42")}}), false},
            {"mandatory null", manifest(42, {{QStringLiteral("mandatory"), QJsonValue::Null}}),
             false},
            {"mandatory as a number", manifest(42, {{QStringLiteral("mandatory"), 1}}), false},
            {"a text as a number", manifest(42, {{QStringLiteral("title"), 5}}), false},
            {"an integer written with a fraction of zero",
             manifest(42, {{QStringLiteral("build"), 42.0}}), true},
            {"an integer with an exponent",
             R"({"schemaVersion":1e0,"platform":"linux","version":"1","build":4.2e1,"minimumSystem":"","mandatory":true,"title":"","notes":"","downloadURL":"https://h/x","publishedAt":""})",
             true},
            {"a build with a fraction", manifest(42, {{QStringLiteral("build"), 42.5}}), false},
            {"a build beyond 64 bits",
             R"({"schemaVersion":1,"platform":"linux","version":"1","build":9223372036854775808,"minimumSystem":"","mandatory":true,"title":"","notes":"","downloadURL":"https://h/x","publishedAt":""})",
             false},
            {"an empty download address",
             manifest(42, {{QStringLiteral("downloadURL"), QString()}}), false},
            {"a relative download address",
             manifest(42, {{QStringLiteral("downloadURL"), QStringLiteral("/x.deb")}}), true},
            {"a publication time that is no date",
             manifest(42, {{QStringLiteral("publishedAt"), QStringLiteral("last spring")}}), true},
            {"a top-level array", "[" + manifest(42) + "]", false},
            {"trailing garbage", manifest(42) + "}", false},
            {"a byte-order mark", "\xEF\xBB\xBF" + manifest(42), true},
            {"not JSON", "<html>404</html>", false},
            {"empty", "", false},
            {"a checksum", manifest(42, {{QStringLiteral("sha256"), sha}}), true},
            {"a checksum too short", manifest(42, {{QStringLiteral("sha256"), sha.left(63)}}),
             false},
            {"a checksum that is not hexadecimal",
             manifest(42, {{QStringLiteral("sha256"), QString(sha.left(63) + u'g')}}), false},
            {"a checksum null", manifest(42, {{QStringLiteral("sha256"), QJsonValue::Null}}),
             false},
    };
    for (const Case &c : cases) {
        const auto decoded = AppRelease::decode(c.body);
        EXPECT_EQ(bool(decoded), c.valid) << c.name;
    }

    // Each of the ten keys is required, also those never shown.
    const char *keys[] = {"schemaVersion", "platform", "version", "build",       "minimumSystem",
                          "mandatory",     "title",    "notes",   "downloadURL", "publishedAt"};
    for (const char *key : keys) {
        EXPECT_FALSE(AppRelease::decode(manifest(42, {{QString::fromLatin1(key), absent}})))
                << "without " << key;
        EXPECT_FALSE(
                AppRelease::decode(manifest(42, {{QString::fromLatin1(key), QJsonValue::Null}})))
                << key << " null";
    }
    const auto withChecksum = AppRelease::decode(manifest(42, {{QStringLiteral("sha256"), sha}}));
    ASSERT_TRUE(withChecksum);
    EXPECT_EQ(withChecksum->sha256, QByteArray::fromHex(sha.toLatin1()));
}

TEST(AppRelease, AcceptsOnlyVersionOneOfThisPlatformOverHttps)
{
    struct Case {
        const char *name;
        test::Changes changes;
        bool accepted;
    };
    const Case cases[] = {
            {"as served", {}, true},
            {"format version 2", {{QStringLiteral("schemaVersion"), 2}}, false},
            {"the platform in other letter case",
             {{QStringLiteral("platform"), QStringLiteral("Linux")}},
             false},
            {"another platform", {{QStringLiteral("platform"), QStringLiteral("macos")}}, false},
            {"plain http",
             {{QStringLiteral("downloadURL"), QStringLiteral("http://127.0.0.1/x.deb")}},
             false},
            {"a bare path", {{QStringLiteral("downloadURL"), QStringLiteral("/x.deb")}}, false},
            {"the scheme in capitals",
             {{QStringLiteral("downloadURL"), QStringLiteral("HTTPS://127.0.0.1/x.deb")}},
             false},
            {"https without a host",
             {{QStringLiteral("downloadURL"), QStringLiteral("https:x.deb")}},
             false},
            {"a mandatory release", {{QStringLiteral("mandatory"), true}}, true},
            {"a negative build", {{QStringLiteral("build"), -5}}, true},
    };
    for (const Case &c : cases) {
        const auto release = AppRelease::decode(manifest(42, c.changes));
        ASSERT_TRUE(release) << c.name << " decodes";
        EXPECT_EQ(release->isAcceptable(), c.accepted) << c.name;
    }
}

TEST(AppRelease, IdentityEqualityAndRoundTrip)
{
    const AppRelease release = *AppRelease::decode(manifest(42));
    AppRelease otherVersion = release;
    otherVersion.version = QStringLiteral("2.5");
    EXPECT_EQ(release.id(), u"linux-42");
    EXPECT_EQ(otherVersion.id(), release.id());
    EXPECT_NE(otherVersion, release);
    EXPECT_EQ(AppRelease::decode(manifest(-5))->id(), u"linux--5");

    const QString sha(64, u'a');
    const QByteArray bodies[] = {
            manifest(42),
            manifest(-9,
                     {{QStringLiteral("mandatory"), true},
                      {QStringLiteral("title"), QStringLiteral("引号 \" 与 \\ 与 \n 换行")},
                      {QStringLiteral("downloadURL"),
                       QStringLiteral("https://Example.COM:8443/a%20b/nimbra.deb?x=1#f")},
                      {QStringLiteral("sha256"), sha}}),
            // 2^53 + 1: held exactly, not as a double.
            manifest(9007199254740993LL),
    };
    for (const QByteArray &body : bodies) {
        const auto decoded = AppRelease::decode(body);
        ASSERT_TRUE(decoded) << body.toStdString();
        const auto again = AppRelease::decode(decoded->encode());
        ASSERT_TRUE(again) << decoded->encode().toStdString();
        EXPECT_EQ(*again, *decoded) << body.toStdString();
    }
    EXPECT_EQ(AppRelease::decode(bodies[2])->build, 9007199254740993LL);
}

TEST(UpdateFeed, AddressesInOrderForThisPlatform)
{
    const UpdateFeed feed{QStringLiteral("site.example:8443"), QStringLiteral("second.example")};
    const QList<QUrl> expected{
            QUrl(QStringLiteral("https://site.example:8443/api/v1/releases/latest?platform=linux")),
            QUrl(QStringLiteral("https://second.example/v1/releases/latest?platform=linux")),
            QUrl(QStringLiteral(
                    "https://site.example:8443/legacy/downloads/release-manifest.json"))};
    EXPECT_EQ(feed.endpoints(), expected);
    for (const QUrl &url : UpdateFeed::standard().endpoints())
        EXPECT_EQ(url.scheme(), u"https");
}

TEST(BuildNumber, ReadsWholeNumbersOnly)
{
    struct Case {
        const char *text;
        std::optional<qint64> value;
    };
    const Case cases[] = {
            {"42", 42},
            {"+42", 42},
            {"-5", -5},
            {"007", 7},
            {"9223372036854775807", std::numeric_limits<qint64>::max()},
            {"-9223372036854775808", std::numeric_limits<qint64>::min()},
            {"9223372036854775808", std::nullopt},
            {"-9223372036854775809", std::nullopt},
            {"99999999999999999999", std::nullopt},
            {"", std::nullopt},
            {"+", std::nullopt},
            {" 42", std::nullopt},
            {"42 ", std::nullopt},
            {"1.0.3", std::nullopt},
            {"4.2e1", std::nullopt},
            {"0x2A", std::nullopt},
            {"٤٢", std::nullopt}, // digits of another script
    };
    for (const Case &c : cases)
        EXPECT_EQ(buildNumber::parse(QString::fromUtf8(c.text)), c.value) << c.text;
    EXPECT_TRUE(buildNumber::parse(buildNumber::runningText()));
}
