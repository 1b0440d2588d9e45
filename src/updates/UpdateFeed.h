#pragma once

#include "updates/AppRelease.h"

#include <QList>
#include <QString>
#include <QStringView>
#include <QUrl>

#include <optional>

namespace nimbra {

// Where the release feed is asked, in order: the update site's latest release, the second
// host's, then the site's manifest file. The host names are the deployment's (set when building,
// see src/updates/CMakeLists.txt); tests give their own, a port included.
struct UpdateFeed {
    QString site; // host[:port] of the first and third address
    QString secondHost; // host[:port] of the second address
    QString platform = AppRelease::thisPlatform.toString();

    static UpdateFeed standard();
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
