#pragma once

#include "updates/AppRelease.h"

#include <QList>
#include <QString>
#include <QStringView>
#include <QUrl>

#include <optional>

namespace nimbra {

// Where the release feed is asked, in order: the update site's latest release, the second
// host's, then the site's manifest file; the first two ask for the releases of this machine's
// platform. The host names are the deployment's (set when building, see
// src/updates/CMakeLists.txt); a build without them has no feed. Tests give their own, a port
// included.
struct UpdateFeed {
    QString site; // host[:port] of the first and third address; empty: none
    QString secondHost; // host[:port] of the second address; empty: none
    QString platform = AppRelease::thisPlatform();

    static UpdateFeed standard();
    // Whether there is anything to ask: a host, and a platform to ask for.
    bool isConfigured() const;
    // The addresses of the hosts given.
    QList<QUrl> endpoints() const;
};

namespace buildNumber {

// The build number a text stands for, read as a whole: an optional sign and ASCII digits that fit
// 64 bits; nothing else (no blanks, dots or exponents).
std::optional<qint64> parse(QStringView text);

// This build's number as the build wrote it, to be read with parse().
QString runningText();

} // namespace buildNumber

} // namespace nimbra
