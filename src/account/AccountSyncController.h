#pragma once

#include "account/AccountHubClient.h"
#include "account/AccountNetworkSession.h"
#include "account/AccountRecords.h"
#include "account/AccountServiceProcess.h"
#include "account/AccountStatus.h"
#include "account/AccountSyncError.h"
#include "account/ConversationSync.h"
#include "account/HubAddresses.h"
#include "account/HubConnection.h"
#include "account/HubSocketOwner.h"
#include "account/OwnerSession.h"
#include "account/PhoneTaskRelay.h"
#include "storage/KeyringStore.h"
#include "storage/WorkspaceTypes.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace nimbra {

class AccountServiceDepartures;
class JobPool;

// What the controller uses of the rest of the program, given by the composition root (tests give
// a hub of their own on a free port). A function left empty is a facility this computer lacks:
// no project root (nothing installed), no installer, no way to open an application.
struct AccountSyncOptions {
    // The hub this computer runs: probes and sign-in go here, and its port is the one the
    // launched hub listens on and whose socket owner is checked.
    QUrl hubURL = HubAddresses::defaultHubURL();
    // The launched hub's --host: all interfaces, so that phones on the network reach it.
    QString hubListenHost = QStringLiteral("0.0.0.0");
    // Who holds the listening socket of a port (the secret and the password go only to a
    // service of this user); none: the kernel's tables.
    std::function<SocketOwnership(quint16 port)> socketOwnership;
    int computerTaskPollIntervalMs = 2000;
    // The hub's project folder, and its installer (run on the job pool).
    std::function<std::optional<QString>()> accountHubProjectRoot;
    AccountServiceProcess::Installer installAccountHub;
    // Opens an installed application by the name a phone sent; the answer is the sentence
    // shown, beginning with "已在电脑上打开" exactly when it was opened.
    std::function<QString(const QString &name)> openApplication;
    // The computer's user-visible name, none when it has none ("Mac" is sent then); none given:
    // localComputerName.
    std::function<std::optional<QString>()> computerName;
    // The services stopped and still departing, shared by every window's controller of the
    // program, so that a window opened at once waits for the one its predecessor stopped; none:
    // a record of this controller's own.
    std::shared_ptr<AccountServiceDepartures> departures;
};

// The account controller of a window: a thin façade over its parts, which hold the state and do
// the work, each a QObject with its own properties:
//   - AccountStatus: the status line, the last error, the busy flag the account views share;
//   - AccountServiceProcess: this computer's account service (install, start, trust, stop);
//   - OwnerSession: the owner's session (sign-in, restore, the 401 rule), pairing and devices;
//   - ConversationSync: synchronisation of the conversations and deletions;
//   - PhoneTaskRelay: tasks for a paired phone and the phone's requests.
// The façade keeps the member names the views and the chat controller use. Its operations report
// through the published properties, and a callback (when one is given) runs later on the main
// thread, never from inside the call, and not at all once the controller is gone.
//
// The instance secret and the owner's password go only to a service on the hub's port whose
// listening socket belongs to this user. A service this controller launched is stopped when the
// controller goes; one another process runs is never stopped. Nothing here logs a password,
// token, secret, header or body.
class AccountSyncController : public QObject {
    Q_OBJECT

public:
    // Secure-store accounts (service "local.nimbra.account" unless the store says otherwise).
    static constexpr auto sessionAccount = OwnerSession::sessionAccount;
    static constexpr auto pendingDeletionPrefix = ConversationSync::pendingDeletionPrefix;
    static constexpr auto hubInstanceSecretAccount = HubConnection::instanceSecretAccount;
    static constexpr auto remoteComputerPermissionAccount = PhoneTaskRelay::permissionAccount;
    static constexpr auto hubInstanceSecretHeader = AccountHubClient::hubInstanceSecretHeader;
    static constexpr auto hubInstanceSecretEnvironment
            = AccountServiceProcess::instanceSecretEnvironment;
    static constexpr auto ownerUsername = OwnerSession::ownerUsername;

    using Options = AccountSyncOptions;
    using HubLaunch = AccountServiceProcess::Launch;

    using Done = std::function<void()>;
    using SignInDone = std::function<void(bool signedIn)>;
    using SyncDone = std::function<void(ConversationSync::Result)>;

    // Restores the phone-control permission and the session from `keychain`; with a session, its
    // check starts once the event loop runs. The install runs on `jobs`. `network` defaults to a
    // session of the controller's own.
    AccountSyncController(KeyringStore keychain, JobPool &jobs, Options options = {},
                          AccountNetworkSession *network = nullptr, QObject *parent = nullptr);
    // Ends the start under way, the request poll, and the service this controller launched (a
    // service another process runs keeps running). Nothing is stored or sent.
    ~AccountSyncController() override;

    // ---- The parts ----
    AccountStatus *accountStatus() const { return m_status; }
    AccountServiceProcess *serviceProcess() const { return m_service; }
    OwnerSession *ownerSession() const { return m_owner; }
    ConversationSync *conversationSync() const { return m_sync; }
    PhoneTaskRelay *phoneTasks() const { return m_tasks; }

    // ---- Published state, held by the parts ----
    const std::optional<AccountSession> &session() const { return m_owner->session(); }
    bool isSignedIn() const { return m_owner->isSignedIn(); }
    const QList<DeviceSummary> &devices() const { return m_owner->devices(); }
    const std::optional<PairingCode> &pairingCode() const { return m_owner->pairingCode(); }
    bool isWorking() const { return m_status->isWorking(); }
    bool isSyncing() const { return m_sync->isSyncing(); }
    AccountServiceState serviceState() const { return m_service->state(); }
    bool isHubStarting() const { return serviceState() == AccountServiceState::starting; }
    bool isInstallingAccountHub() const
    {
        return serviceState() == AccountServiceState::installing;
    }
    bool isHubRunning() const { return m_service->isRunning(); }
    bool isHubManagedByApp() const { return m_service->isManagedByApp(); }
    const QString &syncStatus() const { return m_status->syncStatus(); }
    const QString &taskStatus() const { return m_tasks->taskStatus(); }
    const std::optional<DeviceTask> &latestPhoneTask() const { return m_tasks->latestPhoneTask(); }
    const QString &accountHubInstallStatus() const { return m_service->installStatus(); }
    const std::optional<QUuid> &revokingDeviceID() const { return m_owner->revokingDeviceID(); }
    const std::optional<QString> &errorMessage() const { return m_status->errorMessage(); }
    const QString &passwordDraft() const { return m_owner->passwordDraft(); }
    const std::optional<DeviceSummary> &pendingDeviceRevocation() const
    {
        return m_owner->pendingDeviceRevocation();
    }
    const std::optional<QUuid> &selectedPhoneID() const { return m_owner->selectedPhoneID(); }
    RemotePhoneAction remoteAction() const { return m_tasks->remoteAction(); }
    const QString &remoteTaskValue() const { return m_tasks->remoteTaskValue(); }
    const QString &remoteMode() const { return m_tasks->remoteMode(); }
    const std::optional<DeviceTask> &pendingComputerTask() const
    {
        return m_tasks->pendingComputerTask();
    }
    const QString &computerTaskStatus() const { return m_tasks->computerTaskStatus(); }
    RemoteControlPermission remoteComputerPermission() const
    {
        return m_tasks->remoteComputerPermission();
    }

    void setErrorMessage(const std::optional<QString> &value) { m_status->setErrorMessage(value); }
    void setPasswordDraft(const QString &value) { m_owner->setPasswordDraft(value); }
    void setPendingDeviceRevocation(const std::optional<DeviceSummary> &value)
    {
        m_owner->setPendingDeviceRevocation(value);
    }
    void setSelectedPhoneID(const std::optional<QUuid> &value)
    {
        m_owner->setSelectedPhoneID(value);
    }
    void setRemoteAction(RemotePhoneAction value) { m_tasks->setRemoteAction(value); }
    void setRemoteTaskValue(const QString &value) { m_tasks->setRemoteTaskValue(value); }
    void setRemoteMode(const QString &value) { m_tasks->setRemoteMode(value); }
    void setPendingComputerTask(const std::optional<DeviceTask> &value)
    {
        m_tasks->setPendingComputerTask(value);
    }
    void setRemoteComputerPermission(RemoteControlPermission value)
    {
        m_tasks->setRemoteComputerPermission(value);
    }

    // ---- Derived ----
    QList<DeviceSummary> iPhones() const { return m_owner->iPhones(); }
    // The address a phone on the local network types (read afresh): one the hub listens on,
    // preferably on the interface of the default route.
    QString lanHubURL() const;
    bool isAccountHubInstalled() const { return m_service->isInstalled(); }
    // Signed in to a plain-http hub on this computer: the app runs that hub itself.
    bool shouldManageLocalHub() const;

    // ---- Owner sign-in, pairing and devices ----
    void registerAccount(SignInDone done = {});
    void login(SignInDone done = {});
    void createPairingCode(Done done = {});
    void signOut(Done done = {});
    void refreshDevices(Done done = {});
    void revokeDevice(const DeviceSummary &device, Done done = {});

    // ---- The local hub process ----
    void startAccountHub() { m_service->start(); }
    void stopAccountHub() { m_service->stop(); }
    void refreshAccountHubStatus() { m_service->refresh(); }
    void installAccountHub() { m_service->install(); }
    // For quitting: a service this controller launched keeps running after it is released, and
    // the next start adopts it.
    void leaveHubRunning() { m_service->leaveRunning(); }

    // ---- Conversation synchronisation ----
    void synchronize(QList<ConversationThread> snapshot, SyncDone done);
    void deleteConversation(const QUuid &conversationID, Done done = {});

    // ---- Tasks for the phone, requests from the phone ----
    void queuePhoneTask(const std::optional<QUuid> &selectedConversationID, Done done = {});
    void startComputerTaskPolling() { m_tasks->startComputerTaskPolling(); }
    void pollComputerTasks(Done done = {});
    void approvePendingComputerTask() { m_tasks->approvePendingComputerTask(); }
    void rejectPendingComputerTask() { m_tasks->rejectPendingComputerTask(); }

    // ---- Pure parts ----
    static QString taskStatusDescription(const DeviceTask &task)
    {
        return PhoneTaskRelay::taskStatusDescription(task);
    }
    static tl::expected<QMap<QString, QString>, AccountSyncError> taskPayload(
            RemotePhoneAction action, const QString &input, const QString &mode,
            const std::optional<QUuid> &selectedConversationID)
    {
        return PhoneTaskRelay::taskPayload(action, input, mode, selectedConversationID);
    }
    static QString pendingDeletionAccount(const QUuid &accountID)
    {
        return ConversationSync::pendingDeletionAccount(accountID);
    }
    static HubLaunch hubLaunch(const QString &projectRoot, const QString &secret,
                               const QString &host, int port, QProcessEnvironment base)
    {
        return AccountServiceProcess::launch(projectRoot, secret, host, port, std::move(base));
    }
    // PRETTY_HOSTNAME of /etc/machine-info, else the host name; none when both are empty.
    static std::optional<QString> localComputerName();

    // ---- For tests ----
    qint64 computerTaskCursor() const { return m_tasks->computerTaskCursor(); }
    bool isPollingComputerTasks() const { return m_tasks->isPollingComputerTasks(); }
    // The pid of the hub this controller launched and still holds; 0 when none.
    qint64 hubProcessID() const { return m_service->processID(); }

signals:
    void sessionChanged();
    void devicesChanged();
    void pairingCodeChanged();
    void isWorkingChanged();
    void isSyncingChanged();
    // isHubStarting, isInstallingAccountHub and isHubRunning follow the service's state.
    void serviceStateChanged();
    void isHubManagedByAppChanged();
    void syncStatusChanged();
    void taskStatusChanged();
    void latestPhoneTaskChanged();
    void accountHubInstallStatusChanged();
    void revokingDeviceIDChanged();
    void errorMessageChanged();
    void passwordDraftChanged();
    void pendingDeviceRevocationChanged();
    void selectedPhoneIDChanged();
    void remoteActionChanged();
    void remoteTaskValueChanged();
    void remoteModeChanged();
    void pendingComputerTaskChanged();
    void computerTaskStatusChanged();
    void remoteComputerPermissionChanged();

private:
    void connectParts();

    AccountNetworkSession *m_network = nullptr;
    std::unique_ptr<HubConnection> m_hub;
    AccountStatus *m_status = nullptr;
    OwnerSession *m_owner = nullptr;
    AccountServiceProcess *m_service = nullptr;
    ConversationSync *m_sync = nullptr;
    PhoneTaskRelay *m_tasks = nullptr;
};

} // namespace nimbra
