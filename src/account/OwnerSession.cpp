/*
 * Holds the owner's session with the hub: restores it from the keychain, or obtains it with a
 * password, then uses it for pairing codes, the device list and sign-out. Each authenticated
 * request goes through a SessionCall that carries the session it began with. Its token is compared
 * with the current one when the answer arrives, so that a late answer does not overwrite a newer
 * state. The working flag in the shared status keeps sign-in and pairing code creation from
 * overlapping, which is why a sign-in must clear it before the pairing code can follow.
 */
#include "account/OwnerSession.h"

#include "account/HubAddresses.h"
#include "platform/Notify.h"
#include "platform/Text.h"

#include <QTimer>

#include <algorithm>

namespace nimbra {

namespace {

const QString signedInSuffix = QStringLiteral(" · 本机所有者账户");
const QString sessionExpired = QStringLiteral("登录已失效，请重新登录。");
const QString accountOffline = QStringLiteral("账户暂时离线 · 本机对话仍可使用");

} // namespace

// ---- SessionCall ----

HubCall SessionCall::call(const QString &path, const QByteArray &method,
                          std::optional<QByteArray> body) const
{
    // Taken from the call's own session, not the owner's current one, so address and token stay a
    // matching pair even if the owner signs in again meanwhile.
    return {.baseURL = m_session.baseURL,
            .path = path,
            .method = method,
            .body = std::move(body),
            .token = m_session.token};
}

QFuture<HubConnection::Answer<QByteArray>> SessionCall::requestData(
        const QString &path, const QByteArray &method, std::optional<QByteArray> body) const
{
    return m_hub->requestData(call(path, method, std::move(body)), m_context);
}

bool SessionCall::isCurrent() const
{
    // False after sign-out as well as after a sign-in that brought another token.
    return m_owner->hasSessionToken(m_session.token);
}

void SessionCall::report(const AccountSyncError &error) const
{
    // A 401 counts as handled even when it belongs to an earlier session, so it does not show up
    // here as an ordinary error message.
    if (!m_owner->handleAuthenticatedError(error, m_session.token))
        m_owner->m_status.setErrorMessage(error.description());
}

// ---- OwnerSession ----

OwnerSession::OwnerSession(HubConnection &hub, AccountStatus &status, Options options,
                           QObject *parent)
    : QObject(parent), m_hub(hub), m_status(status), m_options(std::move(options))
{
    // An unreadable session counts as none; the item stays as it is.
    const auto stored = m_hub.keychain().load<AccountSession>(QLatin1StringView(sessionAccount));
    // Two levels: the load itself may fail, or succeed and find nothing stored.
    if (stored && *stored) {
        m_session = **stored;
        m_status.setSyncStatus(QStringLiteral("已登录") + signedInSuffix);
        // Waits for the event loop, so the object is fully constructed and its creator can connect
        // to the signals before the check starts.
        QTimer::singleShot(0, this, [this] { validateRestoredSession(); });
    }
}

void OwnerSession::setSession(const std::optional<AccountSession> &value)
{
    assignAndNotify(this, m_session, value, &OwnerSession::sessionChanged);
}

void OwnerSession::setDevices(const QList<DeviceSummary> &value)
{
    assignAndNotify(this, m_devices, value, &OwnerSession::devicesChanged);
}

void OwnerSession::setPairingCode(const std::optional<PairingCode> &value)
{
    assignAndNotify(this, m_pairingCode, value, &OwnerSession::pairingCodeChanged);
}

void OwnerSession::setPasswordDraft(const QString &value)
{
    assignAndNotify(this, m_passwordDraft, value, &OwnerSession::passwordDraftChanged);
}

void OwnerSession::setPendingDeviceRevocation(const std::optional<DeviceSummary> &value)
{
    assignAndNotify(this, m_pendingDeviceRevocation, value,
                    &OwnerSession::pendingDeviceRevocationChanged);
}

void OwnerSession::setSelectedPhoneID(const std::optional<QUuid> &value)
{
    assignAndNotify(this, m_selectedPhoneID, value, &OwnerSession::selectedPhoneIDChanged);
}

void OwnerSession::setRevokingDeviceID(const std::optional<QUuid> &value)
{
    assignAndNotify(this, m_revokingDeviceID, value, &OwnerSession::revokingDeviceIDChanged);
}

QList<DeviceSummary> OwnerSession::iPhones() const
{
    QList<DeviceSummary> phones;
    for (const DeviceSummary &device : m_devices) {
        // A phone without the "agent" capability stays in the device list but cannot be selected.
        if (device.isIPhone() && device.capabilities.contains(QStringLiteral("agent")))
            phones.append(device);
    }
    return phones;
}

// ---- The session an operation works with, and the 401 rule ----

std::optional<SessionCall> OwnerSession::withSession(QObject *context)
{
    // Signed out gives no call; the operations here then return a finished future without sending
    // anything.
    if (!m_session)
        return std::nullopt;
    return SessionCall(this, &m_hub, context, *m_session);
}

bool OwnerSession::requireCapability(const QString &capability, const AccountSession &session)
{
    // Judged from the capabilities stored with the session, with no request to the hub. A refusal
    // leaves its reason in the error message.
    if (session.device.capabilities.contains(capability))
        return true;
    m_status.setErrorMessage(AccountSyncError::missingCapability(capability).description());
    return false;
}

bool OwnerSession::handleAuthenticatedError(const AccountSyncError &error, const QString &token)
{
    // The result says whether the error was a 401, not whether the session was dropped: a 401 for
    // an old token also returns true but changes nothing.
    if (!error.isUnauthorized())
        return false;
    // A late answer to an earlier session says nothing about the current one.
    if (hasSessionToken(token))
        invalidateSession(sessionExpired);
    return true;
}

bool OwnerSession::hasSessionToken(const QString &token) const
{
    return m_session && m_session->token == token;
}

QString OwnerSession::statusWithSession(const QString &signedIn) const
{
    return m_session ? signedIn : AccountStatus::localOnly();
}

void OwnerSession::invalidateSession(const QString &message)
{
    // Emitted while the session is still set, so directly connected listeners can read it before
    // it is cleared.
    emit invalidating();
    forgetSession();
    m_status.setErrorMessage(message);
}

void OwnerSession::forgetSession()
{
    (void)m_hub.keychain().remove(QLatin1StringView(sessionAccount));
    // From here on the old token no longer matches, so answers still under way are recognized as
    // stale.
    setSession(std::nullopt);
    setDevices({});
    setPendingDeviceRevocation(std::nullopt);
    setSelectedPhoneID(std::nullopt);
    setPairingCode(std::nullopt);
    // Listeners find session, devices, selection and pairing code already empty, while the
    // password draft and the sync status are reset only afterwards.
    emit forgotten();
    setPasswordDraft({});
    m_status.setSyncStatus(AccountStatus::localOnly());
}

// ---- Sign-in ----

QFuture<bool> OwnerSession::registerAccount()
{
    // The login path is the fallback for an owner who already exists. The pairing code can be
    // requested in the continuation because a successful sign-in has cleared the working flag by
    // then.
    return futures::then(authenticate(HubPaths::registerAccount(), QStringLiteral("账户已创建"),
                                      HubPaths::login()),
                         this, [this](bool signedIn) -> QFuture<bool> {
                             if (!signedIn)
                                 return futures::ready(false);
                             // True reports the sign-in alone; a pairing code that could not be
                             // created does not turn it into a failure.
                             return futures::then(createPairingCode(), this, [] { return true; });
                         });
}

QFuture<bool> OwnerSession::login()
{
    // Without a fallback path a 409 is reported like other errors.
    return futures::then(authenticate(HubPaths::login(), QStringLiteral("登录成功"), std::nullopt),
                         this, [this](bool signedIn) -> QFuture<bool> {
                             if (!signedIn)
                                 return futures::ready(false);
                             return futures::then(createPairingCode(), this, [] { return true; });
                         });
}

bool OwnerSession::failSignIn(const AccountSyncError &error)
{
    // Shared end of the failed sign-in paths: it drops the typed password, shows the error and
    // releases the working flag. The constant false lets callers wrap the call directly as their
    // result.
    setPasswordDraft({});
    m_status.setErrorMessage(error.description());
    m_status.setIsWorking(false);
    return false;
}

QFuture<bool> OwnerSession::authenticate(const QString &path, const QString &successStatus,
                                         const std::optional<QString> &fallbackPath)
{
    // A second attempt returns false and leaves message, draft and flag to the one already
    // running. From here on, each exit must clear the flag, through failSignIn or signedIn.
    if (m_status.isWorking())
        return futures::ready(false);
    m_status.setIsWorking(true);
    m_status.setErrorMessage(std::nullopt);

    const auto validated = HubAddresses::validatedBaseURL(m_options.hubURL.toString());
    if (!validated)
        return futures::ready(failSignIn(validated.error()));
    const QUrl base = *validated;
    // Copied now because the draft may change while the probe and the requests are under way; a
    // fallback login must use the same password as the registration.
    const QString password = m_passwordDraft;
    // Counts graphemes rather than UTF-16 units, so an emoji made of several units counts once.
    // Five are refused before the hub is contacted, six go on.
    if (text::graphemeCount(password) < 6)
        return futures::ready(failSignIn(AccountSyncError::invalidCredentials()));

    using Answer = HubConnection::Answer<AuthResponse>;
    // The status text travels with the answer, since it depends on which of the two requests
    // produced it.
    struct Outcome {
        Answer answer;
        QString statusWord;
    };
    // The password goes nowhere before the service has proved to be this computer's hub.
    const QFuture<Answer> first = futures::then(
            m_hub.probe(base, this), this, [=, this](bool trusted) -> QFuture<Answer> {
                if (trusted)
                    return sendSignIn(base, path, password);
                // The probe failed, so a second question separates two cases: something answers at
                // the address but is not this computer's hub, or nothing answers. The 503 for the
                // latter is made here, not received.
                return futures::then(m_hub.responds(base, this), this, [](bool responds) {
                    return Answer(tl::unexpect,
                                  responds
                                          ? AccountSyncError::untrustedHubOnFixedPort()
                                          : AccountSyncError::server(
                                                  503,
                                                  QStringLiteral(
                                                          "账户服务尚未启动，请先启动后再登录。")));
                });
            });
    // Registering finds the owner there already (409): signing in instead.
    const QFuture<Outcome> settled = futures::then(
            first, this, [=, this](const Answer &answer) -> QFuture<Outcome> {
                // Success and errors other than 409 pass through unchanged. With registration, a
                // 409 leads to one login, and that second answer is final: if it is refused, its
                // error is the one shown.
                if (answer || !answer.error().isServer(409) || !fallbackPath)
                    return futures::ready(Outcome{answer, successStatus});
                return futures::then(sendSignIn(base, *fallbackPath, password), this,
                                     [](const Answer &second) {
                                         return Outcome{second, QStringLiteral("已有账户登录成功")};
                                     });
            });
    return futures::then(settled, this, [=, this](const Outcome &outcome) -> QFuture<bool> {
        if (!outcome.answer)
            return futures::ready(failSignIn(outcome.answer.error()));
        return signedIn(base, *outcome.answer, outcome.statusWord);
    });
}

QFuture<HubConnection::Answer<AuthResponse>> OwnerSession::sendSignIn(const QUrl &base,
                                                                      const QString &path,
                                                                      const QString &password)
{
    // The name callback is optional; without it the body is built with no computer name.
    const std::optional<QString> name
            = m_options.computerName ? m_options.computerName() : std::nullopt;
    // No token is set, as the session does not exist until this request is answered.
    return m_hub.send<AuthResponse>(
            {.baseURL = base,
             .path = path,
             .method = "POST",
             .body = HubCall::json(SignInBody::owner(password, name).toJson())},
            this);
}

QFuture<bool> OwnerSession::signedIn(const QUrl &base, const AuthResponse &answer,
                                     const QString &statusWord)
{
    const AccountSession session{.baseURL = base,
                                 .token = answer.token,
                                 .account = answer.account,
                                 .device = answer.device};
    // A session that cannot be stored is never published.
    if (const auto saved = m_hub.keychain().save(session, QLatin1StringView(sessionAccount));
        !saved)
        return futures::ready(failSignIn(AccountSyncError::keychain(saved.error())));
    // Set before the session is published, so a listener of sessionChanged that calls
    // serviceRunning does not start a needless check of a fresh session.
    m_sessionConfirmed = true;
    setSession(session);
    setPasswordDraft({});
    m_status.setSyncStatus(statusWord + signedInSuffix);
    // refreshDevices finishes after a failed answer too, so the working flag is released either
    // way. It is cleared before true is delivered, because createPairingCode does nothing while it
    // is set.
    return futures::then(refreshDevices(), this, [this] {
        emit established();
        m_status.setIsWorking(false);
        return true;
    });
}

// ---- The check of a restored session ----

void OwnerSession::serviceRunning()
{
    // Only a restored session that has not been confirmed needs the hub's arrival; one from a
    // sign-in is confirmed from the start.
    if (!m_session || m_sessionConfirmed)
        return;
    // A running check may have left before the hub was up, so the event is remembered and judged
    // once its answer is in. Checks queued twice do no double work, as validateRestoredSession
    // returns while one runs or after one succeeded.
    if (m_isValidatingSession)
        m_hubCameUpDuringValidation = true;
    else
        QTimer::singleShot(0, this, [this] { validateRestoredSession(); });
}

void OwnerSession::validateRestoredSession()
{
    if (m_sessionConfirmed || m_isValidatingSession)
        return;
    const auto call = withSession(this);
    if (!call)
        return;
    m_isValidatingSession = true;
    // Cleared at the start so that only a hub start during this very check can cause a repeat.
    m_hubCameUpDuringValidation = false;
    futures::then(
            call->send<IdentityResponse>(HubPaths::account()), this,
            [this,
             call = *call](const HubConnection::Answer<IdentityResponse> &answer) -> QFuture<void> {
                // Reset before the early returns; otherwise one failed or stale answer would block
                // later checks.
                m_isValidatingSession = false;
                const bool hubCameUp = std::exchange(m_hubCameUpDuringValidation, false);
                if (!call.isCurrent())
                    return futures::ready(); // signed out or in again meanwhile
                if (!answer) {
                    // The token was just found current, so the session can be dropped without
                    // comparing it again.
                    if (answer.error().isUnauthorized()) {
                        invalidateSession(sessionExpired);
                        return futures::ready();
                    }
                    // Failures other than a 401 keep the session. It stays unconfirmed, so the
                    // next serviceRunning tries again.
                    m_status.setSyncStatus(accountOffline);
                    // The hub answered only after this check had left.
                    if (hubCameUp && m_options.isServiceRunning && m_options.isServiceRunning())
                        QTimer::singleShot(0, this, [this] { validateRestoredSession(); });
                    return futures::ready();
                }
                // Address and token stay as they were, while account and device are renewed from
                // the answer. As the token is unchanged, other calls under way still count as
                // current.
                const AccountSession confirmed{.baseURL = call.session().baseURL,
                                               .token = call.session().token,
                                               .account = answer->account,
                                               .device = answer->device};
                // If the renewed session cannot be stored, the earlier one stays in use and
                // unconfirmed, leaving room for another check.
                if (!m_hub.keychain().save(confirmed, QLatin1StringView(sessionAccount))) {
                    m_status.setSyncStatus(accountOffline);
                    return futures::ready();
                }
                m_sessionConfirmed = true;
                setSession(confirmed);
                m_status.setSyncStatus(QStringLiteral("已登录") + signedInSuffix);
                return futures::then(refreshDevices(), this, [this] {
                    emit established();
                    // A code created meanwhile is kept. The returned future is not awaited, since
                    // createPairingCode reports its own errors.
                    if (!m_pairingCode)
                        createPairingCode();
                });
            });
}

// ---- Pairing, devices, sign-out ----

QFuture<void> OwnerSession::createPairingCode()
{
    const auto call = withSession(this);
    // Ends quietly when signed out or while a sign-in or another code request holds the working
    // flag.
    if (!call || m_status.isWorking())
        return futures::ready();
    // Checked before the flag is raised, so a refusal leaves nothing to undo.
    if (!requireCapability(QStringLiteral("pairing"), call->session()))
        return futures::ready();
    m_status.setIsWorking(true);
    m_status.setErrorMessage(std::nullopt);
    return futures::then(
            call->send<std::optional<PairingCode>>(HubPaths::pairingCodes(), "POST",
                                                   HubCall::json({})),
            this,
            [this, call = *call](const HubConnection::Answer<std::optional<PairingCode>> &answer) {
                if (!answer) {
                    call.report(answer.error());
                } else if (call.isCurrent()) {
                    setPairingCode(*answer);
                    m_status.setSyncStatus(QStringLiteral("配对码已生成 · 在 iPhone 上输入"));
                }
                // Outside the branches, so the flag is also released after an error or a stale
                // answer.
                m_status.setIsWorking(false);
            });
}

QFuture<void> OwnerSession::signOut()
{
    const auto call = withSession(this);
    if (!call)
        return futures::ready();
    // The answer is ignored: even if the hub cannot be reached, the local session is forgotten
    // once the request has settled.
    return futures::then(call->requestData(HubPaths::session(), "DELETE"), this,
                         [this](const HubConnection::Answer<QByteArray> &) {
                             // Comes before forgetSession, so directly connected listeners still
                             // see the session that is ending.
                             emit signedOut();
                             forgetSession();
                         });
}

QFuture<void> OwnerSession::refreshDevices()
{
    // Does not look at the working flag, because signedIn calls this while it is still set.
    const auto call = withSession(this);
    if (!call)
        return futures::ready();
    return futures::then(
            call->send<DevicesResponse>(HubPaths::devices()), this,
            [this, call = *call](const HubConnection::Answer<DevicesResponse> &answer) {
                if (!answer) {
                    call.report(answer.error());
                } else if (call.isCurrent()) {
                    setDevices(answer->devices);
                    // Must follow setDevices, as the choice is made from the new list.
                    repickSelectedPhone();
                    m_status.setErrorMessage(std::nullopt);
                }
            });
}

void OwnerSession::repickSelectedPhone()
{
    const QList<DeviceSummary> phones = iPhones();
    // The selection survives only if that phone is still eligible; one that lost "agent" counts as
    // gone. With B selected and A and C left, A is chosen; with no phones, the selection is
    // cleared.
    const bool stillThere = m_selectedPhoneID
            && std::any_of(phones.begin(), phones.end(), [&](const DeviceSummary &phone) {
                                return phone.id == *m_selectedPhoneID;
                            });
    if (!stillThere)
        setSelectedPhoneID(phones.isEmpty() ? std::nullopt : std::optional(phones.first().id));
}

QFuture<void> OwnerSession::revokeDevice(const DeviceSummary &device)
{
    const auto call = withSession(this);
    if (!call)
        return futures::ready();
    // Refused before a request is sent, because this device is the one the current session belongs
    // to.
    if (device.id == call->session().device.id) {
        m_status.setErrorMessage(QStringLiteral("不能撤销当前正在使用的这台电脑。"));
        return futures::ready();
    }
    // One revocation at a time: a further request is ignored until the first is answered.
    if (m_revokingDeviceID)
        return futures::ready();
    setRevokingDeviceID(device.id);
    m_status.setErrorMessage(std::nullopt);
    return futures::then(
            call->requestData(HubPaths::device(device.id), "DELETE"), this,
            [this, call = *call, device](const HubConnection::Answer<QByteArray> &answer) {
                // Cleared before the early returns, or a failed revocation would block the
                // following ones.
                setRevokingDeviceID(std::nullopt);
                if (!answer) {
                    call.report(answer.error());
                    return;
                }
                // After a change of session the list belongs to another sign-in and is left alone.
                if (!call.isCurrent())
                    return;
                // Starts from the list as it is now, not as it was when the request left, so a
                // refresh in between is kept.
                QList<DeviceSummary> remaining = m_devices;
                remaining.removeIf([&](const DeviceSummary &item) { return item.id == device.id; });
                setDevices(remaining);
                // An empty selection equals no id, so only the removal of the selected phone picks
                // a new one.
                if (m_selectedPhoneID == device.id) {
                    const QList<DeviceSummary> phones = iPhones();
                    setSelectedPhoneID(phones.isEmpty() ? std::nullopt
                                                        : std::optional(phones.first().id));
                }
                m_status.setSyncStatus(QStringLiteral("已撤销设备“") + device.name
                                       + QStringLiteral("”"));
            });
}

} // namespace nimbra
