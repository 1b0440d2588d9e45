#pragma once

#include "account/AccountRecords.h"
#include "account/AccountStatus.h"
#include "account/AccountSyncError.h"
#include "account/HubConnection.h"

#include <QByteArray>
#include <QFuture>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <functional>
#include <optional>

namespace nimbra {

class OwnerSession;

// An operation's hold on the owner's session as it was when the operation began: its requests go
// to that session's hub with its token, and their answers are judged against it, because the
// session may have been dropped or replaced by the time they arrive.
class SessionCall {
public:
    const AccountSession &session() const { return m_session; }

    template<typename T>
    QFuture<HubConnection::Answer<T>> send(const QString &path, const QByteArray &method = "GET",
                                           std::optional<QByteArray> body = std::nullopt) const
    {
        return m_hub->send<T>(call(path, method, std::move(body)), m_context);
    }
    QFuture<HubConnection::Answer<QByteArray>> requestData(const QString &path,
                                                           const QByteArray &method = "GET",
                                                           std::optional<QByteArray> body
                                                           = std::nullopt) const;

    // Still the session signed in.
    bool isCurrent() const;
    // The 401 rule; else the error's text is shown.
    void report(const AccountSyncError &error) const;

private:
    friend class OwnerSession;
    SessionCall(OwnerSession *owner, HubConnection *hub, QObject *context, AccountSession session)
        : m_owner(owner), m_hub(hub), m_context(context), m_session(std::move(session))
    { }
    HubCall call(const QString &path, const QByteArray &method,
                 std::optional<QByteArray> body) const;

    OwnerSession *m_owner;
    HubConnection *m_hub;
    QObject *m_context;
    AccountSession m_session;
};

// The owner's session with this computer's hub: sign-in (register or login, after the hub has
// proved it is this computer's own), the check of a session restored from the secure store, the
// 401 rule, pairing codes, the device list and revocation, and sign-out. Main thread only.
//
// A restored session is in use at once and stays unconfirmed until the hub has answered its
// check; the window starts the hub only after the controller is made, so the first check often
// finds nothing listening and is made again once the hub runs (`serviceRunning`).
class OwnerSession : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::optional<AccountSession> session READ session NOTIFY sessionChanged)
    Q_PROPERTY(bool isSignedIn READ isSignedIn NOTIFY sessionChanged)
    Q_PROPERTY(QList<DeviceSummary> devices READ devices NOTIFY devicesChanged)
    Q_PROPERTY(std::optional<PairingCode> pairingCode READ pairingCode NOTIFY pairingCodeChanged)
    Q_PROPERTY(QString passwordDraft READ passwordDraft WRITE setPasswordDraft NOTIFY
                       passwordDraftChanged)
    Q_PROPERTY(std::optional<DeviceSummary> pendingDeviceRevocation READ pendingDeviceRevocation
                       WRITE setPendingDeviceRevocation NOTIFY pendingDeviceRevocationChanged)
    Q_PROPERTY(std::optional<QUuid> selectedPhoneID READ selectedPhoneID WRITE setSelectedPhoneID
                       NOTIFY selectedPhoneIDChanged)
    Q_PROPERTY(std::optional<QUuid> revokingDeviceID READ revokingDeviceID NOTIFY
                       revokingDeviceIDChanged)

public:
    static constexpr auto sessionAccount = "nimbra-mac-account-session-v1";
    static constexpr auto ownerUsername = SignInBody::ownerUsername;

    struct Options {
        QUrl hubURL; // where the owner signs in: this computer's hub
        // The computer's user-visible name, none when it has none.
        std::function<std::optional<QString>()> computerName;
        // Whether the account service answers now (a check that found the hub coming up while
        // it was out is made again only then).
        std::function<bool()> isServiceRunning;
    };

    // Restores the session from the store; with one, its check starts once the event loop runs.
    OwnerSession(HubConnection &hub, AccountStatus &status, Options options,
                 QObject *parent = nullptr);

    const std::optional<AccountSession> &session() const { return m_session; }
    bool isSignedIn() const { return m_session.has_value(); }
    const QList<DeviceSummary> &devices() const { return m_devices; }
    const std::optional<PairingCode> &pairingCode() const { return m_pairingCode; }
    const QString &passwordDraft() const { return m_passwordDraft; }
    const std::optional<DeviceSummary> &pendingDeviceRevocation() const
    {
        return m_pendingDeviceRevocation;
    }
    const std::optional<QUuid> &selectedPhoneID() const { return m_selectedPhoneID; }
    const std::optional<QUuid> &revokingDeviceID() const { return m_revokingDeviceID; }

    void setPasswordDraft(const QString &value);
    void setPendingDeviceRevocation(const std::optional<DeviceSummary> &value);
    void setSelectedPhoneID(const std::optional<QUuid> &value);

    // The devices that are iPhones and list "agent": the possible targets of tasks.
    QList<DeviceSummary> iPhones() const;

    // Register the owner (a 409 signs in instead) or sign in, with `passwordDraft`; then a
    // pairing code is requested. True when the owner is signed in.
    QFuture<bool> registerAccount();
    QFuture<bool> login();
    QFuture<void> createPairingCode();
    // Whatever the hub answers, this computer signs out.
    QFuture<void> signOut();
    QFuture<void> refreshDevices();
    QFuture<void> revokeDevice(const DeviceSummary &device);

    // The account service was found answering: a restored session not confirmed yet is checked.
    void serviceRunning();

    // The session an operation works with; none when signed out.
    std::optional<SessionCall> withSession(QObject *context);
    // Shows the missing capability's text unless the session's device lists it.
    bool requireCapability(const QString &capability, const AccountSession &session);
    // The 401 rule, for a request sent with `token`: true for any 401, and the session is dropped
    // only while it is still the one the request was made with.
    bool handleAuthenticatedError(const AccountSyncError &error, const QString &token);
    bool hasSessionToken(const QString &token) const;
    // `signedIn` with a session, else the status of a computer that keeps everything to itself.
    QString statusWithSession(const QString &signedIn) const;

signals:
    void sessionChanged();
    void devicesChanged();
    void pairingCodeChanged();
    void passwordDraftChanged();
    void pendingDeviceRevocationChanged();
    void selectedPhoneIDChanged();
    void revokingDeviceIDChanged();

    // Signed in, or a restored session confirmed, with the device list loaded.
    void established();
    // The 401 rule is dropping the session.
    void invalidating();
    // The hub has answered a sign-out (the session is forgotten next).
    void signedOut();
    // The session and everything shown for it are being forgotten.
    void forgotten();

private:
    friend class SessionCall;

    void setSession(const std::optional<AccountSession> &value);
    void setDevices(const QList<DeviceSummary> &value);
    void setPairingCode(const std::optional<PairingCode> &value);
    void setRevokingDeviceID(const std::optional<QUuid> &value);

    QFuture<bool> authenticate(const QString &path, const QString &successStatus,
                               const std::optional<QString> &fallbackPath);
    QFuture<HubConnection::Answer<AuthResponse>> sendSignIn(const QUrl &base, const QString &path,
                                                            const QString &password);
    QFuture<bool> signedIn(const QUrl &base, const AuthResponse &answer, const QString &statusWord);
    bool failSignIn(const AccountSyncError &error);
    void validateRestoredSession();
    void repickSelectedPhone();
    void invalidateSession(const QString &message);
    // What signing out and a dropped session both forget: the stored session and all it showed.
    void forgetSession();

    HubConnection &m_hub;
    AccountStatus &m_status;
    Options m_options;

    std::optional<AccountSession> m_session;
    QList<DeviceSummary> m_devices;
    std::optional<PairingCode> m_pairingCode;
    QString m_passwordDraft;
    std::optional<DeviceSummary> m_pendingDeviceRevocation;
    std::optional<QUuid> m_selectedPhoneID;
    std::optional<QUuid> m_revokingDeviceID;

    bool m_sessionConfirmed = false;
    bool m_isValidatingSession = false;
    bool m_hubCameUpDuringValidation = false;
};

} // namespace nimbra
