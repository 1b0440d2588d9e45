#pragma once

#include "platform/Errors.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <tl/expected.hpp>

#include <optional>

namespace nimbra {

// The Debian name of a processor architecture as QSysInfo names it ("x86_64" is "amd64"); none
// for one whose packages this build cannot tell apart.
std::optional<QString> debianArchitecture(QStringView cpuArchitecture);

// One release of the release feed: the decoded release manifest, a JSON object of eleven required
// keys (extra keys are ignored): the ten that describe the release and `sha256`, the installer's
// checksum, which the download verifies. A Debian package is built for one architecture, so the
// platform names it: "linux-amd64".
struct AppRelease {
    // The name of this product's Debian package.
    static constexpr QStringView packageName = u"nimbra";

    // The platform of the releases for this machine: "linux-" and its Debian architecture; empty
    // when the architecture has no Debian name we know.
    static QString thisPlatform();
    static QString platformFor(QStringView cpuArchitecture);
    // The Debian architecture a platform names ("amd64" for "linux-amd64"), empty for none.
    static QString architectureOf(QStringView platform);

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
    QByteArray sha256; // the installer's checksum, 32 bytes

    // The body of one answer of the feed, strictly: invalid JSON, a missing key, a null or a value
    // of another JSON type fails the whole document.
    static tl::expected<AppRelease, DecodingError> decode(QByteArrayView body);
    QByteArray encode() const;

    // "<platform>-<build>"; the version takes no part.
    QString id() const;

    // What the checks take: format version 1, this build's platform exactly, and an installer
    // reached over https (the scheme spelled exactly so) at a named host.
    bool isAcceptable(QStringView forPlatform) const;
    bool isAcceptable() const { return isAcceptable(thisPlatform()); }

    bool operator==(const AppRelease &) const = default;
};

} // namespace nimbra
