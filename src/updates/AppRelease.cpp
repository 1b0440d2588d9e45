/*
 * Turns a release manifest into an AppRelease and back, and decides whether a release may be used
 * on a given platform. Decoding checks form only: JSON types, a parsable URL and a full checksum.
 * Whether the schema version, platform and address suit this build is left to isAcceptable, so a
 * decoded release still has to pass that before use. Platform names are built and taken apart here
 * with one shared prefix.
 */
#include "updates/AppRelease.h"

#include "platform/JsonReader.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>
#include <QUrl>

namespace nimbra {

namespace {

constexpr QStringView platformPrefix = u"linux-";

// Turns 64 hexadecimal digits of either case into 32 bytes, or gives nothing.
std::optional<QByteArray> checksum(const QString &text)
{
    if (text.size() != 64)
        return std::nullopt;
    // Each character is checked first because QByteArray::fromHex skips invalid ones instead of
    // failing, which would give a shorter digest. What passes is ASCII, so toLatin1 loses nothing.
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')))
            return std::nullopt;
    }
    return QByteArray::fromHex(text.toLatin1());
}

} // namespace

std::optional<QString> debianArchitecture(QStringView cpuArchitecture)
{
    // Only names that stand for one Debian architecture: "arm" may be armel or armhf, "power64"
    // ppc64 or ppc64el.
    static constexpr std::pair<QStringView, QStringView> names[] = {
            {u"x86_64", u"amd64"},    {u"arm64", u"arm64"}, {u"i386", u"i386"},
            {u"riscv64", u"riscv64"}, {u"s390x", u"s390x"},
    };
    for (const auto &[qt, debian] : names) {
        if (cpuArchitecture == qt)
            return debian.toString();
    }
    return std::nullopt;
}

QString AppRelease::platformFor(QStringView cpuArchitecture)
{
    const auto architecture = debianArchitecture(cpuArchitecture);
    // An architecture without a Debian name gives an empty string rather than a bare prefix, and
    // isAcceptable refuses an empty platform.
    return architecture ? platformPrefix + *architecture : QString();
}

QString AppRelease::thisPlatform()
{
    return platformFor(QSysInfo::currentCpuArchitecture());
}

QString AppRelease::architectureOf(QStringView platform)
{
    // The bare prefix "linux-" names no architecture and gives an empty string, as does a platform
    // with another prefix.
    if (!platform.startsWith(platformPrefix) || platform.size() == platformPrefix.size())
        return {};
    return platform.mid(platformPrefix.size()).toString();
}

tl::expected<AppRelease, DecodingError> AppRelease::decode(QByteArrayView body)
{
    // A byte-order mark is allowed before a JSON text; it is no part of it.
    if (body.startsWith("\xEF\xBB\xBF"))
        body = body.sliced(3);
    AppRelease release;
    // Read as text and converted after the JSON has decoded, so a malformed checksum gets its own
    // error message.
    QString sha256;
    auto decoded = json::decode<bool>(body, [&](json::Value &root) {
        const auto integer = [](json::Value &value, std::string_view key) {
            return value.integralNumber(key);
        };
        json::readObject(
                root, "manifest", json::required("schemaVersion", release.schemaVersion, integer),
                json::required("platform", release.platform),
                json::required("version", release.version),
                json::required("build", release.build, integer),
                json::required("minimumSystem", release.minimumSystem),
                json::required("mandatory", release.mandatory),
                json::required("title", release.title), json::required("notes", release.notes),
                json::required("downloadURL", release.downloadURL),
                json::required("publishedAt", release.publishedAt),
                json::required("sha256", sha256));
        return true;
    });
    if (!decoded)
        return tl::unexpected(decoded.error());
    if (release.downloadURL.isEmpty() || !QUrl(release.downloadURL, QUrl::StrictMode).isValid())
        return tl::unexpected(DecodingError{QStringLiteral("downloadURL: not a URL")});
    const auto digest = checksum(sha256);
    if (!digest)
        return tl::unexpected(
                DecodingError{QStringLiteral("sha256: 64 hexadecimal digits are required")});
    // Stored as bytes, so the letter case of the digits is lost: a manifest with upper-case digits
    // is encoded again in lower case.
    release.sha256 = *digest;
    return release;
}

QByteArray AppRelease::encode() const
{
    QJsonObject object{
            {QStringLiteral("schemaVersion"), schemaVersion},
            {QStringLiteral("platform"), platform},
            {QStringLiteral("version"), version},
            {QStringLiteral("build"), build},
            {QStringLiteral("minimumSystem"), minimumSystem},
            {QStringLiteral("mandatory"), mandatory},
            {QStringLiteral("title"), title},
            {QStringLiteral("notes"), notes},
            {QStringLiteral("downloadURL"), downloadURL},
            {QStringLiteral("publishedAt"), publishedAt},
            {QStringLiteral("sha256"), QString::fromLatin1(sha256.toHex())},
    };
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QString AppRelease::id() const
{
    // Build 42 for "linux-amd64" gives "linux-amd64-42".
    return platform + u'-' + QString::number(build);
}

bool AppRelease::isAcceptable(QStringView forPlatform) const
{
    // The empty check matters: on a machine without a known platform name, a manifest with an
    // empty platform would otherwise match.
    if (schemaVersion != 1 || forPlatform.isEmpty() || platform != forPlatform)
        return false;
    // The scheme as written: a parsed URL would take "HTTPS:" for https.
    if (!downloadURL.startsWith(u"https:"))
        return false;
    return !QUrl(downloadURL, QUrl::StrictMode).host().isEmpty();
}

} // namespace nimbra
