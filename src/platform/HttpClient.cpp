#include "platform/HttpClient.h"

#include <QEventLoop>
#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>

namespace nimbra {

namespace {

constexpr int maximumRedirects = 5;

tl::unexpected<HttpError> failure(HttpError::Kind kind, const QString &detail)
{
    return tl::unexpected(HttpError{kind, detail});
}

// Looks the name up within the request's time limits, so a slow name server cannot hold it longer.
tl::expected<QList<QHostAddress>, HttpError> lookUp(const HttpRequest &request, const QString &host,
                                                    const HttpCancellation *cancellation)
{
    if (QHostAddress literal(host); !literal.isNull())
        return QList<QHostAddress>{literal};
    QEventLoop loop;
    std::optional<QHostInfo> answer;
    const int id = QHostInfo::lookupHost(host, &loop, [&](const QHostInfo &info) {
        answer = info;
        loop.quit();
    });
    bool cancelled = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &loop, [&] {
        if (cancellation && cancellation->isCancelled()) {
            cancelled = true;
            loop.quit();
        }
    });
    watch.start(20);
    const int limit = request.totalTimeoutMs > 0
            ? std::min(request.totalTimeoutMs, request.idleTimeoutMs)
            : request.idleTimeoutMs;
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    if (!answer)
        loop.exec();
    if (!answer) {
        QHostInfo::abortHostLookup(id);
        if (cancelled)
            return failure(HttpError::Kind::cancelled, QStringLiteral("cancelled"));
        return failure(HttpError::Kind::timedOut, QStringLiteral("name lookup timed out"));
    }
    if (answer->error() != QHostInfo::NoError)
        return failure(HttpError::Kind::network, answer->errorString());
    return answer->addresses();
}

// Resolves the host and points the request at an allowed address, keeping the name for TLS.
tl::expected<void, HttpError> pinAllowedAddress(const HttpRequest &request, const QUrl &url,
                                                QNetworkRequest &target,
                                                const HttpCancellation *cancellation)
{
    const auto found = lookUp(request, url.host(), cancellation);
    if (!found)
        return tl::unexpected(found.error());
    const QList<QHostAddress> &addresses = *found;
    for (const QHostAddress &address : addresses) {
        if (!request.addressAllowed(address))
            continue;
        QUrl pinned = url;
        pinned.setHost(address.toString());
        target.setUrl(pinned);
        target.setPeerVerifyName(url.host());
        QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
        if (url.port() != -1)
            host += ':' + QByteArray::number(url.port());
        target.setRawHeader("Host", host);
        return {};
    }
    return failure(HttpError::Kind::addressRefused, url.host());
}

tl::expected<HttpResponse, HttpError> sendOnce(QNetworkAccessManager &manager,
                                               const HttpRequest &request, const QUrl &url,
                                               const HttpCancellation *cancellation)
{
    QNetworkRequest target(url);
    if (request.addressAllowed) {
        if (auto pinned = pinAllowedAddress(request, url, target, cancellation); !pinned)
            return tl::unexpected(pinned.error());
    }
    for (const auto &[name, value] : request.headers)
        target.setRawHeader(name, value);
    target.setTransferTimeout(request.idleTimeoutMs);
    target.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    target.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    target.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    if (!request.extraCaCertificates.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(request.extraCaCertificates);
        target.setSslConfiguration(tls);
    }

    QNetworkReply *reply = manager.sendCustomRequest(target, request.method, request.body);
    QEventLoop loop;
    QByteArray body;
    bool tooLarge = false, cancelled = false, timedOut = false;
    auto collect = [&] {
        body += reply->readAll();
        if (request.maximumBodyBytes >= 0 && body.size() > request.maximumBodyBytes) {
            tooLarge = true;
            reply->abort();
        }
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, [&] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (request.maximumBodyBytes >= 0 && length.isValid()
            && length.toLongLong() > request.maximumBodyBytes) {
            tooLarge = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, collect);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer watch;
    watch.setInterval(20);
    QObject::connect(&watch, &QTimer::timeout, &loop, [&] {
        if (cancellation && cancellation->isCancelled() && !reply->isFinished()) {
            cancelled = true;
            reply->abort();
        }
    });
    watch.start();
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        reply->abort();
    });
    if (request.totalTimeoutMs > 0)
        deadline.start(request.totalTimeoutMs);
    if (!reply->isFinished())
        loop.exec();
    if (!tooLarge && !cancelled && !timedOut)
        collect();

    const std::unique_ptr<QNetworkReply> owned(reply);
    if (cancelled)
        return failure(HttpError::Kind::cancelled, QStringLiteral("cancelled"));
    if (tooLarge)
        return failure(HttpError::Kind::tooLarge, QStringLiteral("body too large"));
    if (timedOut || reply->error() == QNetworkReply::TimeoutError
        || reply->error() == QNetworkReply::OperationCanceledError)
        return failure(HttpError::Kind::timedOut, reply->errorString());
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return failure(HttpError::Kind::network, reply->errorString());
    HttpResponse response;
    response.status = status.toInt();
    response.headers = reply->rawHeaderPairs();
    response.body = std::move(body);
    response.url = url;
    return response;
}

} // namespace

QByteArray HttpResponse::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

tl::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest &request,
                                                       const HttpCancellation *cancellation)
{
    QNetworkAccessManager manager;
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    manager.setProxy(QNetworkProxy::NoProxy);
    QUrl url = request.url;
    for (int hop = 0;; ++hop) {
        auto response = sendOnce(manager, request, url, cancellation);
        if (!response || response->status < 300 || response->status > 399
            || request.redirects == RedirectPolicy::refuse)
            return response;
        const QUrl next = url.resolved(QUrl::fromEncoded(response->header("Location")));
        if (hop >= maximumRedirects || next.scheme() != u"https" || request.method != "GET")
            return failure(HttpError::Kind::redirectRefused, next.toString());
        url = next;
    }
}

bool HttpClient::isPublicAddress(const QHostAddress &address)
{
    bool isV4 = false;
    quint32 v4 = address.toIPv4Address(&isV4); // also unwraps IPv4-mapped IPv6
    if (isV4) {
        auto in = [&](quint32 network, int bits) {
            const quint32 mask = bits == 0 ? 0 : ~quint32(0) << (32 - bits);
            return (v4 & mask) == network;
        };
        return !(in(0x00000000, 8) || in(0x0a000000, 8) || in(0x64400000, 10) || in(0x7f000000, 8)
                 || in(0xa9fe0000, 16) || in(0xac100000, 12) || in(0xc0000000, 24)
                 || in(0xc0a80000, 16) || in(0xc6120000, 15) || in(0xe0000000, 4)
                 || in(0xf0000000, 4));
    }
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return false;
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    const bool unspecified = address == QHostAddress(QHostAddress::AnyIPv6);
    return !(unspecified || address.isLoopback() || address.isLinkLocal() || address.isSiteLocal()
             || address.isUniqueLocalUnicast() || address.isMulticast()
             || (v6[0] == 0x00 && v6[1] == 0x64 && v6[2] == 0xff && v6[3] == 0x9b)); // NAT64
}

} // namespace nimbra
