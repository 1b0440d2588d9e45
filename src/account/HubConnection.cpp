/*
 * Carries requests to the account hub and decides when the instance secret may go with them. An
 * ordinary request goes through client(), whose closure has secretForHubOnPort() look at who owns
 * the listening socket before instanceSecret() reads or makes the secret. Probes use sendProbe()
 * on the network session directly: a health request without the secret comes first, and only its
 * answer can lead to one with it. Probes that share a HubCallGroup record their ids there, and
 * cancel() marks the group before it aborts them.
 */
#include "account/HubConnection.h"

#include "account/HubAddresses.h"

#include <QNetworkReply>

#include <cerrno>
#include <sys/random.h>

namespace nimbra {

namespace {

// 32 bytes from the kernel's generator; nothing when it fails.
std::optional<QByteArray> secureRandomBytes()
{
    QByteArray bytes(HubConnection::secretBytes, '\0');
    qsizetype filled = 0;
    // getrandom may deliver fewer bytes than asked, so each pass requests the rest at the new
    // offset: after 20 of 32 bytes, the next call writes at byte 20 and asks for 12.
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, size_t(bytes.size() - filled), 0);
        if (got < 0) {
            // A signal that arrives before any byte was written is no failure; `filled` is
            // unchanged and the same request is repeated.
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        filled += got;
    }
    return bytes;
}

} // namespace

HubConnection::HubConnection(KeyringStore keychain, AccountNetworkSession &network,
                             SocketOwnershipCheck socketOwnership)
    : m_keychain(std::move(keychain)),
      m_network(network),
      m_socketOwnership(std::move(socketOwnership))
{
    // Calling an empty std::function throws, and the check is called untested below, so an empty
    // one is replaced here.
    if (!m_socketOwnership)
        m_socketOwnership = &HubSocketOwner::listeningSocketOwnership;
}

tl::expected<QString, AccountSyncError> HubConnection::instanceSecret()
{
    const QString account = QLatin1StringView(instanceSecretAccount);
    const auto stored = m_keychain.load<QString>(account);
    // A store that cannot be read ends the call. Going on would save a new secret over one that
    // may still be there.
    if (!stored)
        return tl::unexpected(AccountSyncError::keychain(stored.error()));
    // The length is that of the stored text, not of the decoded bytes: the Base64 form of 32 bytes
    // has 44 characters and passes. A shorter or empty text is replaced by a new secret.
    if (*stored && (*stored)->toUtf8().size() >= secretBytes)
        return **stored;
    const auto bytes = secureRandomBytes();
    if (!bytes)
        return tl::unexpected(AccountSyncError::instanceSecretUnavailable());
    const QString secret = QString::fromLatin1(bytes->toBase64());
    // The secret is handed out only once it is stored; otherwise the next call would find none and
    // make a different one.
    if (const auto saved = m_keychain.save(secret, account); !saved)
        return tl::unexpected(AccountSyncError::keychain(saved.error()));
    return secret;
}

tl::expected<QString, AccountSyncError> HubConnection::secretForHubOnPort(quint16 port)
{
    switch (m_socketOwnership(port)) {
    case SocketOwnership::currentUser: return instanceSecret();
    case SocketOwnership::otherUser:
        return tl::unexpected(AccountSyncError::untrustedHubOnFixedPort());
    case SocketOwnership::noListener:
        // Whatever binds the port before the connection is made would get the secret and the
        // token: the request fails as it would have failed a moment earlier.
        return tl::unexpected(AccountSyncError::network(QNetworkReply::ConnectionRefusedError));
    }
    // Reached only with a value outside the enumeration; it is refused like a foreign listener.
    return tl::unexpected(AccountSyncError::untrustedHubOnFixedPort());
}

AccountHubClient HubConnection::client(const QUrl &baseURL)
{
    const auto port = quint16(baseURL.port(baseURL.scheme() == u"https" ? 443 : 80));
    return AccountHubClient(m_network, [this, port] { return secretForHubOnPort(port); });
}

QFuture<HubConnection::Answer<QByteArray>> HubConnection::requestData(const HubCall &call,
                                                                      QObject *context)
{
    auto promise = std::make_shared<QPromise<Answer<QByteArray>>>();
    QFuture<Answer<QByteArray>> future = promise->future();
    promise->start();
    // The callback shares ownership of the promise. If it is destroyed without having run, the
    // promise goes with it and QPromise cancels the future, so nobody waits forever.
    client(call.baseURL).requestData(call, context, [promise](Answer<QByteArray> answer) {
        promise->addResult(std::move(answer));
        promise->finish();
    });
    return future;
}

QFuture<AccountNetworkSession::Result> HubConnection::sendProbe(
        const HubRequest &request, QObject *context, const std::shared_ptr<HubCallGroup> &group)
{
    // Stops a chain between its steps: when the group is cancelled after the first answer of
    // probe(), the second request is never sent.
    if (group && group->cancelled)
        return futures::ready(AccountNetworkSession::Result(
                tl::unexpect, AccountSyncError::network(QNetworkReply::OperationCanceledError)));
    auto promise = std::make_shared<QPromise<AccountNetworkSession::Result>>();
    QFuture<AccountNetworkSession::Result> future = promise->future();
    promise->start();
    // The callback needs an id that send() returns only after the callback was built, so both
    // share this box. It holds 0 until the assignment.
    auto id = std::make_shared<HubCallId>(0);
    *id = m_network.send(request, context,
                         [group, id, promise](AccountNetworkSession::Result result) {
                             if (group)
                                 group->calls.remove(*id);
                             promise->addResult(std::move(result));
                             promise->finish();
                         });
    if (group && *id != 0)
        group->calls.insert(*id);
    return future;
}

void HubConnection::cancel(HubCallGroup &group)
{
    // Set before the aborts, so that a continuation they trigger cannot start another probe in
    // this group.
    group.cancelled = true;
    // An aborted call's callback removes its id from `group.calls`; iterating over a copy keeps
    // the loop valid meanwhile.
    const auto calls = group.calls;
    for (const HubCallId id : calls)
        m_network.cancel(id);
}

QFuture<std::optional<int>> HubConnection::unauthenticatedHealthStatus(
        const QUrl &baseURL, QObject *context, const std::shared_ptr<HubCallGroup> &group)
{
    const auto request = AccountHubClient::healthRequest(baseURL, std::nullopt);
    if (!request)
        return futures::ready(std::optional<int>());
    return futures::then(sendProbe(*request, context, group), context,
                         [](const AccountNetworkSession::Result &result) {
                             return result ? std::optional(result->status) : std::nullopt;
                         });
}

QFuture<bool> HubConnection::probe(const QUrl &baseURL, const QString &secret, QObject *context,
                                   const std::shared_ptr<HubCallGroup> &group)
{
    return futures::then(
            unauthenticatedHealthStatus(baseURL, context, group), context,
            [this, baseURL, secret, context, group](std::optional<int> status) -> QFuture<bool> {
                // An empty status also differs from 401, so silence ends here as well, and so does
                // a service that answers 200 to a request without the secret.
                if (status != 401)
                    return futures::ready(false);
                // Any local process can answer 401 and then 200; only a listener of this user
                // is shown the secret.
                if (HubAddresses::isLoopbackHost(baseURL.host())
                    && m_socketOwnership(quint16(baseURL.port(80))) != SocketOwnership::currentUser)
                    return futures::ready(false);
                const auto request = AccountHubClient::healthRequest(baseURL, secret);
                if (!request)
                    return futures::ready(false);
                return futures::then(
                        sendProbe(*request, context, group), context,
                        [](const AccountNetworkSession::Result &answer) {
                            // `answer` is tested first because a failed request holds no result to
                            // examine.
                            return answer && AccountHubClient::isTrustedHealthAnswer(*answer);
                        });
            });
}

QFuture<bool> HubConnection::probe(const QUrl &baseURL, QObject *context)
{
    const auto secret = instanceSecret();
    // instanceSecret() makes a secret when none is stored, so this branch means that the store or
    // the random generator failed.
    if (!secret)
        return futures::ready(false);
    return probe(baseURL, *secret, context);
}

QFuture<bool> HubConnection::responds(const QUrl &baseURL, QObject *context,
                                      const std::shared_ptr<HubCallGroup> &group)
{
    return futures::then(unauthenticatedHealthStatus(baseURL, context, group), context,
                         [](std::optional<int> status) { return status.has_value(); });
}

} // namespace nimbra
