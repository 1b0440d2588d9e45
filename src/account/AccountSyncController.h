#pragma once

#include "account/AccountHubClient.h"
#include "account/AccountNetworkSession.h"
#include "account/AccountRecords.h"
#include "account/AccountSyncError.h"
#include "account/ConversationMerge.h"
#include "account/HubAddresses.h"
#include "account/HubSocketOwner.h"
#include "platform/Notify.h"
#include "runtime/LocalRuntimeInstaller.h"
#include "storage/KeyringStore.h"
#include "storage/WorkspaceTypes.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QProcessEnvironment>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace nimbra {

class Subprocess;

// What the controller uses of the rest of the program. The defaults (and any function left empty)
// are the real ones; tests give a hub of their own on a free port.
struct AccountSyncOptions {
    // The hub this computer runs: probes and sign-in go here, and its port is the one the
    // launched hub listens on and whose socket owner is checked.
    QUrl hubURL = HubAddresses::defaultHubURL();
    // The launched hub's --host: all interfaces, so that phones on the network reach it.
    QString hubListenHost = QStringLiteral("0.0.0.0");
    // Who holds the listening socket of a port (the secret and the password go only to a
    // service of this user).
    std::function<SocketOwnership(quint16 port)> socketOwnership
            = &HubSocketOwner::listeningSocketOwnership;
    int computerTaskPollIntervalMs = 2000;
    // The hub's project folder (RuntimeLocator), and its installer (run on a worker thread).
    std::function<std::optional<QString>()> accountHubProjectRoot;
    std::function<tl::expected<QString, InstallFailure>(
            const LocalRuntimeInstaller::ProgressHandler &)>
            installAccountHub;
    // Opens an installed application by the name a phone sent; the answer is the sentence
    // shown, beginning with "已在电脑上打开" exactly when it was opened.
    std::function<QString(const QString &name)> openApplication;
    // The computer's user-visible name, none when it has none ("Mac" is sent then).
    std::function<std::optional<QString>()> computerName;
};

// The account controller: runs this computer's account hub, signs the owner in against it, pairs
// phones, lists and revokes devices, synchronises conversations, sends tasks to a paired phone
// and carries out a phone's request to open an application. Lives on the main thread; every
// operation reports through the published properties, and its callback (when it takes one) runs
// later on the main thread, never from inside the call, and not at all once the controller is
// gone.
//
// The instance secret and the owner's password go only to a service on the hub's port whose
// listening socket belongs to this user. A hub this controller launched is terminated when the
// controller goes; one another process runs is never stopped. Nothing here logs a password, token,
// secret, header or body.
class AccountSyncController : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::optional<AccountSession> session READ session NOTIFY sessionChanged)
    Q_PROPERTY(bool isSignedIn READ isSignedIn NOTIFY sessionChanged)
    Q_PROPERTY(QList<DeviceSummary> devices READ devices NOTIFY devicesChanged)
    Q_PROPERTY(std::optional<PairingCode> pairingCode READ pairingCode NOTIFY pairingCodeChanged)
    Q_PROPERTY(bool isWorking READ isWorking NOTIFY isWorkingChanged)
    Q_PROPERTY(bool isSyncing READ isSyncing NOTIFY isSyncingChanged)
    Q_PROPERTY(bool isHubStarting READ isHubStarting NOTIFY isHubStartingChanged)
    Q_PROPERTY(bool isInstallingAccountHub READ isInstallingAccountHub NOTIFY
                       isInstallingAccountHubChanged)
    Q_PROPERTY(bool isHubRunning READ isHubRunning NOTIFY isHubRunningChanged)
    Q_PROPERTY(bool isHubManagedByApp READ isHubManagedByApp NOTIFY isHubManagedByAppChanged)
    Q_PROPERTY(QString syncStatus READ syncStatus NOTIFY syncStatusChanged)
    Q_PROPERTY(QString taskStatus READ taskStatus NOTIFY taskStatusChanged)
    Q_PROPERTY(std::optional<DeviceTask> latestPhoneTask READ latestPhoneTask NOTIFY
                       latestPhoneTaskChanged)
    Q_PROPERTY(QString accountHubInstallStatus READ accountHubInstallStatus NOTIFY
                       accountHubInstallStatusChanged)
    Q_PROPERTY(std::optional<QUuid> revokingDeviceID READ revokingDeviceID NOTIFY
                       revokingDeviceIDChanged)
    Q_PROPERTY(std::optional<QString> errorMessage READ errorMessage WRITE setErrorMessage NOTIFY
                       errorMessageChanged)
    Q_PROPERTY(QString passwordDraft READ passwordDraft WRITE setPasswordDraft NOTIFY
                       passwordDraftChanged)
    Q_PROPERTY(std::optional<DeviceSummary> pendingDeviceRevocation READ pendingDeviceRevocation
                       WRITE setPendingDeviceRevocation NOTIFY pendingDeviceRevocationChanged)
    Q_PROPERTY(std::optional<QUuid> selectedPhoneID READ selectedPhoneID WRITE setSelectedPhoneID
                       NOTIFY selectedPhoneIDChanged)
    Q_PROPERTY(RemotePhoneAction remoteAction READ remoteAction WRITE setRemoteAction NOTIFY
                       remoteActionChanged)
    Q_PROPERTY(QString remoteTaskValue READ remoteTaskValue WRITE setRemoteTaskValue NOTIFY
                       remoteTaskValueChanged)
    Q_PROPERTY(QString remoteMode READ remoteMode WRITE setRemoteMode NOTIFY remoteModeChanged)
    Q_PROPERTY(std::optional<DeviceTask> pendingComputerTask READ pendingComputerTask WRITE
                       setPendingComputerTask NOTIFY pendingComputerTaskChanged)
    Q_PROPERTY(QString computerTaskStatus READ computerTaskStatus NOTIFY computerTaskStatusChanged)
    Q_PROPERTY(RemoteControlPermission remoteComputerPermission READ remoteComputerPermission WRITE
                       setRemoteComputerPermission NOTIFY remoteComputerPermissionChanged)

public:
    // Secure-store accounts (service "local.nimbra.account" unless the store says otherwise).
    static constexpr auto sessionAccount = "nimbra-mac-account-session-v1";
    static constexpr auto pendingDeletionPrefix = "nimbra-mac-pending-deletions-v1-";
    static constexpr auto hubInstanceSecretAccount = "nimbra-mac-hub-instance-secret-v1";
    static constexpr auto remoteComputerPermissionAccount = "nimbra-remote-computer-permission-v1";
    static constexpr auto hubInstanceSecretHeader = AccountHubClient::hubInstanceSecretHeader;
    static constexpr auto hubInstanceSecretEnvironment = "NIMBRA_INSTANCE_SECRET";
    static constexpr auto ownerUsername = SignInBody::ownerUsername;

    static constexpr qsizetype maximumUploadedConversations = 50;
    static constexpr qsizetype fullConversationPage = 200;
    static constexpr int maximumConversationPages = 100;
    static constexpr int hubWaitAttempts = 40;
    static constexpr int hubWaitIntervalMs = 100;

    using Options = AccountSyncOptions;

    using Done = std::function<void()>;
    using SignInDone = std::function<void(bool signedIn)>;
    using SyncDone = std::function<void(tl::expected<QList<ConversationThread>, AccountSyncError>)>;

    // Restores the phone-control permission and the session from `keychain`; with a session, its
    // check starts once the event loop runs. `urlSession` defaults to one of the controller's own.
    explicit AccountSyncController(KeyringStore keychain = KeyringStore::shared(),
                                   AccountNetworkSession *urlSession = nullptr,
                                   Options options = {}, QObject *parent = nullptr);
    // Cancels the hub start and the request poll and terminates the hub this controller launched;
    // a hub another process runs keeps running. Nothing is stored or sent.
    ~AccountSyncController() override;
    // For quitting: a service this controller launched keeps running after it is released, and
    // the next start adopts it.
    void leaveHubRunning();

    // ---- Published state ----
    const std::optional<AccountSession> &session() const { return m_session; }
    bool isSignedIn() const { return m_session.has_value(); }
    const QList<DeviceSummary> &devices() const { return m_devices; }
    const std::optional<PairingCode> &pairingCode() const { return m_pairingCode; }
    bool isWorking() const { return m_isWorking; }
    bool isSyncing() const { return m_isSyncing; }
    bool isHubStarting() const { return m_isHubStarting; }
    bool isInstallingAccountHub() const { return m_isInstallingAccountHub; }
    bool isHubRunning() const { return m_isHubRunning; }
    bool isHubManagedByApp() const { return m_isHubManagedByApp; }
    const QString &syncStatus() const { return m_syncStatus; }
    const QString &taskStatus() const { return m_taskStatus; }
    const std::optional<DeviceTask> &latestPhoneTask() const { return m_latestPhoneTask; }
    const QString &accountHubInstallStatus() const { return m_accountHubInstallStatus; }
    const std::optional<QUuid> &revokingDeviceID() const { return m_revokingDeviceID; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    const QString &passwordDraft() const { return m_passwordDraft; }
    const std::optional<DeviceSummary> &pendingDeviceRevocation() const
    {
        return m_pendingDeviceRevocation;
    }
    const std::optional<QUuid> &selectedPhoneID() const { return m_selectedPhoneID; }
    RemotePhoneAction remoteAction() const { return m_remoteAction; }
    const QString &remoteTaskValue() const { return m_remoteTaskValue; }
    const QString &remoteMode() const { return m_remoteMode; }
    const std::optional<DeviceTask> &pendingComputerTask() const { return m_pendingComputerTask; }
    const QString &computerTaskStatus() const { return m_computerTaskStatus; }
    RemoteControlPermission remoteComputerPermission() const { return m_remoteComputerPermission; }

    void setErrorMessage(const std::optional<QString> &value);
    void setPasswordDraft(const QString &value);
    void setPendingDeviceRevocation(const std::optional<DeviceSummary> &value);
    void setSelectedPhoneID(const std::optional<QUuid> &value);
    void setRemoteAction(RemotePhoneAction value);
    void setRemoteTaskValue(const QString &value);
    void setRemoteMode(const QString &value);
    void setPendingComputerTask(const std::optional<DeviceTask> &value);
    // Every assignment, also of the value already set, stores it and, unless it is
    // askEveryTime, polls the phone requests once.
    void setRemoteComputerPermission(RemoteControlPermission value);

    // ---- Derived ----
    // The devices that are iPhones and list "agent": the possible targets of tasks.
    QList<DeviceSummary> iPhones() const;
    // The address a phone on the local network types (read afresh): one the hub listens on,
    // preferably on the interface of the default route.
    QString lanHubURL() const;
    bool isAccountHubInstalled() const;
    // Signed in to a plain-http hub on this computer: the app runs that hub itself.
    bool shouldManageLocalHub() const;

    // ---- Owner sign-in, pairing and devices ----
    // Register the owner (a 409 signs in instead) or sign in, with `passwordDraft`; then a
    // pairing code is requested. `done` gets whether the owner is signed in.
    void registerAccount(SignInDone done = {});
    void login(SignInDone done = {});
    void createPairingCode(Done done = {});
    void signOut(Done done = {});
    void refreshDevices(Done done = {});
    void revokeDevice(const DeviceSummary &device, Done done = {});

    // ---- The local hub process ----
    void startAccountHub();
    void stopAccountHub();
    void refreshAccountHubStatus();
    void installAccountHub();

    // ---- Conversation synchronisation ----
    // Re-sends pending deletions, uploads the first 50 conversations, downloads all and merges.
    // Signed out, or the session replaced while the run was in flight: the snapshot unchanged.
    void synchronize(QList<ConversationThread> snapshot, SyncDone done);
    // Records the deletion in the secure store first, so it is re-sent until the hub confirms it.
    void deleteConversation(const QUuid &conversationID, Done done = {});

    // ---- Tasks for the phone, requests from the phone ----
    void queuePhoneTask(const std::optional<QUuid> &selectedConversationID, Done done = {});
    // One loop per session, polling every 2 seconds; sign-out stops it.
    void startComputerTaskPolling();
    // One fetch of requests addressed to this computer and their handling.
    void pollComputerTasks(Done done = {});
    void approvePendingComputerTask();
    void rejectPendingComputerTask();

    // ---- Pure parts ----
    static QString taskStatusDescription(const DeviceTask &task);
    // The payload of a task for the phone; `input` is the text field as typed.
    static tl::expected<QMap<QString, QString>, AccountSyncError> taskPayload(
            RemotePhoneAction action, const QString &input, const QString &mode,
            const std::optional<QUuid> &selectedConversationID);
    // The merged list: remote records merged into the local table, tombstones and pending
    // deletions dropped, sorted by updatedAt (stable: equal times keep table order, local list
    // order first), the latest 50, oldest first (ConversationMerge without limits).
    static QList<ConversationThread> merge(const QList<ConversationThread> &local,
                                           const QList<SyncConversation> &remote,
                                           const QSet<QUuid> &excluding);
    static ConversationThread mergeConversation(const ConversationThread &local,
                                                const ConversationThread &remote);
    // The secure-store account of an account's pending deletions (its id in lower case).
    static QString pendingDeletionAccount(const QUuid &accountID);
    // How the hub process is started: `<root>/.venv/bin/python -m nimbra.account_sync --host
    // <host> --port <port> --project-root <root>`, in <root>, output discarded, with `base` whose
    // PYTHONPATH is replaced by <root>/src and the secret added.
    struct HubLaunch {
        QString program;
        QStringList arguments;
        QString workingDirectory;
        QProcessEnvironment environment;
    };
    static HubLaunch hubLaunch(const QString &projectRoot, const QString &secret,
                               const QString &host, int port, QProcessEnvironment base);
    // PRETTY_HOSTNAME of /etc/machine-info, else the host name; none when both are empty.
    static std::optional<QString> localComputerName();

    // ---- For tests ----
    qint64 computerTaskCursor() const { return m_computerTaskCursor; }
    bool isPollingComputerTasks() const { return m_computerTaskPollingTask != nullptr; }
    // The pid of the hub this controller launched and still holds; 0 when none.
    qint64 hubProcessID() const;

signals:
    void sessionChanged();
    void devicesChanged();
    void pairingCodeChanged();
    void isWorkingChanged();
    void isSyncingChanged();
    void isHubStartingChanged();
    void isInstallingAccountHubChanged();
    void isHubRunningChanged();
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
    // A cancellable start of the hub; cancelling also aborts its probe requests.
    struct HubStartTask {
        bool cancelled = false;
        QSet<HubCallId> calls;
    };
    struct PollLoop {
        bool cancelled = false;
    };
    using BoolDone = std::function<void(bool)>;
    using TaskStart = std::shared_ptr<HubStartTask>;

    template<typename T, typename Signal>
    void assign(T &field, const T &value, Signal signal)
    {
        assignAndNotify(this, field, value, signal);
    }
    void setSession(const std::optional<AccountSession> &value);
    void setDevices(const QList<DeviceSummary> &value);
    void setPairingCode(const std::optional<PairingCode> &value);
    void setIsWorking(bool value);
    void setIsSyncing(bool value);
    void setIsHubStarting(bool value);
    void setIsInstallingAccountHub(bool value);
    void setIsHubRunning(bool value);
    void setIsHubManagedByApp(bool value);
    void setSyncStatus(const QString &value);
    void setTaskStatus(const QString &value);
    void setLatestPhoneTask(const std::optional<DeviceTask> &value);
    void setAccountHubInstallStatus(const QString &value);
    void setRevokingDeviceID(const std::optional<QUuid> &value);
    void setComputerTaskStatus(const QString &value);

    // ---- State (AccountSyncController.cpp) ----
    tl::expected<QString, AccountSyncError> hubInstanceSecret();
    // The secret for a request to the hub on `port`, given only while this user's service
    // listens there; every loopback request carries it, so nothing with a token or a password
    // goes to a port that another user holds or that nobody holds yet.
    tl::expected<QString, AccountSyncError> secretForHubOnPort(quint16 port);
    AccountHubClient client(const QUrl &baseURL);
    bool requireCapability(const QString &capability, const AccountSession &session);
    // The 401 rule, for a request sent with `token`: drops the session only while it is still the
    // one the request was made with.
    bool handleAuthenticatedError(const AccountSyncError &error, const QString &token);
    void invalidateSession(const QString &message);
    // What signing out and a dropped session both forget: the stored session and all it showed.
    void forgetSession();
    bool hasSessionToken(const QString &token) const;
    // The status text that depends on whether someone is signed in.
    QString statusWithSession(const QString &signedIn) const;
    // Runs `block` from the event loop, unless the controller is gone by then.
    void later(std::function<void()> block);

    // ---- Sign-in, pairing and devices (AccountSyncControllerAccount.cpp) ----
    void authenticate(const QString &path, const QString &successStatus,
                      const std::optional<QString> &fallbackPath, SignInDone done);
    void validateRestoredSession();
    void repickSelectedPhone();

    // ---- Hub process (AccountSyncControllerHub.cpp) ----
    quint16 hubPort() const;
    void startAndVerifyAccountHub(TaskStart task);
    void finishHubStart(const TaskStart &task);
    void launchAccountHub(TaskStart task, const QString &secret);
    void settleAfterFailedStart(TaskStart task, const QString &secret, const QString &failure);
    void waitForAccountHub(TaskStart task, std::shared_ptr<Subprocess> process,
                           const QString &secret, int attempt, BoolDone done);
    void watchHubProcess(const std::shared_ptr<Subprocess> &process);
    void hubProcessEnded(const std::weak_ptr<Subprocess> &ended);
    void terminateHubProcess();
    void sendProbeRequest(const HubRequest &request, const TaskStart &task,
                          AccountNetworkSession::Completion done);
    void unauthenticatedHealthStatus(const QUrl &baseURL, const TaskStart &task,
                                     std::function<void(std::optional<int>)> done);
    void probeAccountHub(const QUrl &baseURL, const QString &secret, const TaskStart &task,
                         BoolDone done);
    void probeAccountHub(const QUrl &baseURL, BoolDone done);
    void accountHubEndpointResponds(const QUrl &baseURL, const TaskStart &task, BoolDone done);
    void showUntrustedHub();
    void cancelHubStart(const TaskStart &task);

    // ---- Synchronisation (AccountSyncControllerSync.cpp) ----
    void performSynchronization(QList<ConversationThread> local, AccountSession session,
                                SyncDone done);
    void uploadConversations(std::shared_ptr<QList<ConversationThread>> local,
                             AccountSession session, qsizetype index,
                             std::function<void(std::optional<AccountSyncError>)> done);
    // Downloads every page into `merge`, which keeps what a run holds within its limits.
    using Failed = std::function<void(std::optional<AccountSyncError>)>;
    void loadAllConversations(AccountSession session, std::shared_ptr<ConversationMerge> merge,
                              Failed done);
    void loadConversationPage(AccountSession session, qint64 cursor, int page,
                              std::shared_ptr<ConversationMerge> merge, Failed done);
    void flushPendingDeletions(AccountSession session, Done done);
    void flushPendingDeletion(AccountSession session, QList<QUuid> ids, qsizetype index, Done done);
    QSet<QUuid> pendingDeletionIDs(const QUuid &accountID);
    void savePendingDeletionIDs(const QSet<QUuid> &ids, const QUuid &accountID);
    // Read-modify-write with no wait in between, so interleaved deletions never lose an id.
    void addPendingDeletion(const QUuid &accountID, const QUuid &conversationID);
    void removePendingDeletion(const QUuid &accountID, const QUuid &conversationID);

    // ---- Phone tasks (AccountSyncControllerTasks.cpp) ----
    void runComputerTaskLoop(std::shared_ptr<PollLoop> loop);
    void handleComputerTasks(AccountSession session, QList<DeviceTask> tasks, qsizetype index,
                             qint64 pageCursor, Done done);
    void rejectComputerTask(const DeviceTask &task, Done done);
    void executeComputerTask(const DeviceTask &task, Done done);
    void updateComputerTask(const DeviceTask &task, const QString &status,
                            std::function<void(tl::expected<DeviceTask, AccountSyncError>)> done);
    void releaseComputerTask(const QUuid &taskID);

    // ---- Members ----
    KeyringStore m_keychain;
    QPointer<AccountNetworkSession> m_urlSession;
    Options m_options;

    std::optional<AccountSession> m_session;
    QList<DeviceSummary> m_devices;
    std::optional<PairingCode> m_pairingCode;
    bool m_isWorking = false;
    bool m_isSyncing = false;
    bool m_isHubStarting = false;
    bool m_isInstallingAccountHub = false;
    bool m_isHubRunning = false;
    bool m_isHubManagedByApp = false;
    QString m_syncStatus = QStringLiteral("仅保存在这台电脑");
    QString m_taskStatus;
    std::optional<DeviceTask> m_latestPhoneTask;
    QString m_accountHubInstallStatus;
    std::optional<QUuid> m_revokingDeviceID;
    std::optional<QString> m_errorMessage;
    QString m_passwordDraft;
    std::optional<DeviceSummary> m_pendingDeviceRevocation;
    std::optional<QUuid> m_selectedPhoneID;
    RemotePhoneAction m_remoteAction = RemotePhoneAction::new_chat;
    QString m_remoteTaskValue;
    QString m_remoteMode = QStringLiteral("assistant");
    std::optional<DeviceTask> m_pendingComputerTask;
    QString m_computerTaskStatus;
    RemoteControlPermission m_remoteComputerPermission = RemoteControlPermission::askEveryTime;

    // A restored session stays unconfirmed until the hub has answered its check; the window
    // starts the hub only after the controller is made, so the first check often finds nothing
    // listening and is made again once the hub runs.
    bool m_sessionConfirmed = false;
    bool m_isValidatingSession = false;
    bool m_hubCameUpDuringValidation = false;

    std::shared_ptr<Subprocess> m_hubProcess;
    TaskStart m_hubStartupTask;
    std::shared_ptr<PollLoop> m_computerTaskPollingTask;
    qint64 m_computerTaskCursor = 0;
    qint64 m_syncOperationCount = 0;
    // One poll at a time; tasks being handled, and tasks whose application was opened, are
    // never taken up again.
    bool m_isPollingComputerTasks = false;
    QSet<QUuid> m_computerTasksInHand;
    QSet<QUuid> m_openedComputerTasks;
};

} // namespace nimbra
