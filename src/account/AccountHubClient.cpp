/*
 * Turns calls to the hub into HTTP requests, and the responses into bytes or errors. requestData()
 * first builds the request, with the token and, for a loopback host, the instance secret; if that
 * works, the session sends it and readAnswer() sorts the response by its status. healthRequest()
 * and isTrustedHealthAnswer() are the two halves of a separate probe, whose sending is left to the
 * caller. The client holds the session by reference, so the session must outlive it.
 */
#include "account/AccountHubClient.h"

#include "account/HubAddresses.h"

#include <QMetaObject>

namespace nimbra {

QString HubPaths::device(const QUuid &id)
{
    return QStringLiteral("/v1/devices/") + codec::uuidString(id);
}

QString HubPaths::conversation(const QUuid &id)
{
    return QStringLiteral("/v1/conversations/") + codec::uuidString(id);
}

QString HubPaths::conversations(qint64 cursor)
{
    return QStringLiteral("/v1/conversations?cursor=") + QString::number(cursor);
}

QString HubPaths::deviceTasksAfter(qint64 cursor)
{
    return QStringLiteral("/v1/device-tasks?after=") + QString::number(cursor);
}

QString HubPaths::deviceTask(const QUuid &id)
{
    return QStringLiteral("/v1/device-tasks/") + codec::uuidString(id);
}

AccountHubClient::AccountHubClient(AccountNetworkSession &session, SecretProvider hubInstanceSecret)
    : m_session(session), m_hubInstanceSecret(std::move(hubInstanceSecret))
{ }

namespace {

// A line break in a header value would start a header of its own.
bool isSafeHeaderValue(const QByteArray &value)
{
    return std::none_of(value.begin(), value.end(),
                        [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

void addHeader(HubRequest &request, const char *name, const QByteArray &value)
{
    request.headers.append(qMakePair(QByteArray(name), value));
}

} // namespace

tl::expected<HubRequest, AccountSyncError> AccountHubClient::buildRequest(
        const HubCall &call, const SecretProvider &hubInstanceSecret)
{
    const QUrl relative(call.path);
    const QUrl url = call.baseURL.resolved(relative);
    if (!call.baseURL.isValid() || !relative.isValid() || !url.isValid() || url.isRelative())
        return tl::unexpected(AccountSyncError::invalidAddress());

    HubRequest request{.url = url,
                       .method = call.method,
                       .body = call.body,
                       .timeoutMs = AccountNetworkSession::requestTimeoutMs};
    addHeader(request, "Accept", "application/json");
    // Tests whether a body was given, not whether it has bytes, so an empty one gets the header
    // too.
    if (call.body)
        addHeader(request, "Content-Type", "application/json");
    if (call.token) {
        const QByteArray value = "Bearer " + call.token->toUtf8();
        if (!isSafeHeaderValue(value))
            return tl::unexpected(AccountSyncError::badResponse());
        addHeader(request, "Authorization", value);
    }
    // Looks at the resolved address, since that is where the request goes. The provider is called
    // only inside this branch, so requests to other hosts work without a secret and do not carry
    // one.
    if (!url.host().isEmpty() && HubAddresses::isLoopbackHost(url.host())) {
        // Calling an empty std::function would throw, so a missing provider becomes an ordinary
        // error.
        if (!hubInstanceSecret)
            return tl::unexpected(AccountSyncError::instanceSecretUnavailable());
        const auto secret = hubInstanceSecret();
        if (!secret)
            return tl::unexpected(secret.error());
        const QByteArray value = secret->toUtf8();
        if (!isSafeHeaderValue(value))
            return tl::unexpected(AccountSyncError::instanceSecretUnavailable());
        addHeader(request, hubInstanceSecretHeader, value);
    }
    return request;
}

tl::expected<QByteArray, AccountSyncError> AccountHubClient::readAnswer(const HubResponse &response)
{
    if (response.status >= 200 && response.status <= 299)
        return response.body;
    // The general text stands unless the body reads as an error record. A 204 with no body has
    // already returned as a success, while a 302 arrives here like a 500.
    QString message = unavailableText();
    if (const auto error = APIError::fromJson(response.body))
        message = error->error;
    return tl::unexpected(AccountSyncError::server(response.status, message));
}

// Both outcomes reach `done` from the event loop, so a caller can finish its own bookkeeping
// first. The return value is the session's id for cancel(), or 0 when no request could be built.
HubCallId AccountHubClient::requestData(const HubCall &call, const QObject *receiver,
                                        Completion<QByteArray> done) const
{
    auto request = buildRequest(call, m_hubInstanceSecret);
    if (!request) {
        // Answer later all the same, so that callers see one order of events.
        QMetaObject::invokeMethod(
                &m_session,
                [receiver = QPointer<const QObject>(receiver), guarded = receiver != nullptr,
                 done = std::move(done), error = request.error()] {
                    // A null QPointer alone could mean that no receiver was given or that it has
                    // been destroyed. `guarded` tells the two apart: without a receiver the
                    // completion still runs.
                    if (!guarded || receiver)
                        done(tl::unexpected(error));
                },
                Qt::QueuedConnection);
        return 0;
    }
    return m_session.send(*request, receiver,
                          [done = std::move(done)](AccountNetworkSession::Result answer) {
                              if (!answer)
                                  done(tl::unexpected(answer.error()));
                              else
                                  done(readAnswer(*answer));
                          });
}

// Does not go through buildRequest(): the host is not examined here, so the caller decides by
// passing a secret whether one is sent.
std::optional<HubRequest> AccountHubClient::healthRequest(const QUrl &baseURL,
                                                          const std::optional<QString> &secret)
{
    const QUrl url = baseURL.resolved(QUrl(HubPaths::health()));
    if (!baseURL.isValid() || !url.isValid() || url.isRelative())
        return std::nullopt;
    // Some other program may be listening at the address, so the probe has its own limits on
    // waiting time and answer size.
    HubRequest request{.url = url,
                       .timeoutMs = AccountNetworkSession::probeTimeoutMs,
                       .maximumAnswerBytes = AccountNetworkSession::maximumProbeAnswerBytes};
    addHeader(request, "Accept", "application/json");
    if (secret)
        addHeader(request, hubInstanceSecretHeader, secret->toUtf8());
    return request;
}

// The type is searched for rather than compared, so "application/json; charset=utf-8" passes.
// Status and type are tested before the body is parsed, and a body that does not parse gives
// false.
bool AccountHubClient::isTrustedHealthAnswer(const HubResponse &response)
{
    if (response.status != 200 || !response.hasHeader("Content-Type"))
        return false;
    if (!response.header("Content-Type").toLower().contains("application/json"))
        return false;
    const auto health = HubHealth::fromJson(response.body);
    return health && health->status == u"ok" && health->service == u"nimbra-account-hub";
}

} // namespace nimbra
