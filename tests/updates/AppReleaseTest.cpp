/*
 * Checks how a release manifest is read, judged and written back, which addresses are asked for
 * it, and how platform names and build numbers are formed. Most tests walk a table of named cases,
 * and the name is printed on failure. The manifest bodies come from one helper that takes a build
 * number and a set of changed keys, so a case shows only what differs from a valid manifest.
 * Decoding and acceptance are tested apart: a manifest may decode well and still be refused for
 * this machine.
 */
#include "updates/AppRelease.h"
#include "updates/UpdateFeed.h"

#include "UpdateHarness.h"

#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>
#include <QSysInfo>

#include <gtest/gtest.h>

using namespace nimbra;
using namespace nimbra::test;

namespace {

// As a changed value this stands for a key left out of the manifest altogether. QJsonObject drops
// a key that is given an undefined value, which is different from writing null; both forms are
// tested below.
const QJsonValue absent = QJsonValue(QJsonValue::Undefined);

} // namespace

// Decoding judges only the form: the keys, their JSON types, and a few limits on the values. The
// platform, the format version and the address scheme are left to isAcceptable, so a manifest for
// plain "linux" or with the relative address "/x.deb" still decodes here.
TEST(AppRelease, DecodesTheTenKeysStrictly)
{
    // The extra key is unknown to the decoder and must be ignored, so that a manifest with
    // additional keys stays readable.
    const auto release = AppRelease::decode(manifest(42, {{QStringLiteral("extra"), 7}}));
    ASSERT_TRUE(release) << release.error().reason.toStdString();
    EXPECT_EQ(release->schemaVersion, 1);
    EXPECT_EQ(release->platform, AppRelease::thisPlatform());
    EXPECT_EQ(release->version, u"2.4");
    EXPECT_EQ(release->build, 42);
    EXPECT_EQ(release->minimumSystem, u"Debian 12");
    EXPECT_FALSE(release->mandatory);
    EXPECT_EQ(release->title, u"Nimbra 春季更新");
    EXPECT_EQ(release->notes, u"修复若干问题");
    EXPECT_EQ(release->downloadURL, u"https://127.0.0.1/x.deb");
    EXPECT_EQ(release->publishedAt, u"2025-03-01");
    EXPECT_EQ(release->sha256, QByteArray(32, '\0'));

    struct Case {
        const char *name;
        QByteArray body;
        bool valid;
    };
    // 64 hexadecimal digits in mixed case, which make 32 bytes. Cutting it to 63 digits, or
    // replacing the last one with g, gives the two malformed checksums in the table.
    const QString sha
            = QStringLiteral("0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789");
    // An integer is judged by its value, not by its spelling: 42.0 and 4.2e1 are both 42 and pass,
    // while 42.5 fails. 9223372036854775808 is one more than the largest qint64 and must be
    // refused, not wrapped or rounded. Those bodies are written out as raw text because a
    // QJsonValue would not keep the exact spelling of the number.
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
             R"({"schemaVersion":1e0,"platform":"linux","version":"1","build":4.2e1,"minimumSystem":"","mandatory":true,"title":"","notes":"","downloadURL":"https://h/x","publishedAt":"","sha256":"0000000000000000000000000000000000000000000000000000000000000000"})",
             true},
            {"a build with a fraction", manifest(42, {{QStringLiteral("build"), 42.5}}), false},
            {"a build beyond 64 bits",
             R"({"schemaVersion":1,"platform":"linux","version":"1","build":9223372036854775808,"minimumSystem":"","mandatory":true,"title":"","notes":"","downloadURL":"https://h/x","publishedAt":"","sha256":"0000000000000000000000000000000000000000000000000000000000000000"})",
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
    // Only success or failure is compared here; the values themselves are checked above and below
    // the table.
    for (const Case &c : cases) {
        const auto decoded = AppRelease::decode(c.body);
        EXPECT_EQ(bool(decoded), c.valid) << c.name;
    }

    // Each of the eleven keys is required, also those never shown, and the installer's checksum.
    const char *keys[] = {"schemaVersion", "platform",    "version", "build",
                          "minimumSystem", "mandatory",   "title",   "notes",
                          "downloadURL",   "publishedAt", "sha256"};
    // A missing key and a null one must both fail for each name. Neither may fall back to a
    // default, not even for texts that are allowed to be empty, such as the title or the notes.
    for (const char *key : keys) {
        EXPECT_FALSE(AppRelease::decode(manifest(42, {{QString::fromLatin1(key), absent}})))
                << "without " << key;
        EXPECT_FALSE(
                AppRelease::decode(manifest(42, {{QString::fromLatin1(key), QJsonValue::Null}})))
                << key << " null";
    }
    // The hexadecimal text must arrive as raw bytes. The expected side uses fromHex, which takes
    // upper and lower case alike, so the mixed case of the input must make no difference.
    const auto withChecksum = AppRelease::decode(manifest(42, {{QStringLiteral("sha256"), sha}}));
    ASSERT_TRUE(withChecksum);
    EXPECT_EQ(withChecksum->sha256, QByteArray::fromHex(sha.toLatin1()));
}

// The bodies are put together as bytes, since a JSON writer would escape or reject the very
// mistakes under test. Known and unknown keys are both used: a decoder that skipped the value of
// an unknown key without checking it would let some of these through.
TEST(AppRelease, RefusesWhatIsNotJson)
{
    // Each value replaces the key's in a valid manifest; a key the manifest does not know must be
    // valid JSON too.
    struct Case {
        const char *name;
        const char *key;
        QByteArray value;
    };
    const Case cases[] = {
            {"a raw control character in a string", "title", "\"a\x01\""},
            {"a raw line feed in a string", "notes", "\"a\nb\""},
            {"a raw tab in an unknown key", "extra", "\"a\tb\""},
            {"an upper-case \\U escape", "title", R"("\U0041")"},
            {"an unknown escape", "title", R"("\x41")"},
            {"a backslash before a byte that is no UTF-8", "title", "\"\\\xff\""},
            {"a byte that is no UTF-8", "extra", "\"\xc3\x28\""},
            {"a lone surrogate escape", "title", R"("\ud800")"},
            {"a number ending in a dot", "extra", "10."},
            {"an integer ending in a dot", "build", "10."},
            {"a number with a leading zero", "extra", "010"},
            {"an exponent without digits", "extra", "1e"},
            {"a fraction without a leading digit", "extra", ".5"},
            {"not a number", "extra", "NaN"},
            {"a misspelt literal", "mandatory", "ture"},
            {"an array with a trailing comma", "extra", "[1,]"},
            {"a string in single quotes", "title", "'x'"},
    };
    for (const Case &c : cases) {
        const QString key = QString::fromLatin1(c.key);
        // The key is taken out first, so the spliced value is its only occurrence and a duplicate
        // key cannot be the cause of the refusal. Chopping one byte removes the closing brace and
        // relies on the body ending with it: {"a":1} becomes {"a":1 and then {"a":1,"title":'x'}.
        QByteArray body = manifest(42, {{key, absent}});
        body.chop(1);
        body += ",\"" + QByteArray(c.key) + "\":" + c.value + "}";
        EXPECT_FALSE(AppRelease::decode(body)) << c.name;
    }
    // The same bodies with good values read.
    QByteArray body = manifest(42, {{QStringLiteral("extra"), absent}});
    // This is the counter-check for the splicing itself. If chopping and appending broke the body,
    // each refusal above would pass for the wrong reason. The value also holds correct forms of
    // what was refused: a fraction with digits on both sides, lower-case escapes and an array
    // without a trailing comma.
    body.chop(1);
    EXPECT_TRUE(AppRelease::decode(QByteArray(body + R"(,"extra":[10.5,"\u00e9\t",{}]})")));
}

// Each case must decode first, so a false result can come only from isAcceptable. The platform and
// the scheme are compared exactly, letter case included, and an https address needs a host:
// "https:x.deb" has the scheme but no host. Neither the mandatory flag nor a negative build number
// counts against a release.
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
             {{QStringLiteral("platform"), AppRelease::thisPlatform().toUpper()}},
             false},
            {"another platform", {{QStringLiteral("platform"), QStringLiteral("macos")}}, false},
            {"no architecture", {{QStringLiteral("platform"), QStringLiteral("linux")}}, false},
            {"another architecture",
             {{QStringLiteral("platform"),
               AppRelease::thisPlatform() == u"linux-arm64" ? QStringLiteral("linux-amd64")
                                                            : QStringLiteral("linux-arm64")}},
             false},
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

// The identity is the platform, a hyphen and the build number, so two releases that differ only in
// their version share an id without being equal. A negative build keeps its sign, which gives two
// hyphens in a row for -5.
TEST(AppRelease, IdentityEqualityAndRoundTrip)
{
    const AppRelease release = *AppRelease::decode(manifest(42));
    AppRelease otherVersion = release;
    otherVersion.version = QStringLiteral("2.5");
    EXPECT_EQ(release.id(), AppRelease::thisPlatform() + u"-42");
    EXPECT_EQ(otherVersion.id(), release.id());
    EXPECT_NE(otherVersion, release);
    EXPECT_EQ(AppRelease::decode(manifest(-5))->id(), AppRelease::thisPlatform() + u"--5");

    const QString sha(64, u'a');
    // The second body holds what encoding could damage: quotes, a backslash, a line feed, text
    // beyond ASCII, and an address whose capitals, port, %20, query and fragment must come back
    // unchanged.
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
    // The round trip alone would not notice a rounded number, since both sides could be rounded
    // alike. A double would turn 9007199254740993 into 9007199254740992, so the decoded value is
    // compared with the literal.
    EXPECT_EQ(AppRelease::decode(bodies[2])->build, 9007199254740993LL);
}

// Runs the real release script on a package and reads its output with the application's own
// decoder, so the two cannot drift apart unnoticed. The script gets the package and its public
// address as arguments, takes the title and build number from the environment, and leaves
// release-manifest.json in the package's folder.
TEST(AppRelease, ThePackagesManifestIsWrittenBesideIt)
{
    QTemporaryDir dir;
    const QByteArray package = debianPackage();
    ASSERT_FALSE(package.isEmpty());
    const QString deb = dir.filePath(QStringLiteral("nimbra_2.4.0_x.deb"));
    writeAll(deb, package);
    QProcess script;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Quotes and a backslash in the title show whether the script escapes text for JSON;
    // unescaped, they would make the manifest unreadable.
    environment.insert(QStringLiteral("NIMBRA_RELEASE_TITLE"), QStringLiteral("春季 \"更新\" \\"));
    environment.insert(QStringLiteral("NIMBRA_BUILD_NUMBER"), QStringLiteral("20401"));
    script.setProcessEnvironment(environment);
    script.start(QStringLiteral(NIMBRA_SOURCE_DIR "/scripts/release-manifest"),
                 {deb, QStringLiteral("https://downloads.example/nimbra_2.4.0.deb")});
    // waitForFinished is also false when the script cannot be started. The exit code is looked at
    // only after that, and the script's error output explains a failure.
    ASSERT_TRUE(script.waitForFinished(120000));
    ASSERT_EQ(script.exitCode(), 0) << script.readAllStandardError().toStdString();

    const auto release
            = AppRelease::decode(readAll(dir.filePath(QStringLiteral("release-manifest.json"))));
    ASSERT_TRUE(release) << release.error().reason.toStdString();
    EXPECT_TRUE(release->isAcceptable()) << "for this machine";
    EXPECT_EQ(release->sha256.toHex(), sha256Hex(package).toLatin1());
    EXPECT_EQ(release->version, u"2.4.0");
    EXPECT_EQ(release->build, 20401);
    EXPECT_EQ(release->title, u"春季 \"更新\" \\");
    EXPECT_EQ(release->downloadURL, u"https://downloads.example/nimbra_2.4.0.deb");
    EXPECT_FALSE(release->mandatory);
}

// The order of the list is part of the contract, and QList compares it. The first host supplies
// the first and last address, the second host the one between, and the paths differ: /api/v1 on
// the first, /v1 on the second. A port given with the host is kept, and the legacy address carries
// no platform.
TEST(UpdateFeed, AddressesInOrderForThisPlatform)
{
    const UpdateFeed feed{QStringLiteral("site.example:8443"), QStringLiteral("second.example"),
                          QStringLiteral("linux-arm64")};
    const QList<QUrl> expected{
            QUrl(QStringLiteral(
                    "https://site.example:8443/api/v1/releases/latest?platform=linux-arm64")),
            QUrl(QStringLiteral("https://second.example/v1/releases/latest?platform=linux-arm64")),
            QUrl(QStringLiteral(
                    "https://site.example:8443/legacy/downloads/release-manifest.json"))};
    EXPECT_EQ(feed.endpoints(), expected);
    EXPECT_TRUE(feed.isConfigured());
    for (const QUrl &url : UpdateFeed::standard().endpoints())
        EXPECT_EQ(url.scheme(), u"https");

    // The feed is asked for this machine's architecture.
    EXPECT_EQ(UpdateFeed{}.platform, AppRelease::platformFor(QSysInfo::currentCpuArchitecture()));
    EXPECT_FALSE(UpdateFeed{}.platform.isEmpty()) << "a machine the tests run on is known";

    // Without hosts there is nothing to ask; without a known architecture nothing to ask for.
    struct Case {
        const char *name;
        UpdateFeed feed;
        qsizetype addresses;
        bool configured;
    };
    // The first host counts for two addresses and the second for one, so both give three. Without
    // a platform the addresses are still built, yet the feed does not count as configured: it
    // needs at least one host and a platform.
    const Case cases[] = {
            {"no hosts", UpdateFeed{{}, {}, QStringLiteral("linux-amd64")}, 0, false},
            {"only the site", UpdateFeed{QStringLiteral("s"), {}, QStringLiteral("linux-amd64")}, 2,
             true},
            {"only the second host",
             UpdateFeed{{}, QStringLiteral("h"), QStringLiteral("linux-amd64")}, 1, true},
            {"no platform", UpdateFeed{QStringLiteral("s"), QStringLiteral("h"), {}}, 3, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.feed.endpoints().size(), c.addresses) << c.name;
        EXPECT_EQ(c.feed.isConfigured(), c.configured) << c.name;
    }
}

// Qt's processor names are mapped to Debian's, for example x86_64 to linux-amd64. The match is
// exact, so X86_64 gives an empty platform, just as an unknown or ambiguous name does.
TEST(UpdateFeed, PlatformNamesTheDebianArchitecture)
{
    struct Case {
        const char *cpu;
        const char *platform;
    };
    const Case cases[] = {
            {"x86_64", "linux-amd64"},
            {"arm64", "linux-arm64"},
            {"i386", "linux-i386"},
            {"riscv64", "linux-riscv64"},
            {"s390x", "linux-s390x"},
            // Names that stand for more than one Debian architecture, or none.
            {"arm", ""},
            {"power64", ""},
            {"mips", ""},
            {"", ""},
            {"X86_64", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(AppRelease::platformFor(QString::fromLatin1(c.cpu)),
                  QString::fromLatin1(c.platform))
                << c.cpu;
        // architectureOf must undo platformFor and agree with debianArchitecture, which answers
        // nullopt for a name it cannot map. value_or turns that into the empty string expected for
        // an empty platform.
        EXPECT_EQ(AppRelease::architectureOf(AppRelease::platformFor(QString::fromLatin1(c.cpu))),
                  debianArchitecture(QString::fromLatin1(c.cpu)).value_or(QString()))
                << c.cpu;
    }
}

// The whole text must be one decimal number: a sign and leading zeros are fine, but spaces,
// fractions, exponents and hexadecimal are not. Both ends of the qint64 range are read, and one
// step beyond either gives nullopt. This is stricter than the manifest, where 4.2e1 is accepted as
// a JSON number.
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
    // The texts are read as UTF-8 so that the digits of the other script reach the parser as
    // digits; read as Latin-1 they would be unrelated characters, and the case would prove
    // nothing.
    for (const Case &c : cases)
        EXPECT_EQ(buildNumber::parse(QString::fromUtf8(c.text)), c.value) << c.text;
    // The running program's own build text must be readable too, whatever number it holds.
    EXPECT_TRUE(buildNumber::parse(buildNumber::runningText()));
}
