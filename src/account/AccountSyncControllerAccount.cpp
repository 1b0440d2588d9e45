// Owner sign-in, the check of a restored session, pairing codes, devices and sign-out.

#include "account/AccountSyncController.h"

#include "platform/Codecs.h"
#include "platform/Text.h"

namespace nimbra {

namespace {

// Appended to the word for how the sign-in went: "登录成功" becomes "登录成功 · 本机所有者账户".
const QString signedInSuffix = QStringLiteral(" · 本机所有者账户");
const QString sessionExpired = QStringLiteral("登录已失效，请重新登录。");
// Shown when the check of a restored session fails for a reason other than a refused token, and
// also when the confirmed session could not be stored. In both cases the session is kept.
const QString accountOffline = QStringLiteral("账户暂时离线 · 本机对话仍可使用");

} // namespace

// Tries to create the account and, if the hub reports a conflict, signs in with the same password
// instead. Success leads straight on to a pairing code. The callback's true stands for the sign-in
// alone: createPairingCode reports no result, so a failed code still ends in true.
void AccountSyncController::registerAccount(SignInDone done)
{
    authenticate(HubPaths::registerAccount(), QStringLiteral("账户已创建"), HubPaths::login(),
                 [this, done = std::move(done)](bool signedIn) {
                     if (!signedIn) {
                         if (done)
                             done(false);
                         return;
                     }
                     createPairingCode([done] {
                         if (done)
                             done(true);
                     });
                 });
}

void AccountSyncController::login(SignInDone done)
{
    // Without a fallback path, a 409 is reported like any other error.
    authenticate(HubPaths::login(), QStringLiteral("登录成功"), std::nullopt,
                 [this, done = std::move(done)](bool signedIn) {
                     if (!signedIn) {
                         if (done)
                             done(false);
                         return;
                     }
                     createPairingCode([done] {
                         if (done)
                             done(true);
                     });
                 });
}

// Shared path of registration and sign-in: check the address and password, probe the hub, send the
// credentials, store the session, then load the devices. The busy flag is held from the start
// until the devices have been fetched or a step has failed, so each exit after it is set must go
// through fail or signedIn, or later sign-ins would be refused.
void AccountSyncController::authenticate(const QString &path, const QString &successStatus,
                                         const std::optional<QString> &fallbackPath,
                                         SignInDone done)
{
    // A second request while one is running is dropped, not queued. It gets false without touching
    // the error message or the password draft, which belong to the running attempt.
    if (m_isWorking) {
        later([done] {
            if (done)
                done(false);
        });
        return;
    }
    setIsWorking(true);
    setErrorMessage(std::nullopt);

    // The single way out for failures. It clears the typed password, shows the error and releases
    // the busy flag before the callback is scheduled, so the callback can start a new attempt.
    const auto fail = [this, done](const AccountSyncError &error) {
        setPasswordDraft({});
        setErrorMessage(error.description());
        setIsWorking(false);
        later([done] {
            if (done)
                done(false);
        });
    };
    const auto base = HubAddresses::validatedBaseURL(m_options.hubURL.toString());
    if (!base) {
        fail(base.error());
        return;
    }
    // Copied because the draft can be edited or cleared while the requests are under way; both
    // attempts must send the password that was checked here.
    const QString password = m_passwordDraft;
    // Counts graphemes and not QChars, so an emoji made of two QChars counts once. Five letters
    // fail here and six go on; a short password fails before any request is sent.
    if (text::graphemeCount(password) < 6) {
        fail(AccountSyncError::invalidCredentials());
        return;
    }

    // Called with the sign-in answer and the status word it earns.
    const auto signedIn = [this, base = *base, fail, done](const AuthResponse &answer,
                                                           const QString &statusWord) {
        const AccountSession session{.baseURL = base,
                                     .token = answer.token,
                                     .account = answer.account,
                                     .device = answer.device};
        // A session that cannot be stored is never published.
        if (const auto saved = m_keychain.save(session, QLatin1StringView(sessionAccount));
            !saved) {
            fail(AccountSyncError::keychain(saved.error()));
            return;
        }
        // Set before the session is published, so that code reacting to the change and calling
        // validateRestoredSession finds nothing left to check.
        m_sessionConfirmed = true;
        setSession(session);
        setPasswordDraft({});
        setSyncStatus(statusWord + signedInSuffix);
        // refreshDevices calls back after an error as well, so a failed device list does not hold
        // up the polling or leave the busy flag set.
        refreshDevices([this, done] {
            startComputerTaskPolling();
            // Must come before the callback: registerAccount and login continue there with
            // createPairingCode, which does nothing while the flag is set.
            setIsWorking(false);
            if (done)
                done(true);
        });
    };

    // The password goes nowhere before the service has proved to be this computer's hub.
    probeAccountHub(*base, [=, this](bool trusted) {
        if (!trusted) {
            // Asks a second question only to choose the message. If something answers on the port,
            // the error says that it is not trusted; if nothing does, the service has not been
            // started. The 503 is made up here and did not come from a hub.
            accountHubEndpointResponds(*base, nullptr, [fail](bool responds) {
                fail(responds ? AccountSyncError::untrustedHubOnFixedPort()
                              : AccountSyncError::server(
                                      503, QStringLiteral("账户服务尚未启动，请先启动后再登录。")));
            });
            return;
        }
        const QByteArray body
                = HubCall::json(SignInBody::owner(password, m_options.computerName()).toJson());
        // Carries no token, since none exists before sign-in. The call is kept whole so that the
        // fallback can reuse it.
        const HubCall call{.baseURL = *base, .path = path, .method = "POST", .body = body};
        client(*base).send<AuthResponse>(
                call, this, [=, this](tl::expected<AuthResponse, AccountSyncError> answer) {
                    if (answer) {
                        signedIn(*answer, successStatus);
                        return;
                    }
                    // Only a 409 together with a fallback path leads to a second attempt. A
                    // registration answered with 409 goes on to sign in, while a 500, or a 409 on
                    // a plain login, ends here.
                    if (!answer.error().isServer(409) || !fallbackPath) {
                        fail(answer.error());
                        return;
                    }
                    // Only the path changes, so the same password and computer name are sent
                    // again. The second answer has no fallback of its own, which limits an attempt
                    // to two sign-in requests.
                    HubCall fallback = call;
                    fallback.path = *fallbackPath;
                    client(*base).send<AuthResponse>(
                            fallback, this,
                            [=](tl::expected<AuthResponse, AccountSyncError> second) {
                                if (second)
                                    signedIn(*second, QStringLiteral("已有账户登录成功"));
                                else
                                    fail(second.error());
                            });
                });
    });
}

// Asks the hub whether the stored token still holds and refreshes the account and device kept with
// it. Only a refused token ends the session; other failures leave it in use but unconfirmed, so a
// later call can check again.
void AccountSyncController::validateRestoredSession()
{
    // Does nothing when there is no session, when it has already been confirmed, or when a check
    // is under way, so it may be called repeatedly.
    if (!m_session || m_sessionConfirmed || m_isValidatingSession)
        return;
    // A copy, because m_session may be replaced or cleared before the answer arrives; its token is
    // compared with the current one then.
    const AccountSession session = *m_session;
    m_isValidatingSession = true;
    // Cleared for each check, so that only a hub coming up while this request is out can cause a
    // retry.
    m_hubCameUpDuringValidation = false;
    client(session.baseURL)
            .send<IdentityResponse>(
                    {.baseURL = session.baseURL,
                     .path = HubPaths::account(),
                     .token = session.token},
                    this, [this, session](tl::expected<IdentityResponse, AccountSyncError> answer) {
                        // Both flags are reset before any of the returns below. Otherwise an
                        // answer for an outdated session would block further checks.
                        m_isValidatingSession = false;
                        const bool hubCameUp = std::exchange(m_hubCameUpDuringValidation, false);
                        if (!hasSessionToken(session.token))
                            return; // signed out or in again meanwhile
                        if (!answer) {
                            if (answer.error().isUnauthorized()) {
                                invalidateSession(sessionExpired);
                                return;
                            }
                            // The session stays. The retry below is scheduled after the
                            // in-progress flag was cleared, so it passes the guard at the top.
                            // Each retry needs the hub to come up again during its own check,
                            // which keeps a failing hub from being asked in a loop.
                            setSyncStatus(accountOffline);
                            // The hub answered only after this check had left.
                            if (hubCameUp && m_isHubRunning)
                                later([this] { validateRestoredSession(); });
                            return;
                        }
                        // Address and token stay as they were; account and device come from the
                        // hub, whose record may have changed since the session was stored.
                        const AccountSession confirmed{.baseURL = session.baseURL,
                                                       .token = session.token,
                                                       .account = answer->account,
                                                       .device = answer->device};
                        // If storing fails, the earlier session remains published and
                        // m_sessionConfirmed stays false, so memory does not run ahead of the
                        // store.
                        if (!m_keychain.save(confirmed, QLatin1StringView(sessionAccount))) {
                            setSyncStatus(accountOffline);
                            return;
                        }
                        m_sessionConfirmed = true;
                        setSession(confirmed);
                        setSyncStatus(QStringLiteral("已登录 · 本机所有者账户"));
                        // Polling starts whether or not the device list arrived. A pairing code is
                        // requested only if none is held, so an existing one is not replaced.
                        refreshDevices([this] {
                            startComputerTaskPolling();
                            if (!m_pairingCode)
                                createPairingCode();
                        });
                    });
}

// Requests a new code for pairing a phone. The callback carries no result: it also runs when
// nothing was requested, so callers must look at the pairing code or the error message to learn
// the outcome.
void AccountSyncController::createPairingCode(Done done)
{
    // Shares the busy flag with sign-in, so a request made during one is dropped without a
    // message. The callback goes through later and does not run inside this call.
    if (!m_session || m_isWorking) {
        later(done);
        return;
    }
    const AccountSession session = *m_session;
    // Asked before the busy flag is set, so this early return has nothing to release.
    if (!requireCapability(QStringLiteral("pairing"), session)) {
        later(done);
        return;
    }
    setIsWorking(true);
    setErrorMessage(std::nullopt);
    client(session.baseURL)
            .send<std::optional<PairingCode>>(
                    {.baseURL = session.baseURL,
                     .path = HubPaths::pairingCodes(),
                     .method = "POST",
                     .body = HubCall::json({}),
                     .token = session.token},
                    this,
                    [this, session,
                     done](tl::expected<std::optional<PairingCode>, AccountSyncError> answer) {
                        if (answer) {
                            // Drops a code that belongs to a session which has since ended or been
                            // replaced.
                            if (hasSessionToken(session.token)) {
                                setPairingCode(*answer);
                                setSyncStatus(QStringLiteral("配对码已生成 · 在 iPhone 上输入"));
                            }
                        } else if (!handleAuthenticatedError(answer.error(), session.token)) {
                            // Reached only when handleAuthenticatedError returns false, that is,
                            // when it has not dealt with the error itself.
                            setErrorMessage(answer.error().description());
                        }
                        // Cleared on every path, even when the answer was for an outdated session,
                        // because sign-in and later codes wait on it. It precedes the callback so
                        // that the callback can start the next operation.
                        setIsWorking(false);
                        if (done)
                            done();
                    });
}

// Ends the session at the hub first and on this computer afterwards, since the request needs the
// token that forgetSession gives up. The session therefore stays visible until the request has
// finished or failed.
void AccountSyncController::signOut(Done done)
{
    if (!m_session) {
        later(done);
        return;
    }
    const AccountSession session = *m_session;
    client(session.baseURL)
            .requestData({.baseURL = session.baseURL,
                          .path = HubPaths::session(),
                          .method = "DELETE",
                          .token = session.token},
                         this, [this, done](tl::expected<QByteArray, AccountSyncError>) {
                             // Whatever the hub answered, this computer signs out.
                             if (m_computerTaskPollingTask) {
                                 // The flag is set before the pointer is dropped, because
                                 // afterwards this controller can no longer reach the task to stop
                                 // it.
                                 m_computerTaskPollingTask->cancelled = true;
                                 m_computerTaskPollingTask.reset();
                             }
                             setPendingComputerTask(std::nullopt);
                             // The position belongs to the requests of the session that is ending;
                             // a later session must not start from it.
                             m_computerTaskCursor = 0;
                             setComputerTaskStatus({});
                             forgetSession();
                             if (done)
                                 done();
                         });
}

// Replaces the device list with the hub's. After an error the old list and the selected phone are
// left as they are by this method. It does not use the busy flag, which lets authenticate call it
// while holding that flag.
void AccountSyncController::refreshDevices(Done done)
{
    if (!m_session) {
        later(done);
        return;
    }
    const AccountSession session = *m_session;
    client(session.baseURL)
            .send<DevicesResponse>(
                    {.baseURL = session.baseURL,
                     .path = HubPaths::devices(),
                     .token = session.token},
                    this,
                    [this, session, done](tl::expected<DevicesResponse, AccountSyncError> answer) {
                        if (answer) {
                            // An answer for an earlier session must not fill in the devices of the
                            // current one.
                            if (hasSessionToken(session.token)) {
                                setDevices(answer->devices);
                                // Must follow setDevices, so that the choice is made from the new
                                // list.
                                repickSelectedPhone();
                                // Success clears whatever error was showing, including one left by
                                // a different operation.
                                setErrorMessage(std::nullopt);
                            }
                        } else if (!handleAuthenticatedError(answer.error(), session.token)) {
                            setErrorMessage(answer.error().description());
                        }
                        if (done)
                            done();
                    });
}

// Keeps the selection valid after the list changes. With phones A and B and B selected, nothing
// changes; once B is gone A is selected, and with no phones left the selection becomes empty.
void AccountSyncController::repickSelectedPhone()
{
    const QList<DeviceSummary> phones = iPhones();
    // An empty selection counts as not there, so the first phone to appear is selected without the
    // user choosing it.
    const bool stillThere = m_selectedPhoneID
            && std::any_of(phones.begin(), phones.end(), [&](const DeviceSummary &phone) {
                                return phone.id == *m_selectedPhoneID;
                            });
    if (!stillThere)
        setSelectedPhoneID(phones.isEmpty() ? std::nullopt : std::optional(phones.first().id));
}

// Removes a device at the hub, then takes it out of the local list without fetching that list
// again.
void AccountSyncController::revokeDevice(const DeviceSummary &device, Done done)
{
    if (!m_session) {
        later(done);
        return;
    }
    const AccountSession session = *m_session;
    // This computer's own entry is refused before any request is sent; leaving the account from
    // here is the job of signOut.
    if (device.id == session.device.id) {
        setErrorMessage(QStringLiteral("不能撤销当前正在使用的这台电脑。"));
        later(done);
        return;
    }
    // One revocation at a time, guarded by its own ID and not by the busy flag, so it can overlap
    // with a pairing code request. A second one is dropped, not queued.
    if (m_revokingDeviceID) {
        later(done);
        return;
    }
    setRevokingDeviceID(device.id);
    setErrorMessage(std::nullopt);
    client(session.baseURL)
            .requestData({.baseURL = session.baseURL,
                          .path = HubPaths::device(device.id),
                          .method = "DELETE",
                          .token = session.token},
                         this,
                         [this, session, device,
                          done](tl::expected<QByteArray, AccountSyncError> answer) {
                             // Cleared first and for each outcome, since a value left here would
                             // block all later revocations.
                             setRevokingDeviceID(std::nullopt);
                             if (!answer) {
                                 if (!handleAuthenticatedError(answer.error(), session.token))
                                     setErrorMessage(answer.error().description());
                             } else if (hasSessionToken(session.token)) {
                                 // Filters a copy and hands it to setDevices, so the change goes
                                 // through the setter. If the device has already gone from the
                                 // list, nothing is removed and the revocation still counts as
                                 // done.
                                 QList<DeviceSummary> remaining = m_devices;
                                 remaining.removeIf([&](const DeviceSummary &item) {
                                     return item.id == device.id;
                                 });
                                 setDevices(remaining);
                                 // The selection moves only if it was the revoked phone; an empty
                                 // selection does not equal any ID and stays empty. The phones are
                                 // read after setDevices, so the revoked one cannot be picked
                                 // again.
                                 if (m_selectedPhoneID == device.id) {
                                     const QList<DeviceSummary> phones = iPhones();
                                     setSelectedPhoneID(phones.isEmpty()
                                                                ? std::nullopt
                                                                : std::optional(phones.first().id));
                                 }
                                 setSyncStatus(QStringLiteral("已撤销设备“") + device.name
                                               + QStringLiteral("”"));
                             }
                             if (done)
                                 done();
                         });
}

} // namespace nimbra
