#pragma once

#include "platform/Errors.h"
#include "platform/HttpClient.h"

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <tl/expected.hpp>

#include <functional>
#include <optional>

namespace nimbra {

// Fetching an installer into our private cache folder (on disk: a package may be larger than the
// memory a temporary folder lives in), off the main thread. The file is written as
// "Nimbra-Update-<UUID>.deb.part" and renamed to "Nimbra-Update-<UUID>.deb" only once it is
// complete, has the feed's checksum and is this product's package for this machine; a failed
// download leaves nothing behind. A finished one removes the installers that were there before it
// began. The installer is never run from here.
namespace installerDownload {

inline constexpr QStringView filePrefix = u"Nimbra-Update-";
inline constexpr QStringView fileExtension = u"deb";

// Where installers wait: $XDG_CACHE_HOME/nimbra (or ~/.cache/nimbra), mode 0700.
tl::expected<QString, FileSystemError> folder();

struct ControlFields {
    QString package;
    QString architecture;
};
// The Package and Architecture fields of a Debian package, as dpkg-deb reads them; none when it
// is no package dpkg-deb can read.
std::optional<ControlFields> readControlFields(const QString &path,
                                               const std::function<bool()> &stopRequested = {});

struct Request {
    QUrl url;
    QByteArray sha256; // the installer's, as the feed gave it
    QString package; // the Package field it must have
    QString architecture; // and its Architecture field
    int idleTimeoutMs = 30000; // a stall this long fails the download
    int totalTimeoutMs = 1800000; // the whole download must end within this
    MonotonicClock clock; // empty: the system's steady clock
    QList<QSslCertificate> extraCaCertificates; // trusted besides the system's (tests)
};

enum class Failure {
    transport, // no connection, a stall, out of time, a refused redirect
    status, // an answer other than 2xx
    checksum, // the file is not the one the feed named
    package, // not this product's package, or not for this machine
    file, // the private folder or the file could not be written
    stopped, // the application is quitting
};

// The fraction done after `written` of `expected` bytes; nothing while the size is unknown.
std::optional<double> fraction(qint64 written, qint64 expected);
// The whole percent of a fraction, truncated toward zero (0.29 gives 28: 0.29 × 100 is just
// below 29 in double precision).
int wholePercent(double fraction);
// "正在下载 51%".
QString progressStatus(double fraction);

// Blocks until the download ends; the path of the finished file, or why there is none.
// `progress` is called on the calling thread after every piece while the size is known.
// `stopRequested` is asked throughout; true ends the download as stopped.
tl::expected<QString, Failure> run(const Request &request,
                                   const std::function<void(double)> &progress,
                                   const std::function<bool()> &stopRequested = {});

} // namespace installerDownload

} // namespace nimbra
