/*
 * Keeps the account state of this computer, from the restored session to the phone tasks, and
 * guards the secret and token used with the hub. The constructor loads what the keychain holds and
 * queues a check of a restored session; setIsHubRunning() asks for that check again when the hub
 * comes up. Setters pass the member, its new value and its signal to assign(). A 401 goes through
 * handleAuthenticatedError() to invalidateSession() and forgetSession(), but only if its token is
 * still the current one. later() defers work to the event loop.
 */
#include "account/MacAccountSyncController.h"

#include "assistant/LocalIntegrationService.h"
#include "platform/Subprocess.h"
#include "platform/Text.h"
#include "runtime/RuntimeLocator.h"

#include <QFile>
#include <QNetworkReply>
#include <QSysInfo>
#include <QTimer>

#include <cerrno>
#include <sys/random.h>

namespace nimbra {

namespace {

// Serves as the number of random bytes drawn and as the least UTF-8 length accepted for a stored
// secret.
constexpr qsizetype secretBytes = 32;

// 32 bytes from the kernel's generator; nothing when it fails.
std::optional<QByteArray> secureRandomBytes()
{
    QByteArray bytes(secretBytes, '\0');
    qsizetype filled = 0;
    // `filled` counts the bytes already written, so a short result is continued and not started
    // over; the loop ends when all 32 are there.
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, size_t(bytes.size() - filled), 0);
        if (got < 0) {
            // An interrupted call wrote nothing and is repeated; any other error gives up without
            // returning a partly filled array.
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        filled += got;
    }
    return bytes;
}

} // namespace

// Without a network session from the caller, one is created as a child of this object and is
// destroyed with it.
MacAccountSyncController::MacAccountSyncController(MacKeychainStore keychain,
                                                   MacAccountNetworkSession *urlSession,
                                                   Options options, QObject *parent)
    : QObject(parent),
      m_keychain(std::move(keychain)),
      m_urlSession(urlSession ? urlSession : new MacAccountNetworkSession(this)),
      m_options(std::move(options))
{
    // Hooks left empty get their defaults before anything below can run. socketOwnership and
    // accountHubProjectRoot, for instance, are called later without a test, and an empty
    // std::function would throw.
    if (!m_options.socketOwnership)
        m_options.socketOwnership = &MacHubSocketOwner::listeningSocketOwnership;
    if (!m_options.accountHubProjectRoot)
        m_options.accountHubProjectRoot = &RuntimeLocator::resolvedAccountHubProjectRoot;
    if (!m_options.installAccountHub)
        m_options.installAccountHub = [](const LocalRuntimeInstaller::ProgressHandler &progress) {
            return LocalRuntimeInstaller::installAccountHub(progress);
        };
    if (!m_options.openApplication)
        m_options.openApplication = [](const QString &name) {
            return LocalIntegrationService::openInstalledApplication(name);
        };
    if (!m_options.computerName)
        m_options.computerName = &MacAccountSyncController::localComputerName;

    // An unreadable permission or session counts as none; the items stay as they are.
    const auto permission = m_keychain.load<MacRemoteControlPermission>(
            QLatin1StringView(remoteComputerPermissionAccount));
    // Two levels are tested: the outer one says whether the read worked, the inner one whether an
    // item was there. Failing either leaves the member's initial value.
    if (permission && *permission)
        m_remoteComputerPermission = **permission;
    const auto stored = m_keychain.load<MacAccountSession>(QLatin1StringView(sessionAccount));
    if (stored && *stored) {
        // Assigned directly and not through setSession(), since nothing can be connected to the
        // signals of an object still under construction.
        m_session = **stored;
        m_syncStatus = QStringLiteral("已登录 · 本机所有者账户");
        // Deferred until the event loop runs, when the object is complete and its owner has had a
        // chance to connect to its signals. Until the check ends, the session is restored but not
        // confirmed.
        later([this] { validateRestoredSession(); });
    }
}

// Ends what the controller started: a hub start in progress, the polling of tasks and the hub
// process. Polling is only flagged and the process only asked to terminate; nothing here waits for
// either.
MacAccountSyncController::~MacAccountSyncController()
{
    if (m_hubStartupTask)
        cancelHubStart(m_hubStartupTask);
    if (m_computerTaskPollingTask)
        m_computerTaskPollingTask->cancelled = true;
    if (m_hubProcess && m_hubProcess->isRunning())
        m_hubProcess->terminate();
}

// ---- Published state ----

void MacAccountSyncController::setSession(const std::optional<MacAccountSession> &value)
{
    // Among the setters that follow, only setIsHubRunning() and setRemoteComputerPermission() do
    // more than this single assign() call.
    assign(m_session, value, &MacAccountSyncController::sessionChanged);
}

void MacAccountSyncController::setDevices(const QList<MacDeviceSummary> &value)
{
    assign(m_devices, value, &MacAccountSyncController::devicesChanged);
}

void MacAccountSyncController::setPairingCode(const std::optional<MacPairingCode> &value)
{
    assign(m_pairingCode, value, &MacAccountSyncController::pairingCodeChanged);
}

void MacAccountSyncController::setIsWorking(bool value)
{
    assign(m_isWorking, value, &MacAccountSyncController::isWorkingChanged);
}

void MacAccountSyncController::setIsSyncing(bool value)
{
    assign(m_isSyncing, value, &MacAccountSyncController::isSyncingChanged);
}

void MacAccountSyncController::setIsHubStarting(bool value)
{
    assign(m_isHubStarting, value, &MacAccountSyncController::isHubStartingChanged);
}

void MacAccountSyncController::setIsInstallingAccountHub(bool value)
{
    assign(m_isInstallingAccountHub, value,
           &MacAccountSyncController::isInstallingAccountHubChanged);
}

// Also the trigger for checking a restored session that could not be confirmed while the hub was
// down.
void MacAccountSyncController::setIsHubRunning(bool value)
{
    assign(m_isHubRunning, value, &MacAccountSyncController::isHubRunningChanged);
    // Nothing is left to check when the hub stopped, nobody is signed in or the session is already
    // confirmed. A repeated `true` is not filtered out, so it can ask for the check again.
    if (!value || !m_session || m_sessionConfirmed)
        return;
    // A check under way may have begun before the hub could answer. The flag records that the hub
    // has come up since, and no second check is started beside the first.
    if (m_isValidatingSession)
        m_hubCameUpDuringValidation = true;
    else
        later([this] { validateRestoredSession(); });
}

void MacAccountSyncController::setIsHubManagedByApp(bool value)
{
    assign(m_isHubManagedByApp, value, &MacAccountSyncController::isHubManagedByAppChanged);
}

void MacAccountSyncController::setSyncStatus(const QString &value)
{
    assign(m_syncStatus, value, &MacAccountSyncController::syncStatusChanged);
}

void MacAccountSyncController::setTaskStatus(const QString &value)
{
    assign(m_taskStatus, value, &MacAccountSyncController::taskStatusChanged);
}

void MacAccountSyncController::setLatestPhoneTask(const std::optional<MacDeviceTask> &value)
{
    assign(m_latestPhoneTask, value, &MacAccountSyncController::latestPhoneTaskChanged);
}

void MacAccountSyncController::setAccountHubInstallStatus(const QString &value)
{
    assign(m_accountHubInstallStatus, value,
           &MacAccountSyncController::accountHubInstallStatusChanged);
}

void MacAccountSyncController::setRevokingDeviceID(const std::optional<QUuid> &value)
{
    assign(m_revokingDeviceID, value, &MacAccountSyncController::revokingDeviceIDChanged);
}

void MacAccountSyncController::setComputerTaskStatus(const QString &value)
{
    assign(m_computerTaskStatus, value, &MacAccountSyncController::computerTaskStatusChanged);
}

void MacAccountSyncController::setErrorMessage(const std::optional<QString> &value)
{
    assign(m_errorMessage, value, &MacAccountSyncController::errorMessageChanged);
}

void MacAccountSyncController::setPasswordDraft(const QString &value)
{
    assign(m_passwordDraft, value, &MacAccountSyncController::passwordDraftChanged);
}

void MacAccountSyncController::setPendingDeviceRevocation(
        const std::optional<MacDeviceSummary> &value)
{
    assign(m_pendingDeviceRevocation, value,
           &MacAccountSyncController::pendingDeviceRevocationChanged);
}

void MacAccountSyncController::setSelectedPhoneID(const std::optional<QUuid> &value)
{
    assign(m_selectedPhoneID, value, &MacAccountSyncController::selectedPhoneIDChanged);
}

void MacAccountSyncController::setRemoteAction(MacRemotePhoneAction value)
{
    assign(m_remoteAction, value, &MacAccountSyncController::remoteActionChanged);
}

void MacAccountSyncController::setRemoteTaskValue(const QString &value)
{
    assign(m_remoteTaskValue, value, &MacAccountSyncController::remoteTaskValueChanged);
}

void MacAccountSyncController::setRemoteMode(const QString &value)
{
    assign(m_remoteMode, value, &MacAccountSyncController::remoteModeChanged);
}

void MacAccountSyncController::setPendingComputerTask(const std::optional<MacDeviceTask> &value)
{
    assign(m_pendingComputerTask, value, &MacAccountSyncController::pendingComputerTaskChanged);
}

void MacAccountSyncController::setRemoteComputerPermission(MacRemoteControlPermission value)
{
    assign(m_remoteComputerPermission, value,
           &MacAccountSyncController::remoteComputerPermissionChanged);
    // The picker's choice is stored and acted on also when it did not change.
    (void)m_keychain.save(value, QLatin1StringView(remoteComputerPermissionAccount));
    // Both values other than askEveryTime queue a poll at once, so that tasks already waiting are
    // looked at under the new permission. later() lets the caller finish first.
    if (value != MacRemoteControlPermission::askEveryTime)
        later([this] { pollComputerTasks(); });
}

// ---- Derived ----

QList<MacDeviceSummary> MacAccountSyncController::iPhones() const
{
    QList<MacDeviceSummary> phones;
    for (const MacDeviceSummary &device : m_devices) {
        // A phone without the "agent" capability is left out here but stays in m_devices. The word
        // must match exactly, and the result keeps the order of m_devices.
        if (device.isIPhone() && device.capabilities.contains(QStringLiteral("agent")))
            phones.append(device);
    }
    return phones;
}

QString MacAccountSyncController::lanHubURL() const
{
    const quint16 port = hubPort();
    // What listens on the port now; with nothing there, what the launched hub will listen on.
    QList<MacHubListener> listeners = MacHubSocketOwner::listeners(port);
    // The list is also empty when the kernel does not answer, so the configured host stands in
    // then too, with `ipv6Only` at its default, false.
    if (listeners.isEmpty())
        listeners = {{.address = m_options.hubListenHost}};
    return MacHubAddresses::lanHubURL(MacHubAddresses::systemAddresses(),
                                      MacHubAddresses::defaultRouteInterfaces(), listeners, port);
}

bool MacAccountSyncController::isAccountHubInstalled() const
{
    // The hook is asked on every call and nothing is cached here, so an installation finished a
    // moment ago shows without a restart.
    return m_options.accountHubProjectRoot().has_value();
}

// True only for a session whose hub is reached over plain http on a loopback host. An https
// address is excluded even on loopback, and so is a hub elsewhere on the network.
bool MacAccountSyncController::shouldManageLocalHub() const
{
    if (!m_session)
        return false;
    const QUrl &base = m_session->baseURL;
    return base.scheme().toLower() == u"http" && !base.host().isEmpty()
            && MacHubAddresses::isLoopbackHost(base.host());
}

// Prefers the descriptive name in /etc/machine-info, then the host name, and returns nothing when
// both are missing or empty.
std::optional<QString> MacAccountSyncController::localComputerName()
{
    QFile info(QStringLiteral("/etc/machine-info"));
    if (info.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : info.readAll().split('\n')) {
            if (!line.startsWith("PRETTY_HOSTNAME="))
                continue;
            // 16 is the length of "PRETTY_HOSTNAME=", so what remains is the value, perhaps still
            // in quotes.
            QString name = QString::fromUtf8(line.mid(16)).trimmed();
            // Removes one pair of matching quotes: "Office PC" with its quotes has 11 characters,
            // and mid(1, 9) keeps the 9 inside. The size test keeps a lone quote from being taken
            // as both the opening and the closing one.
            if (name.size() >= 2 && (name.front() == u'"' || name.front() == u'\'')
                && name.back() == name.front())
                name = name.mid(1, name.size() - 2);
            // An empty value does not end the search: later lines are still read, and after them
            // the host name is tried.
            if (!name.isEmpty())
                return name;
        }
    }
    const QString host = QSysInfo::machineHostName();
    if (!host.isEmpty())
        return host;
    return std::nullopt;
}

qint64 MacAccountSyncController::hubProcessID() const
{
    return m_hubProcess ? qint64(m_hubProcess->pid()) : 0;
}

// ---- Secret, capability, 401 rule, invalidation ----

tl::expected<QString, MacAccountSyncError> MacAccountSyncController::hubInstanceSecret()
{
    const QString account = QLatin1StringView(hubInstanceSecretAccount);
    const auto stored = m_keychain.load<QString>(account);
    // An unreadable keychain is reported and not treated as empty, because saving a new secret
    // would replace one that the hub may already be using.
    if (!stored)
        return tl::unexpected(MacAccountSyncError::keychain(stored.error()));
    // Measures the text as stored: a secret made below has 44 Base64 characters and passes the
    // limit of 32. Anything shorter is treated as absent and overwritten.
    if (*stored && (*stored)->toUtf8().size() >= secretBytes)
        return **stored;
    const auto bytes = secureRandomBytes();
    if (!bytes)
        return tl::unexpected(MacAccountSyncError::instanceSecretUnavailable());
    const QString secret = QString::fromLatin1(bytes->toBase64());
    // Saving comes before returning, so that every secret given out can be read back by the next
    // call.
    if (const auto saved = m_keychain.save(secret, account); !saved)
        return tl::unexpected(MacAccountSyncError::keychain(saved.error()));
    return secret;
}

tl::expected<QString, MacAccountSyncError> MacAccountSyncController::secretForHubOnPort(
        quint16 port)
{
    // The owner is looked up on each call, because the port can change hands between two requests.
    // The keychain is read only after the listener proved to be this user's.
    switch (m_options.socketOwnership(port)) {
    case SocketOwnership::currentUser: return hubInstanceSecret();
    case SocketOwnership::otherUser:
        return tl::unexpected(MacAccountSyncError::untrustedHubOnFixedPort());
    case SocketOwnership::noListener:
        // Whatever binds the port before the connection is made would get the secret and the
        // token: the request fails as it would have failed a moment earlier.
        return tl::unexpected(MacAccountSyncError::network(QNetworkReply::ConnectionRefusedError));
    }
    // No enumerator leads here; a value outside the enumeration is refused and gets no secret.
    return tl::unexpected(MacAccountSyncError::untrustedHubOnFixedPort());
}

MacAccountHubClient MacAccountSyncController::client(const QUrl &baseURL)
{
    // The ownership check needs a number even when the address has none, so the scheme's default
    // fills in: 443 for https, otherwise 80.
    const auto port = quint16(baseURL.port(baseURL.scheme() == u"https" ? 443 : 80));
    // The closure looks up the port's owner when the client calls it, not when the client is made.
    // It holds a raw `this`, so it must not be called after the controller is gone.
    return MacAccountHubClient(*m_urlSession, [this, port] { return secretForHubOnPort(port); });
}

// Looks at the session passed in, not at m_session. On false the error message is already set, so
// a caller can simply stop.
bool MacAccountSyncController::requireCapability(const QString &capability,
                                                 const MacAccountSession &session)
{
    if (session.device.capabilities.contains(capability))
        return true;
    setErrorMessage(MacAccountSyncError::missingCapability(capability).description());
    return false;
}

// True means that the error was a 401 and is dealt with, even when it belonged to an earlier
// session and nothing was changed; false leaves the error to the caller. `token` must be the one
// the failed request was sent with, or the comparison says nothing.
bool MacAccountSyncController::handleAuthenticatedError(const MacAccountSyncError &error,
                                                        const QString &token)
{
    if (!error.isUnauthorized())
        return false;
    // A late answer to an earlier session says nothing about the current one.
    if (hasSessionToken(token))
        invalidateSession(QStringLiteral("登录已失效，请重新登录。"));
    return true;
}

void MacAccountSyncController::invalidateSession(const QString &message)
{
    // The count is reset together with the flag, so operations of the ended session no longer
    // count as running.
    m_syncOperationCount = 0;
    setIsSyncing(false);
    forgetSession();
    // forgetSession() leaves the error message alone, so the reason set here stays visible after
    // the sign-out.
    setErrorMessage(message);
}

void MacAccountSyncController::forgetSession()
{
    (void)m_keychain.remove(QLatin1StringView(sessionAccount));
    // The session is cleared before the data that depends on it, so whoever reacts to one of the
    // later changes already finds nobody signed in. The permission for remote control is not
    // touched: it belongs to the computer and not to the session.
    setSession(std::nullopt);
    setDevices({});
    setPendingDeviceRevocation(std::nullopt);
    setSelectedPhoneID(std::nullopt);
    setPairingCode(std::nullopt);
    setLatestPhoneTask(std::nullopt);
    setTaskStatus({});
    // A password typed but not yet sent is dropped as well.
    setPasswordDraft({});
    setSyncStatus(QStringLiteral("仅保存在这台电脑"));
}

// Lets an answer that arrives late be matched with the session it was asked for; without a session
// no token matches, not even an empty one.
bool MacAccountSyncController::hasSessionToken(const QString &token) const
{
    return m_session && m_session->token == token;
}

QString MacAccountSyncController::statusWithSession(const QString &signedIn) const
{
    return m_session ? signedIn : QStringLiteral("仅保存在这台电脑");
}

void MacAccountSyncController::later(std::function<void()> block)
{
    // A timer of 0 ms runs the block once control is back in the event loop. With `this` as its
    // context, the call is dropped if the controller is destroyed first, which is why blocks may
    // capture `this`.
    QTimer::singleShot(0, this, [block = std::move(block)] {
        if (block)
            block();
    });
}

} // namespace nimbra
