#pragma once

#include "account/AccountSyncError.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QUrl>

#include <tl/expected.hpp>

#include <functional>
#include <optional>
#include <unordered_map>

class QNetworkAccessManager;
class QNetworkReply;

namespace nimbra {

// One HTTP request to an account hub, headers complete.
struct HubRequest {
    QUrl url;
    QByteArray method = "GET";
    QList<QPair<QByteArray, QByteArray>> headers; // each name once
    std::optional<QByteArray> body; // none: no body is sent
    int timeoutMs = 12000; // no data moving for this long ends the request
    // An answer body longer than this is not read: the request fails with `badResponse`.
    qint64 maximumAnswerBytes = 64 * 1024 * 1024;
};

// Any HTTP answer, whatever its status.
struct HubResponse {
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // The value of the first header of that name, compared without regard to case; empty when
    // there is none.
    QByteArray header(QByteArrayView name) const;
    bool hasHeader(QByteArrayView name) const;
};

// A request in flight; 0 means none.
using HubCallId = quint64;

// The HTTP session of the account hub, used on the main thread only. Every request is ephemeral:
// no cookies, no cache, no stored credentials, no proxy, and redirects are never followed (a 3xx
// is an answer like any other, so the secret and tokens never travel to another address). Any
// number of requests may be in flight; nothing is retried.
//
// Nothing here logs a header, a body, a token or the secret.
class AccountNetworkSession : public QObject {
    Q_OBJECT

public:
    static constexpr int requestTimeoutMs = 12000;
    static constexpr int probeTimeoutMs = 1000;
    // A health answer is a few dozen bytes.
    static constexpr qint64 maximumProbeAnswerBytes = 64 * 1024;

    using Result = tl::expected<HubResponse, AccountSyncError>;
    using Completion = std::function<void(Result)>;

    explicit AccountNetworkSession(QObject *parent = nullptr);
    // Aborts every request in flight; their completions do not run.
    ~AccountNetworkSession() override;

    // Sends the request and calls `done` exactly once on the main thread, always later (never
    // from inside send() or cancel()), unless `receiver` was given and has been destroyed by
    // then, or the session itself is destroyed first.
    //
    // The result is a HubResponse for every answer that has an HTTP status (4xx, 5xx and 3xx
    // included); otherwise an error: `network` for a transport failure (refused, timed out,
    // cancelled, TLS) and `badResponse` for a URL that is not http or https (never sent) or an
    // answer longer than the request's maximumAnswerBytes (abandoned as soon as that shows).
    HubCallId send(const HubRequest &request, const QObject *receiver, Completion done);

    // Stops a request in flight: its completion gets the `network` error for which
    // `isCancelled()` holds. An unknown or finished id is ignored.
    void cancel(HubCallId id);

    // Requests whose completion has not run yet.
    qsizetype inFlightCount() const { return qsizetype(m_calls.size()); }

private:
    struct Call {
        QNetworkReply *reply = nullptr;
        QPointer<const QObject> receiver;
        bool guarded = false;
        bool cancelled = false;
        bool tooLarge = false;
        qint64 maximumAnswerBytes = 0;
        Completion done;
    };

    void finish(HubCallId id);
    // Abandons the answer once its announced or received size passes the request's bound.
    void checkAnswerSize(HubCallId id, qint64 received, qint64 announced);
    static void deliver(Call call, Result result);
    void post(QPointer<const QObject> receiver, bool guarded, Completion done, Result result);

    QNetworkAccessManager *m_manager = nullptr;
    std::unordered_map<HubCallId, Call> m_calls;
    HubCallId m_nextId = 1;
};

} // namespace nimbra
