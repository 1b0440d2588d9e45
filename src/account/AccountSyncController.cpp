#include "account/AccountSyncController.h"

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

constexpr qsizetype secretBytes = 32;

// 32 bytes from the kernel's generator; nothing when it fails.
std::optional<QByteArray> secureRandomBytes()
{
    QByteArray bytes(secretBytes, '\0');
    qsizetype filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, size_t(bytes.size() - filled), 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        filled += got;
    }
    return bytes;
}

} // namespace

AccountSyncController::AccountSyncController(KeyringStore keychain,
                                             AccountNetworkSession *urlSession, Options options,
                                             QObject *parent)
    : QObject(parent),
      m_keychain(std::move(keychain)),
      m_urlSession(urlSession ? urlSession : new AccountNetworkSession(this)),
      m_options(std::move(options))
{
    if (!m_options.socketOwnership)
        m_options.socketOwnership = &HubSocketOwner::listeningSocketOwnership;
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
        m_options.computerName = &AccountSyncController::localComputerName;

    // An unreadable permission or session counts as none; the items stay as they are.
    const auto permission = m_keychain.load<RemoteControlPermission>(
            QLatin1StringView(remoteComputerPermissionAccount));
    if (permission && *permission)
        m_remoteComputerPermission = **permission;
    const auto stored = m_keychain.load<AccountSession>(QLatin1StringView(sessionAccount));
    if (stored && *stored) {
        m_session = **stored;
        m_syncStatus = QStringLiteral("已登录 · 本机所有者账户");
        later([this] { validateRestoredSession(); });
    }
}

AccountSyncController::~AccountSyncController()
{
    if (m_hubStartupTask)
        cancelHubStart(m_hubStartupTask);
    if (m_computerTaskPollingTask)
        m_computerTaskPollingTask->cancelled = true;
    if (m_hubProcess && m_hubProcess->isRunning())
        m_hubProcess->terminate();
}

// ---- Published state ----

void AccountSyncController::setSession(const std::optional<AccountSession> &value)
{
    assign(m_session, value, &AccountSyncController::sessionChanged);
}

void AccountSyncController::setDevices(const QList<DeviceSummary> &value)
{
    assign(m_devices, value, &AccountSyncController::devicesChanged);
}

void AccountSyncController::setPairingCode(const std::optional<PairingCode> &value)
{
    assign(m_pairingCode, value, &AccountSyncController::pairingCodeChanged);
}

void AccountSyncController::setIsWorking(bool value)
{
    assign(m_isWorking, value, &AccountSyncController::isWorkingChanged);
}

void AccountSyncController::setIsSyncing(bool value)
{
    assign(m_isSyncing, value, &AccountSyncController::isSyncingChanged);
}

void AccountSyncController::setIsHubStarting(bool value)
{
    assign(m_isHubStarting, value, &AccountSyncController::isHubStartingChanged);
}

void AccountSyncController::setIsInstallingAccountHub(bool value)
{
    assign(m_isInstallingAccountHub, value, &AccountSyncController::isInstallingAccountHubChanged);
}

void AccountSyncController::setIsHubRunning(bool value)
{
    assign(m_isHubRunning, value, &AccountSyncController::isHubRunningChanged);
    if (!value || !m_session || m_sessionConfirmed)
        return;
    if (m_isValidatingSession)
        m_hubCameUpDuringValidation = true;
    else
        later([this] { validateRestoredSession(); });
}

void AccountSyncController::setIsHubManagedByApp(bool value)
{
    assign(m_isHubManagedByApp, value, &AccountSyncController::isHubManagedByAppChanged);
}

void AccountSyncController::setSyncStatus(const QString &value)
{
    assign(m_syncStatus, value, &AccountSyncController::syncStatusChanged);
}

void AccountSyncController::setTaskStatus(const QString &value)
{
    assign(m_taskStatus, value, &AccountSyncController::taskStatusChanged);
}

void AccountSyncController::setLatestPhoneTask(const std::optional<DeviceTask> &value)
{
    assign(m_latestPhoneTask, value, &AccountSyncController::latestPhoneTaskChanged);
}

void AccountSyncController::setAccountHubInstallStatus(const QString &value)
{
    assign(m_accountHubInstallStatus, value,
           &AccountSyncController::accountHubInstallStatusChanged);
}

void AccountSyncController::setRevokingDeviceID(const std::optional<QUuid> &value)
{
    assign(m_revokingDeviceID, value, &AccountSyncController::revokingDeviceIDChanged);
}

void AccountSyncController::setComputerTaskStatus(const QString &value)
{
    assign(m_computerTaskStatus, value, &AccountSyncController::computerTaskStatusChanged);
}

void AccountSyncController::setErrorMessage(const std::optional<QString> &value)
{
    assign(m_errorMessage, value, &AccountSyncController::errorMessageChanged);
}

void AccountSyncController::setPasswordDraft(const QString &value)
{
    assign(m_passwordDraft, value, &AccountSyncController::passwordDraftChanged);
}

void AccountSyncController::setPendingDeviceRevocation(const std::optional<DeviceSummary> &value)
{
    assign(m_pendingDeviceRevocation, value,
           &AccountSyncController::pendingDeviceRevocationChanged);
}

void AccountSyncController::setSelectedPhoneID(const std::optional<QUuid> &value)
{
    assign(m_selectedPhoneID, value, &AccountSyncController::selectedPhoneIDChanged);
}

void AccountSyncController::setRemoteAction(RemotePhoneAction value)
{
    assign(m_remoteAction, value, &AccountSyncController::remoteActionChanged);
}

void AccountSyncController::setRemoteTaskValue(const QString &value)
{
    assign(m_remoteTaskValue, value, &AccountSyncController::remoteTaskValueChanged);
}

void AccountSyncController::setRemoteMode(const QString &value)
{
    assign(m_remoteMode, value, &AccountSyncController::remoteModeChanged);
}

void AccountSyncController::setPendingComputerTask(const std::optional<DeviceTask> &value)
{
    assign(m_pendingComputerTask, value, &AccountSyncController::pendingComputerTaskChanged);
}

void AccountSyncController::setRemoteComputerPermission(RemoteControlPermission value)
{
    assign(m_remoteComputerPermission, value,
           &AccountSyncController::remoteComputerPermissionChanged);
    // The picker's choice is stored and acted on also when it did not change.
    (void)m_keychain.save(value, QLatin1StringView(remoteComputerPermissionAccount));
    if (value != RemoteControlPermission::askEveryTime)
        later([this] { pollComputerTasks(); });
}

// ---- Derived ----

QList<DeviceSummary> AccountSyncController::iPhones() const
{
    QList<DeviceSummary> phones;
    for (const DeviceSummary &device : m_devices) {
        if (device.isIPhone() && device.capabilities.contains(QStringLiteral("agent")))
            phones.append(device);
    }
    return phones;
}

QString AccountSyncController::lanHubURL() const
{
    const quint16 port = hubPort();
    // What listens on the port now; with nothing there, what the launched hub will listen on.
    QList<HubListener> listeners = HubSocketOwner::listeners(port);
    if (listeners.isEmpty())
        listeners = {{.address = m_options.hubListenHost}};
    return HubAddresses::lanHubURL(HubAddresses::systemAddresses(),
                                   HubAddresses::defaultRouteInterfaces(), listeners, port);
}

bool AccountSyncController::isAccountHubInstalled() const
{
    return m_options.accountHubProjectRoot().has_value();
}

bool AccountSyncController::shouldManageLocalHub() const
{
    if (!m_session)
        return false;
    const QUrl &base = m_session->baseURL;
    return base.scheme().toLower() == u"http" && !base.host().isEmpty()
            && HubAddresses::isLoopbackHost(base.host());
}

std::optional<QString> AccountSyncController::localComputerName()
{
    QFile info(QStringLiteral("/etc/machine-info"));
    if (info.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : info.readAll().split('\n')) {
            if (!line.startsWith("PRETTY_HOSTNAME="))
                continue;
            QString name = QString::fromUtf8(line.mid(16)).trimmed();
            if (name.size() >= 2 && (name.front() == u'"' || name.front() == u'\'')
                && name.back() == name.front())
                name = name.mid(1, name.size() - 2);
            if (!name.isEmpty())
                return name;
        }
    }
    const QString host = QSysInfo::machineHostName();
    if (!host.isEmpty())
        return host;
    return std::nullopt;
}

qint64 AccountSyncController::hubProcessID() const
{
    return m_hubProcess ? qint64(m_hubProcess->pid()) : 0;
}

// ---- Secret, capability, 401 rule, invalidation ----

tl::expected<QString, AccountSyncError> AccountSyncController::hubInstanceSecret()
{
    const QString account = QLatin1StringView(hubInstanceSecretAccount);
    const auto stored = m_keychain.load<QString>(account);
    if (!stored)
        return tl::unexpected(AccountSyncError::keychain(stored.error()));
    if (*stored && (*stored)->toUtf8().size() >= secretBytes)
        return **stored;
    const auto bytes = secureRandomBytes();
    if (!bytes)
        return tl::unexpected(AccountSyncError::instanceSecretUnavailable());
    const QString secret = QString::fromLatin1(bytes->toBase64());
    if (const auto saved = m_keychain.save(secret, account); !saved)
        return tl::unexpected(AccountSyncError::keychain(saved.error()));
    return secret;
}

tl::expected<QString, AccountSyncError> AccountSyncController::secretForHubOnPort(quint16 port)
{
    switch (m_options.socketOwnership(port)) {
    case SocketOwnership::currentUser: return hubInstanceSecret();
    case SocketOwnership::otherUser:
        return tl::unexpected(AccountSyncError::untrustedHubOnFixedPort());
    case SocketOwnership::noListener:
        // Whatever binds the port before the connection is made would get the secret and the
        // token: the request fails as it would have failed a moment earlier.
        return tl::unexpected(AccountSyncError::network(QNetworkReply::ConnectionRefusedError));
    }
    return tl::unexpected(AccountSyncError::untrustedHubOnFixedPort());
}

AccountHubClient AccountSyncController::client(const QUrl &baseURL)
{
    const auto port = quint16(baseURL.port(baseURL.scheme() == u"https" ? 443 : 80));
    return AccountHubClient(*m_urlSession, [this, port] { return secretForHubOnPort(port); });
}

bool AccountSyncController::requireCapability(const QString &capability,
                                              const AccountSession &session)
{
    if (session.device.capabilities.contains(capability))
        return true;
    setErrorMessage(AccountSyncError::missingCapability(capability).description());
    return false;
}

bool AccountSyncController::handleAuthenticatedError(const AccountSyncError &error,
                                                     const QString &token)
{
    if (!error.isUnauthorized())
        return false;
    // A late answer to an earlier session says nothing about the current one.
    if (hasSessionToken(token))
        invalidateSession(QStringLiteral("登录已失效，请重新登录。"));
    return true;
}

void AccountSyncController::invalidateSession(const QString &message)
{
    m_syncOperationCount = 0;
    setIsSyncing(false);
    forgetSession();
    setErrorMessage(message);
}

void AccountSyncController::forgetSession()
{
    (void)m_keychain.remove(QLatin1StringView(sessionAccount));
    setSession(std::nullopt);
    setDevices({});
    setPendingDeviceRevocation(std::nullopt);
    setSelectedPhoneID(std::nullopt);
    setPairingCode(std::nullopt);
    setLatestPhoneTask(std::nullopt);
    setTaskStatus({});
    setPasswordDraft({});
    setSyncStatus(QStringLiteral("仅保存在这台电脑"));
}

bool AccountSyncController::hasSessionToken(const QString &token) const
{
    return m_session && m_session->token == token;
}

QString AccountSyncController::statusWithSession(const QString &signedIn) const
{
    return m_session ? signedIn : QStringLiteral("仅保存在这台电脑");
}

void AccountSyncController::later(std::function<void()> block)
{
    QTimer::singleShot(0, this, [block = std::move(block)] {
        if (block)
            block();
    });
}

} // namespace nimbra
