#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <tl/expected.hpp>

#include <atomic>
#include <functional>
#include <optional>

namespace nimbra {

enum class RedirectPolicy {
    refuse, // a 3xx answer is returned as it is; nothing follows it (secrets never move)
    followHttpsOnly, // up to five hops, every one https
};

// Milliseconds on a clock that never goes back. The limits of a request are measured on it, so a
// test can move time by hand instead of racing it.
using MonotonicClock = std::function<qint64()>;

// One piece of an answer's body as it arrives (see HttpRequest::bodySink).
struct HttpBodyPiece {
    int status = 0;
    QByteArrayView bytes;
    qint64 received = 0; // bytes of the body so far, this piece included
    qint64 expected = -1; // the length the answer announced; -1 when it gave none
};

struct HttpRequest {
    QUrl url;
    QByteArray method = "GET";
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    int idleTimeoutMs = 30000; // no byte moved for this long ends the request; 0: no limit
    // 0: no overall limit. One limit for the whole request: name lookups and every redirect hop.
    int totalTimeoutMs = 0;
    qint64 maximumBodyBytes = -1; // more is refused while reading; -1: no limit
    RedirectPolicy redirects = RedirectPolicy::refuse;
    // When set, the host is resolved first and only an allowed address is connected to (the name
    // still decides the TLS check), so a name cannot lead the request somewhere refused. Such a
    // request always goes direct: a proxy would resolve the name itself.
    std::function<bool(const QHostAddress &)> addressAllowed;
    // Go through the proxy the user configured (http_proxy, https_proxy, no_proxy and the
    // desktop's setting). Loopback destinations are always reached directly.
    bool useSystemProxy = false;
    QList<QSslCertificate> extraCaCertificates; // trusted besides the system's (tests)
    MonotonicClock clock; // empty: the system's steady clock
    // Asked as often as the limits are; true ends the request as cancelled (a job's stop, for
    // one). Runs on the calling thread.
    std::function<bool()> stopRequested;
    // When set, the body of the final answer goes here piece by piece as it arrives instead of
    // into the response, whose body stays empty; the body of a redirect that is followed goes
    // nowhere. Runs on the calling thread; returning false ends the request as cancelled.
    std::function<bool(const HttpBodyPiece &piece)> bodySink;
};

struct HttpResponse {
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QUrl url; // after any redirects

    QByteArray header(const QByteArray &name) const;
};

struct HttpError {
    enum class Kind { cancelled, timedOut, tooLarge, addressRefused, redirectRefused, network };
    Kind kind = Kind::network;
    QString detail; // for logs; never shown as it is
};

// Lets another thread stop a request in progress.
class HttpCancellation {
public:
    void cancel() { m_cancelled = true; }
    void reset() { m_cancelled = false; }
    bool isCancelled() const { return m_cancelled; }

private:
    std::atomic<bool> m_cancelled{false};
};

// Blocking HTTP(S) on the calling thread, which must not be the GUI thread: it runs a local event
// loop until the answer is complete. Every call is ephemeral (no cookies, no cache), and direct
// unless the request asks for the system proxy. A request that is already cancelled or out of time
// sends nothing.
class HttpClient {
public:
    static tl::expected<HttpResponse, HttpError> send(const HttpRequest &request,
                                                      const HttpCancellation *cancellation
                                                      = nullptr);

    // Only globally routable unicast. Refused: loopback, private, link-local, shared (CGNAT),
    // unique-local, multicast, unspecified, documentation and reserved ranges, and every IPv6 form
    // that carries an IPv4 address inside (IPv4-compatible, translated, NAT64, 6to4, Teredo) unless
    // it is IPv4-mapped, whose IPv4 address is checked instead.
    static bool isPublicAddress(const QHostAddress &address);

    static qint64 steadyClockMs();
};

} // namespace nimbra
