#include "updates/InstallerDownload.h"

#include "platform/FileOps.h"
#include "updates/UpdatesLog.h"

#include <QCryptographicHash>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace nimbra {

namespace {

using installerDownload::Failure;

constexpr QStringView partSuffix = u".part";

// Renames without replacing anything already there.
bool renameNew(const QString &from, const QString &to)
{
    return ::renameat2(AT_FDCWD, QFile::encodeName(from).constData(), AT_FDCWD,
                       QFile::encodeName(to).constData(), RENAME_NOREPLACE)
            == 0;
}

} // namespace

std::optional<double> installerDownload::fraction(qint64 written, qint64 expected)
{
    if (expected <= 0)
        return std::nullopt;
    return std::min(1.0, double(written) / double(expected));
}

int installerDownload::wholePercent(double fraction)
{
    return int(fraction * 100.0);
}

QString installerDownload::progressStatus(double fraction)
{
    return QStringLiteral("正在下载 ") + QString::number(wholePercent(fraction)) + u'%';
}

tl::expected<QString, Failure> installerDownload::run(const Request &request,
                                                      const std::function<void(double)> &progress,
                                                      const std::function<bool()> &stopRequested)
{
    auto created = files::createPrivateTempFile(filePrefix.toString(),
                                                u'.' + fileExtension.toString() + partSuffix);
    if (!created) {
        qCWarning(lcUpdates) << "cannot create the installer file:" << created.error().message();
        return tl::unexpected(Failure::file);
    }
    const QString partPath = created->path;
    files::UniqueFd fd = std::move(created->fd);
    const auto fail = [&](Failure failure) -> tl::expected<QString, Failure> {
        fd = files::UniqueFd();
        ::unlink(QFile::encodeName(partPath).constData());
        return tl::unexpected(failure);
    };

    QCryptographicHash hash(QCryptographicHash::Sha256);
    bool badStatus = false;
    bool writeFailed = false;
    qint64 received = 0;
    qint64 expected = -1;
    HttpRequest http;
    http.url = request.url;
    http.headers = {{"Accept", "application/octet-stream"},
                    // Unencoded, so that the announced length is the length written.
                    {"Accept-Encoding", "identity"}};
    http.idleTimeoutMs = request.idleTimeoutMs;
    http.totalTimeoutMs = request.totalTimeoutMs;
    http.redirects = RedirectPolicy::followHttpsOnly;
    http.useSystemProxy = true;
    http.extraCaCertificates = request.extraCaCertificates;
    http.clock = request.clock;
    http.stopRequested = stopRequested;
    http.bodySink = [&](const HttpBodyPiece &piece) {
        // An error page is no installer: nothing of it is kept.
        if (piece.status < 200 || piece.status > 299) {
            badStatus = true;
            return false;
        }
        if (!files::writeAll(fd.get(), piece.bytes.data(), piece.bytes.size(), partPath)) {
            writeFailed = true;
            return false;
        }
        hash.addData(piece.bytes);
        received = piece.received;
        expected = piece.expected;
        if (const auto done = fraction(piece.received, piece.expected); done && progress)
            progress(*done);
        return true;
    };

    const auto answer = HttpClient::send(http);
    if (writeFailed)
        return fail(Failure::file);
    if (badStatus || (answer && (answer->status < 200 || answer->status > 299))) {
        qCInfo(lcUpdates) << "the installer download was answered with status"
                          << (answer ? answer->status : 0);
        return fail(Failure::status);
    }
    if (!answer) {
        if (stopRequested && stopRequested())
            return fail(Failure::stopped);
        qCInfo(lcUpdates) << "the installer download failed:" << answer.error().detail;
        return fail(Failure::transport);
    }
    // A connection that ended early is no complete installer.
    if (expected >= 0 && received != expected) {
        qCInfo(lcUpdates) << "the installer download ended after" << received << "of" << expected
                          << "bytes";
        return fail(Failure::transport);
    }
    if (request.sha256 && hash.result() != *request.sha256) {
        qCWarning(lcUpdates) << "the installer does not match the feed's checksum";
        return fail(Failure::checksum);
    }
    if (::fsync(fd.get()) != 0)
        return fail(Failure::file);
    fd = files::UniqueFd();
    const QString path = partPath.chopped(partSuffix.size());
    if (!renameNew(partPath, path)) {
        qCWarning(lcUpdates) << "cannot finish the installer file, errno" << errno;
        return fail(Failure::file);
    }
    return path;
}

} // namespace nimbra
