#pragma once

#include "account/AccountHubClient.h"
#include "account/AccountNetworkSession.h"
#include "account/AccountSyncError.h"
#include "account/Futures.h"
#include "account/HubSocketOwner.h"
#include "storage/KeyringStore.h"

#include <QFuture>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace nimbra {

// Requests that end together: a start of the account service cancels its probes with it.
struct HubCallGroup {
    bool cancelled = false;
    QSet<HubCallId> calls;
};

// What the parts of the account controller share to reach the hub: the instance secret, every
// request over the controller's HTTP session, and the trust probes. Main thread only.
//
// The instance secret and the owner's password go only to a service on the hub's port whose
// listening socket belongs to this user; every loopback request carries the secret, so nothing
// with a token or a password goes to a port that another user holds or that nobody holds yet.
// Nothing here logs a password, token, secret, header or body.
class HubConnection {
public:
    static constexpr auto instanceSecretAccount = "nimbra-mac-hub-instance-secret-v1";
    static constexpr qsizetype secretBytes = 32;

    using SocketOwnershipCheck = std::function<SocketOwnership(quint16 port)>;
    template<typename T>
    using Answer = tl::expected<T, AccountSyncError>;

    HubConnection(KeyringStore keychain, AccountNetworkSession &network,
                  SocketOwnershipCheck socketOwnership);

    KeyringStore &keychain() { return m_keychain; }
    AccountNetworkSession &network() const { return m_network; }

    // The secret this computer shares with the hub it runs, read afresh every time, made and
    // stored on first use (32 random bytes, Base64).
    tl::expected<QString, AccountSyncError> instanceSecret();
    AccountHubClient client(const QUrl &baseURL);

    // One request; the future ends cancelled when `context` is gone before the answer.
    template<typename T>
    QFuture<Answer<T>> send(const HubCall &call, QObject *context)
    {
        auto promise = std::make_shared<QPromise<Answer<T>>>();
        QFuture<Answer<T>> future = promise->future();
        promise->start();
        client(call.baseURL).send<T>(call, context, [promise](Answer<T> answer) {
            promise->addResult(std::move(answer));
            promise->finish();
        });
        return future;
    }
    QFuture<Answer<QByteArray>> requestData(const HubCall &call, QObject *context);

    // ---- Trust probes (1 s each); a group's cancellation aborts its probes at once ----

    // The status of GET /v1/health without the secret; none when nothing answers HTTP.
    QFuture<std::optional<int>> unauthenticatedHealthStatus(
            const QUrl &baseURL, QObject *context, const std::shared_ptr<HubCallGroup> &group = {});
    // True only for this computer's own hub: 401 without the secret, then the trusted health
    // answer with it, from a listener of this user when the host is a loopback one.
    QFuture<bool> probe(const QUrl &baseURL, const QString &secret, QObject *context,
                        const std::shared_ptr<HubCallGroup> &group = {});
    // The same with the secret from the store; false without one.
    QFuture<bool> probe(const QUrl &baseURL, QObject *context);
    // Anything answers HTTP at the address (a 404 or a 500 counts).
    QFuture<bool> responds(const QUrl &baseURL, QObject *context,
                           const std::shared_ptr<HubCallGroup> &group = {});

    void cancel(HubCallGroup &group);

private:
    tl::expected<QString, AccountSyncError> secretForHubOnPort(quint16 port);
    QFuture<AccountNetworkSession::Result> sendProbe(const HubRequest &request, QObject *context,
                                                     const std::shared_ptr<HubCallGroup> &group);

    KeyringStore m_keychain;
    AccountNetworkSession &m_network;
    SocketOwnershipCheck m_socketOwnership;
};

} // namespace nimbra
