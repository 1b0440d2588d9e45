#pragma once

#include "platform/Errors.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <tl/expected.hpp>

#include <optional>

namespace nimbra {

// One release of the release feed: the decoded release manifest, a JSON object of ten required
// keys (extra keys are ignored). The feed may add `sha256`, the installer's checksum, which the
// download then verifies.
struct AppRelease {
    // The platform of this build's releases.
    static constexpr QStringView thisPlatform = u"linux";

    qint64 schemaVersion = 0;
    QString platform;
    QString version;
    qint64 build = 0;
    QString minimumSystem; // kept, never interpreted
    bool mandatory = false;
    QString title;
    QString notes; // kept, never shown
    QString downloadURL; // as the feed wrote it: a URL's parsed form would change its spelling
    QString publishedAt; // kept as text, never read as a date
    std::optional<QByteArray> sha256; // 32 bytes when the feed gives a checksum

    // The body of one answer of the feed, strictly: a missing key, a null or a value of another
    // JSON type fails the whole document.
    static tl::expected<AppRelease, DecodingError> decode(QByteArrayView body);
    QByteArray encode() const;

    // "<platform>-<build>"; the version takes no part.
    QString id() const;

    // What the checks take: format version 1, this build's platform exactly, and an installer
    // reached over https (the scheme spelled exactly so) at a named host.
    bool isAcceptable(QStringView forPlatform = thisPlatform) const;

    bool operator==(const AppRelease &) const = default;
};

} // namespace nimbra
