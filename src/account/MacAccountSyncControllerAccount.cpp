// Owner sign-in, the check of a restored session, pairing codes, devices and sign-out.

#include "account/MacAccountSyncController.h"

#include "platform/Codecs.h"
#include "platform/Text.h"

namespace nimbra {

namespace {

// Turns a password into a stored, published session with the account hub, and runs the account
// work that needs one. Sign-in goes from an address and password check through a probe of the hub
// to the request, then stores the session, publishes it, loads devices and starts task polling,
// and a pairing code is made last. m_isWorking is shared by sign-in and pairing, so the first must
// release it before the second can start. Requests carry a copy of the session they began with,
// and several answers are compared with the current token before they change state.
const QString signedInSuffix = QStringLiteral(" · 本机所有者账户");
const QString sessionExpired = QStringLiteral("登录已失效，请重新登录。");
const QString accountOffline = QStringLiteral("账户暂时离线 · 本机对话仍可使用");

} // namespace

// Passes the login path as fallback, so a 409 to the registration becomes a login with the same
// password. done(true) means that a session was established: createPairingCode reports no result
// to its callback, so a failed pairing code shows up as an error message and not as done(false).
void MacAccountSyncController::registerAccount(SignInDone done)
{
    authenticate(MacHubPaths::registerAccount(), QStringLiteral("账户已创建"), MacHubPaths::login(),
                 [this, done = std::move(done)](bool signedIn) {
                     if (!signedIn) {
                         if (done)
                             done(false);
                         return;
                     }
                     // Works only because authenticate clears m_isWorking before it calls back.
                     // With the flag still set, createPairingCode would return at once without
                     // asking for a code.
                     createPairingCode([done] {
                         if (done)
                             done(true);
                     });
                 });
}

// Has no fallback path, so a 409 is reported as an error like any other refusal. The pairing code
// is requested after the sign-in has finished, as in registerAccount.
void MacAccountSyncController::login(SignInDone done)
{
    authenticate(MacHubPaths::login(), QStringLiteral("登录成功"), std::nullopt,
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

// Runs one sign-in attempt against path. m_isWorking is held from here until either the fail
// lambda or the end of the device refresh releases it, so a new exit path must go through one of
// the two or later attempts would all be turned away. done may be empty and is tested before each
// call.
void MacAccountSyncController::authenticate(const QString &path, const QString &successStatus,
                                            const std::optional<QString> &fallbackPath,
                                            SignInDone done)
{
    // An attempt made while other work runs is refused without touching the error message or the
    // password draft, since both belong to the work in progress.
    if (m_isWorking) {
        later([done] {
            if (done)
                done(false);
        });
        return;
    }
    setIsWorking(true);
    setErrorMessage(std::nullopt);

    // Common exit for failures after the flag is taken. It drops the typed password, shows the
    // reason and frees m_isWorking before done is scheduled, so the callback can start another
    // attempt.
    const auto fail = [this, done](const MacAccountSyncError &error) {
        setPasswordDraft({});
        setErrorMessage(error.description());
        setIsWorking(false);
        later([done] {
            if (done)
                done(false);
        });
    };
    const auto base = MacHubAddresses::validatedBaseURL(m_options.hubURL.toString());
    if (!base) {
        fail(base.error());
        return;
    }
    // The copy keeps the password that was checked for the request sent later, whatever happens to
    // the draft while the probe is running.
    const QString password = m_passwordDraft;
    // Counts characters as a reader sees them, not code units. Four letters plus an e with a
    // separate combining accent are 6 code points but 5 graphemes, so that password is refused.
    if (text::graphemeCount(password) < 6) {
        fail(MacAccountSyncError::invalidCredentials());
        return;
    }

    // Called with the sign-in answer and the status word it earns.
    const auto signedIn = [this, base = *base, fail, done](const MacAuthResponse &answer,
                                                           const QString &statusWord) {
        const MacAccountSession session{.baseURL = base,
                                        .token = answer.token,
                                        .account = answer.account,
                                        .device = answer.device};
        // A session that cannot be stored is never published.
        if (const auto saved = m_keychain.save(session, QLatin1StringView(sessionAccount));
            !saved) {
            fail(MacAccountSyncError::keychain(saved.error()));
            return;
        }
        // Set before the session is published, so code that reacts to setSession already finds it
        // confirmed and validateRestoredSession returns without a request.
        m_sessionConfirmed = true;
        setSession(session);
        setPasswordDraft({});
        setSyncStatus(statusWord + signedInSuffix);
        // The sign-in counts as finished only after the device request has been answered.
        // refreshDevices calls back on failure too, so a device list that cannot be loaded does
        // not turn the sign-in into a failure or leave m_isWorking set.
        refreshDevices([this, done] {
            startComputerTaskPolling();
            setIsWorking(false);
            if (done)
                done(true);
        });
    };

    // The password goes nowhere before the service has proved to be this computer's hub.
    probeAccountHub(*base, [=, this](bool trusted) {
        if (!trusted) {
            // A second question that only selects the message: if something answers at the address
            // it is reported as an untrusted hub, and if nothing does, as a service that has not
            // been started. The 503 is made up here and was not received from a server.
            accountHubEndpointResponds(*base, nullptr, [fail](bool responds) {
                fail(responds ? MacAccountSyncError::untrustedHubOnFixedPort()
                              : MacAccountSyncError::server(
                                      503, QStringLiteral("账户服务尚未启动，请先启动后再登录。")));
            });
            return;
        }
        const QByteArray body = MacHubCall::json(
                MacSignInBody::owner(password, m_options.computerName()).toJson());
        const MacHubCall call{.baseURL = *base, .path = path, .method = "POST", .body = body};
        client(*base).send<MacAuthResponse>(
                call, this, [=, this](tl::expected<MacAuthResponse, MacAccountSyncError> answer) {
                    if (answer) {
                        signedIn(*answer, successStatus);
                        return;
                    }
                    // Only a 409 leads to the fallback, and only when the caller gave one.
                    // Registration answered with 409 is sent again to the login path, while a 401
                    // or a network error ends the attempt here.
                    if (!answer.error().isServer(409) || !fallbackPath) {
                        fail(answer.error());
                        return;
                    }
                    // The copy keeps the method and the body, so the same credentials go to the
                    // other path. A second failure of any kind, 409 included, goes to fail, which
                    // limits an attempt to two sign-in requests.
                    MacHubCall fallback = call;
                    fallback.path = *fallbackPath;
                    client(*base).send<MacAuthResponse>(
                            fallback, this,
                            [=](tl::expected<MacAuthResponse, MacAccountSyncError> second) {
                                if (second)
                                    signedIn(*second, QStringLiteral("已有账户登录成功"));
                                else
                                    fail(second.error());
                            });
                });
    });
}

// Asks the hub whether a session that was loaded but not yet confirmed is still accepted.
// Unauthorized ends the session, while any other error keeps it and shows the offline status, so a
// hub that is down does not sign the owner out. The first test makes extra calls harmless: they
// return when there is no session, when it is confirmed or when a check is under way.
void MacAccountSyncController::validateRestoredSession()
{
    if (!m_session || m_sessionConfirmed || m_isValidatingSession)
        return;
    const MacAccountSession session = *m_session;
    m_isValidatingSession = true;
    // Cleared before the request leaves, so that a true value in the answer handler can only stem
    // from the time of this check.
    m_hubCameUpDuringValidation = false;
    client(session.baseURL)
            .send<MacIdentityResponse>(
                    {.baseURL = session.baseURL,
                     .path = MacHubPaths::account(),
                     .token = session.token},
                    this,
                    [this, session](tl::expected<MacIdentityResponse, MacAccountSyncError> answer) {
                        m_isValidatingSession = false;
                        // Read and cleared in one step, ahead of the early returns, so the mark
                        // cannot carry over into a later check.
                        const bool hubCameUp = std::exchange(m_hubCameUpDuringValidation, false);
                        if (!hasSessionToken(session.token))
                            return; // signed out or in again meanwhile
                        if (!answer) {
                            if (answer.error().isUnauthorized()) {
                                invalidateSession(sessionExpired);
                                return;
                            }
                            setSyncStatus(accountOffline);
                            // The hub answered only after this check had left.
                            if (hubCameUp && m_isHubRunning)
                                later([this] { validateRestoredSession(); });
                            return;
                        }
                        const MacAccountSession confirmed{.baseURL = session.baseURL,
                                                          .token = session.token,
                                                          .account = answer->account,
                                                          .device = answer->device};
                        // When the save fails, m_sessionConfirmed stays false and the restored
                        // session stays in place, so a later call repeats the check.
                        if (!m_keychain.save(confirmed, QLatin1StringView(sessionAccount))) {
                            setSyncStatus(accountOffline);
                            return;
                        }
                        m_sessionConfirmed = true;
                        setSession(confirmed);
                        setSyncStatus(QStringLiteral("已登录 · 本机所有者账户"));
                        refreshDevices([this] {
                            startComputerTaskPolling();
                            // A code that is already present is kept, so confirming the session
                            // does not replace one that may be on display.
                            if (!m_pairingCode)
                                createPairingCode();
                        });
                    });
}

// Requests a new pairing code under m_isWorking, the flag that sign-in uses too. Without a
// session, during other work or without the pairing capability nothing is sent, but done is still
// scheduled, so a caller waiting for it goes on.
void MacAccountSyncController::createPairingCode(Done done)
{
    if (!m_session || m_isWorking) {
        later(done);
        return;
    }
    const MacAccountSession session = *m_session;
    if (!requireCapability(QStringLiteral("pairing"), session)) {
        later(done);
        return;
    }
    setIsWorking(true);
    setErrorMessage(std::nullopt);
    client(session.baseURL)
            .send<std::optional<MacPairingCode>>(
                    {.baseURL = session.baseURL,
                     .path = MacHubPaths::pairingCodes(),
                     .method = "POST",
                     .body = MacHubCall::json({}),
                     .token = session.token},
                    this,
                    [this, session,
                     done](tl::expected<std::optional<MacPairingCode>, MacAccountSyncError>
                                   answer) {
                        if (answer) {
                            // A code that arrives after the session has changed belongs to the old
                            // session and is dropped without an error.
                            if (hasSessionToken(session.token)) {
                                setPairingCode(*answer);
                                setSyncStatus(QStringLiteral("配对码已生成 · 在 iPhone 上输入"));
                            }
                        } else if (!handleAuthenticatedError(answer.error(), session.token)) {
                            setErrorMessage(answer.error().description());
                        }
                        // Released on success and failure alike, and before done, so that the
                        // callback can start other work that tests the flag.
                        setIsWorking(false);
                        if (done)
                            done();
                    });
}

// Asks the hub to end the session, then clears the local state once the request has finished.
// Until that answer or error arrives the session stays in place. With no session there is nothing
// to clear and done is only scheduled.
void MacAccountSyncController::signOut(Done done)
{
    if (!m_session) {
        later(done);
        return;
    }
    const MacAccountSession session = *m_session;
    client(session.baseURL)
            .requestData({.baseURL = session.baseURL,
                          .path = MacHubPaths::session(),
                          .method = "DELETE",
                          .token = session.token},
                         this, [this, done](tl::expected<QByteArray, MacAccountSyncError>) {
                             // Whatever the hub answered, this computer signs out.
                             if (m_computerTaskPollingTask) {
                                 // The flag has to be set while the pointer is still held; after
                                 // the reset the task can no longer be reached from here to be
                                 // told to stop.
                                 m_computerTaskPollingTask->cancelled = true;
                                 m_computerTaskPollingTask.reset();
                             }
                             setPendingComputerTask(std::nullopt);
                             // Back to the start, so the next session does not continue from a
                             // position reached under this one.
                             m_computerTaskCursor = 0;
                             setComputerTaskStatus({});
                             forgetSession();
                             if (done)
                                 done();
                         });
}

// Loads the account's devices and then checks the phone selection against them. done runs after
// success and failure alike and carries no result, which authenticate relies on to finish a
// sign-in.
void MacAccountSyncController::refreshDevices(Done done)
{
    if (!m_session) {
        later(done);
        return;
    }
    const MacAccountSession session = *m_session;
    client(session.baseURL)
            .send<MacDevicesResponse>(
                    {.baseURL = session.baseURL,
                     .path = MacHubPaths::devices(),
                     .token = session.token},
                    this,
                    [this, session,
                     done](tl::expected<MacDevicesResponse, MacAccountSyncError> answer) {
                        if (answer) {
                            if (hasSessionToken(session.token)) {
                                // The new list has to be in place before the phone is picked
                                // again, or the choice would be made among the old devices.
                                setDevices(answer->devices);
                                repickSelectedPhone();
                                setErrorMessage(std::nullopt);
                            }
                        } else if (!handleAuthenticatedError(answer.error(), session.token)) {
                            setErrorMessage(answer.error().description());
                        }
                        if (done)
                            done();
                    });
}

// Keeps the selection while that phone is still listed and otherwise takes the first phone, or
// none if there are none. With phones A and B, a selected B stays; once B is gone, A is selected.
void MacAccountSyncController::repickSelectedPhone()
{
    const QList<MacDeviceSummary> phones = iPhones();
    const bool stillThere = m_selectedPhoneID
            && std::any_of(phones.begin(), phones.end(), [&](const MacDeviceSummary &phone) {
                                return phone.id == *m_selectedPhoneID;
                            });
    if (!stillThere)
        setSelectedPhoneID(phones.isEmpty() ? std::nullopt : std::optional(phones.first().id));
}

// Removes another device from the account. The device of the current session is refused with a
// message, because this session depends on it. One revocation runs at a time: a second call is
// dropped without a message, though its done is still scheduled.
void MacAccountSyncController::revokeDevice(const MacDeviceSummary &device, Done done)
{
    if (!m_session) {
        later(done);
        return;
    }
    const MacAccountSession session = *m_session;
    if (device.id == session.device.id) {
        setErrorMessage(QStringLiteral("不能撤销当前正在使用的这台电脑。"));
        later(done);
        return;
    }
    if (m_revokingDeviceID) {
        later(done);
        return;
    }
    setRevokingDeviceID(device.id);
    setErrorMessage(std::nullopt);
    client(session.baseURL)
            .requestData({.baseURL = session.baseURL,
                          .path = MacHubPaths::device(device.id),
                          .method = "DELETE",
                          .token = session.token},
                         this,
                         [this, session, device,
                          done](tl::expected<QByteArray, MacAccountSyncError> answer) {
                             // Cleared first and on every outcome, since a value left here would
                             // block all later revocations.
                             setRevokingDeviceID(std::nullopt);
                             if (!answer) {
                                 if (!handleAuthenticatedError(answer.error(), session.token))
                                     setErrorMessage(answer.error().description());
                             } else if (hasSessionToken(session.token)) {
                                 // The list is edited locally instead of being loaded again, so
                                 // the device disappears without a second request.
                                 QList<MacDeviceSummary> remaining = m_devices;
                                 remaining.removeIf([&](const MacDeviceSummary &item) {
                                     return item.id == device.id;
                                 });
                                 setDevices(remaining);
                                 // An empty selection never equals an id, so this runs only if the
                                 // revoked device was the selected phone.
                                 if (m_selectedPhoneID == device.id) {
                                     const QList<MacDeviceSummary> phones = iPhones();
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
