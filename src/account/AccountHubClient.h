#pragma once

#include "account/AccountNetworkSession.h"
#include "account/AccountRecords.h"
#include "account/AccountSyncError.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <tl/expected.hpp>

#include <functional>
#include <optional>

namespace nimbra {

// The paths of the hub's endpoints: ids upper case, cursors decimal.
struct HubPaths {
    static QString health() { return QStringLiteral("/v1/health"); }
    static QString registerAccount() { return QStringLiteral("/v1/accounts/register"); }
    static QString login() { return QStringLiteral("/v1/accounts/login"); }
    static QString session() { return QStringLiteral("/v1/accounts/session"); }
    static QString account() { return QStringLiteral("/v1/account"); }
    static QString pairingCodes() { return QStringLiteral("/v1/pairing-codes"); }
    static QString devices() { return QStringLiteral("/v1/devices"); }
    static QString device(const QUuid &id);
    static QString conversation(const QUuid &id);
    static QString conversations(qint64 cursor);
    static QString deviceTasks() { return QStringLiteral("/v1/device-tasks"); }
    static QString deviceTasksAfter(qint64 cursor);
    static QString deviceTask(const QUuid &id);
};

// What one call to the hub sends.
struct HubCall {
    QUrl baseURL; // scheme, host and port (a session's baseURL, or validatedBaseURL's result)
    QString path; // beginning with "/v1/", possibly with a query (see HubPaths)
    QByteArray method = "GET"; // upper case
    std::optional<QByteArray> body; // sent with "Content-Type: application/json"; none: no body
    std::optional<QString> token; // "Authorization: Bearer <token>"; an empty token still sends it

    // The compact JSON of an object, for `body`.
    static QByteArray json(const QJsonObject &object) { return accountJson::serialize(object); }
};

// The request core of the account controller: builds every request to the hub the same way,
// sends it over the controller's AccountNetworkSession and turns every answer that is not a
// success into a AccountSyncError. Used on the main thread only; it keeps no state of its
// own, never retries and never logs.
//
// Every call takes a `receiver` (usually the controller): its completion runs exactly once, on the
// main thread and never from inside the call, unless the receiver is gone by then. Errors:
//   - `invalidAddress`: the path does not resolve against the base URL;
//   - the secret provider's error, unchanged, when a loopback request needs the secret (nothing
//     is sent);
//   - `network`: no HTTP answer (refused, timed out after 12 s without data, cancelled);
//   - `server(status, text)`: any status outside 200–299, redirects included; the text is the
//     hub's {"error": text} or "Nimbra 账户服务暂时不可用。";
//   - `badResponse`: a success whose body does not read as the requested type (send only).
//
// Example (in the controller):
//     m_client.send<DevicesResponse>(
//             {.baseURL = s.baseURL, .path = HubPaths::devices(), .token = s.token}, this,
//             [this](tl::expected<DevicesResponse, AccountSyncError> answer) { ... });
class AccountHubClient {
public:
    static constexpr auto hubInstanceSecretHeader = "X-Nimbra-Instance-Secret";
    // The text shown for an error answer without a readable {"error": text} body.
    static QString unavailableText() { return QStringLiteral("Nimbra 账户服务暂时不可用。"); }

    // The hub instance secret, read afresh for every loopback request (hubInstanceSecret()).
    using SecretProvider = std::function<tl::expected<QString, AccountSyncError>()>;
    template<typename T>
    using Completion = std::function<void(tl::expected<T, AccountSyncError>)>;

    AccountHubClient(AccountNetworkSession &session, SecretProvider hubInstanceSecret);

    AccountNetworkSession &networkSession() const { return m_session; }

    // requestData: the answer's bytes (possibly empty) on success. For calls that only need
    // success or failure (sign-out, revocation, deletion) and for uploads whose answer is ignored.
    HubCallId requestData(const HubCall &call, const QObject *receiver,
                          Completion<QByteArray> done) const;

    // send / sendJSON: the answer read as T (T::read, or std::optional<U>, for which a JSON
    // null reads as absent). An empty or unreadable body is `badResponse`.
    template<typename T>
    HubCallId send(const HubCall &call, const QObject *receiver, Completion<T> done) const
    {
        return requestData(
                call, receiver,
                [done = std::move(done)](tl::expected<QByteArray, AccountSyncError> bytes) {
                    if (!bytes)
                        done(tl::unexpected(bytes.error()));
                    else
                        done(decodeAnswer<T>(*bytes));
                });
    }

    void cancel(HubCallId id) const { m_session.cancel(id); }

    // ---- The pieces, for tests and for the hub manager's probes ----

    // How every request is built: the path resolved, 12 s timeout, "Accept", "Content-Type"
    // with a body, "Authorization" with a token, and the secret header only for a loopback host.
    static tl::expected<HubRequest, AccountSyncError> buildRequest(
            const HubCall &call, const SecretProvider &hubInstanceSecret);

    // 200–299: the body; anything else: `server(status, text)`.
    static tl::expected<QByteArray, AccountSyncError> readAnswer(const HubResponse &response);

    template<typename T>
    static tl::expected<T, AccountSyncError> decodeAnswer(QByteArrayView bytes)
    {
        auto read = accountJson::decode<T>(bytes);
        if (!read)
            return tl::unexpected(AccountSyncError::badResponse());
        return std::move(*read);
    }

    // GET <base>/v1/health with "Accept" only (and the secret header when `secret` is given),
    // 1 s timeout; nothing when no URL results.
    static std::optional<HubRequest> healthRequest(const QUrl &baseURL,
                                                   const std::optional<QString> &secret);
    // The answer to the health request with the secret proves a Nimbra hub: status exactly 200,
    // a Content-Type containing "application/json" (any case), and a body {status, service}
    // with exactly "ok" and "nimbra-account-hub".
    static bool isTrustedHealthAnswer(const HubResponse &response);

private:
    AccountNetworkSession &m_session;
    SecretProvider m_hubInstanceSecret;
};

} // namespace nimbra
