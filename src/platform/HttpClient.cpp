/*
 * Turns Qt's asynchronous networking into a blocking request: the calling thread runs a local
 * event loop until the reply ends or a limit stops it. `send` fixes the limits once and calls
 * `sendOnce` per hop, so redirects share one deadline and one cancellation. With an address filter
 * set, a hop first resolves its host and connects to the address that passed. A polling timer
 * checks the limits during both lookup and transfer, and failures come back as `HttpError` values.
 */
#include "platform/HttpClient.h"

#include <QEventLoop>
#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>

namespace nimbra {

namespace {

// Redirects followed, not requests sent: with 5, a sixth request may go out, and a redirect in its
// answer is refused.
constexpr int maximumRedirects = 5;
// Cancelling only sets a flag and wakes no event loop, so the limits are polled; a stop is noticed
// after about this long.
constexpr int watchIntervalMs = 20;

tl::unexpected<HttpError> failure(HttpError::Kind kind, const QString &detail)
{
    return tl::unexpected(HttpError{kind, detail});
}

// What ends a request early: a cancellation, its one overall deadline, or a silence too long.
struct Limits {
    MonotonicClock clock;
    int idleTimeoutMs = 0;
    // A point on `clock`, not a duration; unset means no overall limit.
    std::optional<qint64> deadline;
    const HttpCancellation *cancellation = nullptr;
    std::function<bool()> stopRequested;

    // Why the request must end now, when it must; `lastProgress` is when a byte last moved.
    std::optional<HttpError::Kind> reasonToStop(qint64 lastProgress) const
    {
        // Cancellation is tested before the clock, so a request both cancelled and late reports
        // `cancelled`.
        if ((cancellation && cancellation->isCancelled()) || (stopRequested && stopRequested()))
            return HttpError::Kind::cancelled;
        const qint64 now = clock();
        if (deadline && now >= *deadline)
            return HttpError::Kind::timedOut;
        // With a limit of 30000 and the last byte at 1000, the request ends once the clock reads
        // 31000.
        if (idleTimeoutMs > 0 && now - lastProgress >= idleTimeoutMs)
            return HttpError::Kind::timedOut;
        return std::nullopt;
    }
};

tl::unexpected<HttpError> stopped(HttpError::Kind kind)
{
    return failure(kind,
                   kind == HttpError::Kind::cancelled ? QStringLiteral("cancelled")
                                                      : QStringLiteral("timed out"));
}

// The user's proxy for each destination; loopback is always reached directly, as Qt does for the
// application-wide proxy.
class SystemProxies : public QNetworkProxyFactory {
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query) override
    {
        const QString host = query.peerHostName();
        // The leading dot matters: "api.localhost" goes direct, "notlocalhost" does not. A host
        // that is no address literal gives a null `QHostAddress`, which is not loopback.
        if (host == u"localhost" || host.endsWith(u".localhost") || QHostAddress(host).isLoopback())
            return {QNetworkProxy(QNetworkProxy::NoProxy)};
        QList<QNetworkProxy> proxies = systemProxyForQuery(query);
        if (proxies.isEmpty())
            proxies.append(QNetworkProxy(QNetworkProxy::NoProxy));
        return proxies;
    }
};

// Looks the name up within the request's limits, so a slow name server cannot hold it longer.
tl::expected<QList<QHostAddress>, HttpError> lookUp(const Limits &limits, const QString &host)
{
    // An address literal needs no lookup, but it is returned like an answer so the caller's
    // address filter still sees it.
    if (QHostAddress literal(host); !literal.isNull())
        return QList<QHostAddress>{literal};
    QEventLoop loop;
    std::optional<QHostInfo> answer;
    // `loop` is the context object, so the callback runs on this thread and may touch the locals
    // without locking.
    const int id = QHostInfo::lookupHost(host, &loop, [&](const QHostInfo &info) {
        answer = info;
        loop.quit();
    });
    // A lookup reports no progress of its own, so the idle limit counts from its start.
    const qint64 started = limits.clock();
    std::optional<HttpError::Kind> reason;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &loop, [&] {
        if ((reason = limits.reasonToStop(started)))
            loop.quit();
    });
    watch.start(watchIntervalMs);
    // A quit before `exec` has no effect, so entering the loop with the answer already there would
    // wait for a second one.
    if (!answer)
        loop.exec();
    if (!answer) {
        QHostInfo::abortHostLookup(id);
        // The fallback covers a loop that ended with neither an answer nor a reason.
        return stopped(reason.value_or(HttpError::Kind::timedOut));
    }
    if (answer->error() != QHostInfo::NoError)
        return failure(HttpError::Kind::network, answer->errorString());
    return answer->addresses();
}

// Resolves the host and points the request at an allowed address, keeping the name for TLS.
tl::expected<void, HttpError> pinAllowedAddress(const HttpRequest &request, const Limits &limits,
                                                const QUrl &url, QNetworkRequest &target)
{
    const auto found = lookUp(limits, url.host());
    if (!found)
        return tl::unexpected(found.error());
    const QList<QHostAddress> &addresses = *found;
    // The first allowed address in the resolver's order is used; later ones are not tried if
    // connecting fails. An empty list ends as `addressRefused` too.
    for (const QHostAddress &address : addresses) {
        if (!request.addressAllowed(address))
            continue;
        QUrl pinned = url;
        // The URL now holds the checked address itself, so no second lookup can give a different
        // one between the check and the connection.
        pinned.setHost(address.toString());
        target.setUrl(pinned);
        target.setPeerVerifyName(url.host());
        // The URL no longer carries the name, so the Host header must. A port is added only when
        // the URL states one, as in "example.org:8443".
        QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
        if (url.port() != -1)
            host += ':' + QByteArray::number(url.port());
        target.setRawHeader("Host", host);
        return {};
    }
    return failure(HttpError::Kind::addressRefused, url.host());
}

tl::expected<HttpResponse, HttpError> sendOnce(QNetworkAccessManager &manager,
                                               const HttpRequest &request, const Limits &limits,
                                               const QUrl &url)
{
    if (const auto reason = limits.reasonToStop(limits.clock()))
        return stopped(*reason);
    QNetworkRequest target(url);
    if (request.addressAllowed) {
        if (auto pinned = pinAllowedAddress(request, limits, url, target); !pinned)
            return tl::unexpected(pinned.error());
    }
    for (const auto &[name, value] : request.headers)
        target.setRawHeader(name, value);
    target.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    target.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    target.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    if (!request.extraCaCertificates.isEmpty()) {
        // Starts from the default configuration so the extra certificates add to the usual ones;
        // the change applies to this request alone.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(request.extraCaCertificates);
        target.setSslConfiguration(tls);
    }
    // The lookup may have used up the time: nothing is sent then.
    qint64 lastProgress = limits.clock();
    if (const auto reason = limits.reasonToStop(lastProgress))
        return stopped(*reason);

    QNetworkReply *reply = manager.sendCustomRequest(target, request.method, request.body);
    // Declared before `loop`, so destroyed after it: the connections below end with `loop`, and
    // destroying the reply cannot call lambdas whose locals are gone.
    const std::unique_ptr<QNetworkReply> owned(reply);
    QEventLoop loop;
    QByteArray body;
    qint64 received = 0;
    bool tooLarge = false;
    std::optional<HttpError::Kind> stop;
    // Takes whatever is buffered. The size is checked before delivery, so with a maximum of 1000
    // and two pieces of 600 the second is dropped whole.
    auto collect = [&] {
        const QByteArray piece = reply->readAll();
        if (piece.isEmpty())
            return;
        received += piece.size();
        if (request.maximumBodyBytes >= 0 && received > request.maximumBodyBytes) {
            // The flag is set before `abort`, which emits `finished` at once, so whatever runs
            // next already sees the outcome.
            tooLarge = true;
            reply->abort();
            return;
        }
        if (!request.bodySink) {
            body += piece;
            return;
        }
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // A skipped redirect body has still been counted against the maximum. Under `refuse` the
        // 3xx is the final answer, so its body does reach the sink.
        if (request.redirects != RedirectPolicy::refuse && status >= 300 && status <= 399)
            return;
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        // The piece is passed as a view into a local array; a sink that needs the bytes after it
        // returns must copy them.
        if (!request.bodySink(
                    {status, piece, received, length.isValid() ? length.toLongLong() : -1})) {
            stop = HttpError::Kind::cancelled;
            reply->abort();
        }
    };
    auto progressed = [&] { lastProgress = limits.clock(); };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, [&] {
        progressed();
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        // An announced length over the maximum ends the request before its body is read; answers
        // without a length are caught in `collect`.
        if (request.maximumBodyBytes >= 0 && length.isValid()
            && length.toLongLong() > request.maximumBodyBytes) {
            tooLarge = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        progressed();
        collect();
    });
    // Sent bytes count as progress too, so a long upload does not look idle.
    QObject::connect(reply, &QNetworkReply::uploadProgress, &loop, progressed);
    QObject::connect(reply, &QNetworkReply::downloadProgress, &loop, progressed);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer watch;
    watch.setInterval(watchIntervalMs);
    QObject::connect(&watch, &QTimer::timeout, &loop, [&] {
        // Keeps an outcome already decided: the assignment below would otherwise replace a stop
        // set by the sink with an empty value.
        if (reply->isFinished() || tooLarge || stop)
            return;
        if ((stop = limits.reasonToStop(lastProgress)))
            reply->abort();
    });
    watch.start();
    if (!reply->isFinished())
        loop.exec();
    // Fetches bytes left in the buffer when the reply finished. This call can itself set `stop` or
    // `tooLarge`, so both are tested after it.
    if (!tooLarge && !stop)
        collect();

    if (stop)
        return stopped(*stop);
    if (tooLarge)
        return failure(HttpError::Kind::tooLarge, QStringLiteral("body too large"));
    // Aborts made here have returned above; what remains is a timeout or cancellation raised by Qt
    // itself.
    if (reply->error() == QNetworkReply::TimeoutError
        || reply->error() == QNetworkReply::OperationCanceledError)
        return failure(HttpError::Kind::timedOut, reply->errorString());
    // Qt reports a 404 as an error as well, yet it is a valid answer, so having a status decides,
    // not `error()`.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return failure(HttpError::Kind::network, reply->errorString());
    HttpResponse response;
    response.status = status.toInt();
    response.headers = reply->rawHeaderPairs();
    response.body = std::move(body);
    // The URL before pinning, so the caller and redirect resolution see the host name, not the
    // address.
    response.url = url;
    return response;
}

} // namespace

// Returns the first match, ignoring case. A missing header and an empty one look the same.
QByteArray HttpResponse::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

qint64 HttpClient::steadyClockMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

tl::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest &request,
                                                       const HttpCancellation *cancellation)
{
    Limits limits;
    limits.clock = request.clock ? request.clock : MonotonicClock(&HttpClient::steadyClockMs);
    limits.idleTimeoutMs = request.idleTimeoutMs;
    limits.cancellation = cancellation;
    limits.stopRequested = request.stopRequested;
    // Fixed before the first hop: at clock 5000 with a total of 2000, all hops together must end
    // by 7000.
    if (request.totalTimeoutMs > 0)
        limits.deadline = limits.clock() + request.totalTimeoutMs;

    QNetworkAccessManager manager;
    // Qt must not follow redirects itself, or the checks below and the address filter would be
    // skipped.
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    if (request.useSystemProxy && !request.addressAllowed)
        manager.setProxyFactory(new SystemProxies); // the manager owns it
    else
        manager.setProxy(QNetworkProxy::NoProxy);
    QUrl url = request.url;
    for (int hop = 0;; ++hop) {
        auto response = sendOnce(manager, request, limits, url);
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
    auto isPublicV4 = [](quint32 v4) {
        auto in = [&](quint32 network, int bits) {
            const quint32 mask = bits == 0 ? 0 : ~quint32(0) << (32 - bits);
            return (v4 & mask) == network;
        };
        return !(in(0x00000000, 8) || in(0x0a000000, 8) || in(0x64400000, 10) || in(0x7f000000, 8)
                 || in(0xa9fe0000, 16) || in(0xac100000, 12) || in(0xc0000000, 24)
                 || in(0xc0000200, 24) || in(0xc0586300, 24) || in(0xc0a80000, 16)
                 || in(0xc6120000, 15) || in(0xc6336400, 24) || in(0xcb007100, 24)
                 || in(0xe0000000, 4) || in(0xf0000000, 4));
    };
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
        return isPublicV4(address.toIPv4Address());
    // A null address has neither protocol and counts as not public.
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return false;
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    // Widened to unsigned first, since shifting a promoted `int` left by 24 could reach its sign
    // bit.
    auto byte = [&](int i) { return quint32(v6[i]); };
    // An IPv4-mapped address reaches that IPv4 host, so the IPv4 rule decides.
    bool mapped = v6[10] == 0xff && v6[11] == 0xff;
    for (int i = 0; i < 10; ++i)
        mapped = mapped && v6[i] == 0;
    if (mapped)
        return isPublicV4(byte(12) << 24 | byte(13) << 16 | byte(14) << 8 | byte(15));
    // Only global unicast (2000::/3) is public. That alone leaves out the unspecified and loopback
    // addresses, the IPv4-compatible and translated forms, NAT64, discard-only, unique-local,
    // link-local and multicast. Within it: IETF protocol assignments such as Teredo (2001::/23),
    // documentation (2001:db8::/32, 3fff::/20), 6to4 (2002::/16) and the returned 3ffe::/16.
    const quint32 first16 = byte(0) << 8 | byte(1);
    // Tests the top three bits, so first bytes 0x20 to 0x3f pass; fe80::1 gives 0xe0 and is
    // refused.
    if ((v6[0] & 0xe0) != 0x20)
        return false;
    // A /23 leaves one free bit in the third byte: 2001:1ff:: is inside, 2001:200:: is not.
    const bool ietf = first16 == 0x2001 && v6[2] <= 0x01;
    const bool documentation = (first16 == 0x2001 && v6[2] == 0x0d && v6[3] == 0xb8)
            || (first16 == 0x3fff && (v6[2] & 0xf0) == 0x00);
    return !(ietf || documentation || first16 == 0x2002 || first16 == 0x3ffe);
}

} // namespace nimbra
