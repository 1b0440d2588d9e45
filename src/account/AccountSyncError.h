#pragma once

#include "storage/KeyringStore.h"

#include <QString>

namespace nimbra {

// The one error of the account hub and sync area. `description()` is the text the account views
// show (the controller puts it in `errorMessage`).
struct AccountSyncError {
    enum class Kind {
        missingCapability, // `text`: the capability word
        invalidTask, // `text`: the message
        server, // `status`: the HTTP status; `text`: the hub's error text or the fallback
        invalidAddress,
        insecureAddress,
        invalidCredentials,
        badResponse,
        runtimeUnavailable,
        untrustedHubOnFixedPort,
        instanceSecretUnavailable,
        // Failures of other layers that the hub client passes on with their own texts:
        network, // the request got no HTTP answer; `status`: the QNetworkReply::NetworkError
        keychain, // the secure store failed; `text`: its description
    };

    Kind kind = Kind::badResponse;
    int status = 0;
    QString text;

    static AccountSyncError missingCapability(const QString &capability)
    {
        return {Kind::missingCapability, 0, capability};
    }
    static AccountSyncError invalidTask(const QString &message)
    {
        return {Kind::invalidTask, 0, message};
    }
    static AccountSyncError server(int status, const QString &message)
    {
        return {Kind::server, status, message};
    }
    static AccountSyncError invalidAddress() { return {Kind::invalidAddress}; }
    static AccountSyncError insecureAddress() { return {Kind::insecureAddress}; }
    static AccountSyncError invalidCredentials() { return {Kind::invalidCredentials}; }
    static AccountSyncError badResponse() { return {Kind::badResponse}; }
    static AccountSyncError runtimeUnavailable() { return {Kind::runtimeUnavailable}; }
    static AccountSyncError untrustedHubOnFixedPort() { return {Kind::untrustedHubOnFixedPort}; }
    static AccountSyncError instanceSecretUnavailable()
    {
        return {Kind::instanceSecretUnavailable};
    }
    // `networkError` is a QNetworkReply::NetworkError; the text is chosen from it.
    static AccountSyncError network(int networkError);
    // The secure store's error, passed on with its own text.
    static AccountSyncError keychain(const KeyringFailure &failure);

    // The text shown to the user.
    QString description() const;

    // A refused request (a status outside 200–299, redirects included).
    bool isServer(int httpStatus) const { return kind == Kind::server && status == httpStatus; }
    // What the 401 rule looks for: only a hub answer 401, whatever its text.
    bool isUnauthorized() const { return isServer(401); }
    // The request was cancelled by the caller (AccountNetworkSession::cancel).
    bool isCancelled() const;

    bool operator==(const AccountSyncError &) const = default;
};

} // namespace nimbra
