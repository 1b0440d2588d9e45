#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <tl/expected.hpp>

#include <atomic>
#include <functional>

namespace nimbra {

enum class RedirectPolicy {
    refuse, // a 3xx answer is returned as it is; nothing follows it (secrets never move)
    followHttpsOnly, // up to five hops, every one https
};

struct HttpRequest {
    QUrl url;
    QByteArray method = "GET";
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    int idleTimeoutMs = 30000; // no byte moved for this long ends the request
    int totalTimeoutMs = 0; // 0: no overall limit
    qint64 maximumBodyBytes = -1; // more is refused while reading; -1: no limit
    RedirectPolicy redirects = RedirectPolicy::refuse;
    // When set, the host is resolved first and only an allowed address is connected to (the name
    // still decides the TLS check), so a name cannot lead the request somewhere refused.
    std::function<bool(const QHostAddress &)> addressAllowed;
    QList<QSslCertificate> extraCaCertificates; // trusted besides the system's (tests)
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
// loop until the answer is complete. Every call is ephemeral (no cookies, no cache, no proxy).
class HttpClient {
public:
    static tl::expected<HttpResponse, HttpError> send(const HttpRequest &request,
                                                      const HttpCancellation *cancellation
                                                      = nullptr);

    // Loopback, private, link-local, shared (CGNAT), unique-local, multicast or unspecified.
    static bool isPublicAddress(const QHostAddress &address);
};

} // namespace nimbra
