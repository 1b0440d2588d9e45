#include "updates/AppRelease.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QUrl>

#include <iterator>

namespace nimbra {

namespace {

tl::unexpected<DecodingError> invalid(const QString &key, const char *problem)
{
    return tl::unexpected(DecodingError{key + u": " + QString::fromLatin1(problem)});
}

// A required value: present and not null.
const QJsonValue *required(const QJsonObject &object, const QString &key, QJsonValue &slot)
{
    slot = object.value(key);
    if (slot.isUndefined() || slot.isNull())
        return nullptr;
    return &slot;
}

// A JSON number whose value is an exact 64-bit integer (42, 42.0 and 4.2e1 alike; not 42.5 or
// 2^63).
std::optional<qint64> exactInteger(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const qint64 one = value.toInteger(0);
    if (one != value.toInteger(1))
        return std::nullopt;
    return one;
}

std::optional<QByteArray> checksum(const QString &text)
{
    if (text.size() != 64)
        return std::nullopt;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')))
            return std::nullopt;
    }
    return QByteArray::fromHex(text.toLatin1());
}

} // namespace

tl::expected<AppRelease, DecodingError> AppRelease::decode(QByteArrayView body)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError)
        return tl::unexpected(DecodingError{error.errorString()});
    if (!document.isObject())
        return tl::unexpected(DecodingError{QStringLiteral("not an object")});
    const QJsonObject object = document.object();

    AppRelease release;
    QJsonValue slot;
    const auto integer = [&](const QString &key, qint64 &target) -> bool {
        const QJsonValue *value = required(object, key, slot);
        const auto number = value ? exactInteger(*value) : std::nullopt;
        if (number)
            target = *number;
        return bool(number);
    };
    const auto text = [&](const QString &key, QString &target) -> bool {
        const QJsonValue *value = required(object, key, slot);
        if (!value || !value->isString())
            return false;
        target = value->toString();
        return true;
    };

    const QString schemaVersion = QStringLiteral("schemaVersion");
    const QString build = QStringLiteral("build");
    if (!integer(schemaVersion, release.schemaVersion))
        return invalid(schemaVersion, "a 64-bit integer is required");
    if (!integer(build, release.build))
        return invalid(build, "a 64-bit integer is required");
    const QString texts[] = {QStringLiteral("platform"),      QStringLiteral("version"),
                             QStringLiteral("minimumSystem"), QStringLiteral("title"),
                             QStringLiteral("notes"),         QStringLiteral("downloadURL"),
                             QStringLiteral("publishedAt")};
    QString *targets[]
            = {&release.platform, &release.version,     &release.minimumSystem, &release.title,
               &release.notes,    &release.downloadURL, &release.publishedAt};
    for (size_t i = 0; i < std::size(texts); ++i) {
        if (!text(texts[i], *targets[i]))
            return invalid(texts[i], "a string is required");
    }
    const QString mandatory = QStringLiteral("mandatory");
    const QJsonValue *flag = required(object, mandatory, slot);
    if (!flag || !flag->isBool())
        return invalid(mandatory, "true or false is required");
    release.mandatory = flag->toBool();
    if (release.downloadURL.isEmpty() || !QUrl(release.downloadURL, QUrl::StrictMode).isValid())
        return invalid(QStringLiteral("downloadURL"), "not a URL");

    // The checksum is the feed's addition: absent is fine, but one that is there must be one.
    const QString sha256 = QStringLiteral("sha256");
    if (object.contains(sha256)) {
        const QJsonValue value = object.value(sha256);
        release.sha256 = value.isString() ? checksum(value.toString()) : std::nullopt;
        if (!release.sha256)
            return invalid(sha256, "64 hexadecimal digits are required");
    }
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
    };
    if (sha256)
        object.insert(QStringLiteral("sha256"), QString::fromLatin1(sha256->toHex()));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QString AppRelease::id() const
{
    return platform + u'-' + QString::number(build);
}

bool AppRelease::isAcceptable(QStringView forPlatform) const
{
    if (schemaVersion != 1 || platform != forPlatform)
        return false;
    // The scheme as written: a parsed URL would take "HTTPS:" for https.
    if (!downloadURL.startsWith(u"https:"))
        return false;
    return !QUrl(downloadURL, QUrl::StrictMode).host().isEmpty();
}

} // namespace nimbra
