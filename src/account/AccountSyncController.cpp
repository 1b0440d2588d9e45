/*
 * Builds the five parts of the account controller around one hub connection, wires their signals
 * together and passes the controller's operations on to them. State lives in the parts: a call
 * goes down to the part that does the work, and its changes come back up as signals that are
 * re-emitted here. Construction order matters, because later parts take references to earlier
 * ones, and the destructor undoes it in reverse. Only three pieces of logic are worked out here:
 * the address to show a phone, whether the hub is a local one, and the computer's name.
 */
#include "account/AccountSyncController.h"

#include "account/AccountServiceDepartures.h"
#include "account/Futures.h"

#include <QFile>
#include <QSysInfo>

namespace nimbra {

// A network session passed in is used as it is and not reparented, so the caller keeps ownership
// and must keep it alive while the parts use it. One created here is a child of the controller.
AccountSyncController::AccountSyncController(KeyringStore keychain, JobPool &jobs, Options options,
                                             AccountNetworkSession *network, QObject *parent)
    : QObject(parent), m_network(network ? network : new AccountNetworkSession(this))
{
    // Filled in before the options are handed on, so that OwnerSession receives a callable
    // function. That function may still answer with no name.
    if (!options.computerName)
        options.computerName = &AccountSyncController::localComputerName;
    // A record made here is known to this controller alone. Windows that should wait for each
    // other's stopped services must be given the same one.
    if (!options.departures)
        options.departures = std::make_shared<AccountServiceDepartures>();

    // Comes first because the constructor of each part but the status takes a reference to it.
    m_hub = std::make_unique<HubConnection>(std::move(keychain), *m_network,
                                            std::move(options.socketOwnership));
    m_status = new AccountStatus(this);
    // The lambda captures the controller and not the service, because m_service is still null at
    // this point: the service needs the owner for its own constructor. The owner must therefore
    // not call isServiceRunning until the next statement has completed.
    m_owner = new OwnerSession(*m_hub, *m_status,
                               {.hubURL = options.hubURL,
                                .computerName = options.computerName,
                                .isServiceRunning = [this] { return m_service->isRunning(); }},
                               this);
    m_service = new AccountServiceProcess(*m_hub, *m_status, *m_owner, jobs, options.departures,
                                          {.hubURL = options.hubURL,
                                           .listenHost = options.hubListenHost,
                                           .projectRoot = options.accountHubProjectRoot,
                                           .install = options.installAccountHub},
                                          this);
    m_sync = new ConversationSync(*m_hub, *m_status, *m_owner, this);
    m_tasks = new PhoneTaskRelay(*m_hub, *m_status, *m_owner,
                                 {.pollIntervalMs = options.computerTaskPollIntervalMs,
                                  .openApplication = options.openApplication},
                                 this);
    // Runs last, when all the pointers it connects are set. A signal that a part emits from its
    // own constructor is not passed on, so readers must fetch the initial state through the
    // getters.
    connectParts();
}

// Deletes the parts in reverse order of creation. Leaving them to QObject's child cleanup would be
// too late: that runs after the members are destroyed, so the parts would outlive the hub they
// hold a reference to. Deleting a child also removes it from its parent, so nothing is deleted
// twice. A network session owned by the controller goes last, after the hub.
AccountSyncController::~AccountSyncController()
{
    // The parts before the connection they share.
    delete m_tasks;
    delete m_sync;
    delete m_service;
    delete m_owner;
    delete m_status;
}

void AccountSyncController::connectParts()
{
    // How the parts meet.
    connect(m_owner, &OwnerSession::invalidating, m_sync, &ConversationSync::sessionInvalidated);
    connect(m_owner, &OwnerSession::signedOut, m_tasks, &PhoneTaskRelay::signedOut);
    connect(m_owner, &OwnerSession::forgotten, m_tasks, &PhoneTaskRelay::sessionForgotten);
    // Polling starts from the owner's signal, so OwnerSession needs no knowledge of the relay,
    // which is built after it.
    connect(m_owner, &OwnerSession::established, m_tasks,
            &PhoneTaskRelay::startComputerTaskPolling);
    connect(m_service, &AccountServiceProcess::serviceAnswered, m_owner,
            &OwnerSession::serviceRunning);

    // The façade's names for the parts' changes.
    connect(m_status, &AccountStatus::syncStatusChanged, this,
            &AccountSyncController::syncStatusChanged);
    connect(m_status, &AccountStatus::errorMessageChanged, this,
            &AccountSyncController::errorMessageChanged);
    connect(m_status, &AccountStatus::isWorkingChanged, this,
            &AccountSyncController::isWorkingChanged);
    // isSignedIn and shouldManageLocalHub have no signal of their own; both are read from the
    // session, so a view showing them should listen to this one.
    connect(m_owner, &OwnerSession::sessionChanged, this, &AccountSyncController::sessionChanged);
    connect(m_owner, &OwnerSession::devicesChanged, this, &AccountSyncController::devicesChanged);
    connect(m_owner, &OwnerSession::pairingCodeChanged, this,
            &AccountSyncController::pairingCodeChanged);
    connect(m_owner, &OwnerSession::passwordDraftChanged, this,
            &AccountSyncController::passwordDraftChanged);
    connect(m_owner, &OwnerSession::pendingDeviceRevocationChanged, this,
            &AccountSyncController::pendingDeviceRevocationChanged);
    connect(m_owner, &OwnerSession::selectedPhoneIDChanged, this,
            &AccountSyncController::selectedPhoneIDChanged);
    connect(m_owner, &OwnerSession::revokingDeviceIDChanged, this,
            &AccountSyncController::revokingDeviceIDChanged);
    connect(m_service, &AccountServiceProcess::stateChanged, this,
            &AccountSyncController::serviceStateChanged);
    connect(m_service, &AccountServiceProcess::isManagedByAppChanged, this,
            &AccountSyncController::isHubManagedByAppChanged);
    connect(m_service, &AccountServiceProcess::installStatusChanged, this,
            &AccountSyncController::accountHubInstallStatusChanged);
    connect(m_sync, &ConversationSync::isSyncingChanged, this,
            &AccountSyncController::isSyncingChanged);
    connect(m_tasks, &PhoneTaskRelay::taskStatusChanged, this,
            &AccountSyncController::taskStatusChanged);
    connect(m_tasks, &PhoneTaskRelay::latestPhoneTaskChanged, this,
            &AccountSyncController::latestPhoneTaskChanged);
    connect(m_tasks, &PhoneTaskRelay::remoteActionChanged, this,
            &AccountSyncController::remoteActionChanged);
    connect(m_tasks, &PhoneTaskRelay::remoteTaskValueChanged, this,
            &AccountSyncController::remoteTaskValueChanged);
    connect(m_tasks, &PhoneTaskRelay::remoteModeChanged, this,
            &AccountSyncController::remoteModeChanged);
    connect(m_tasks, &PhoneTaskRelay::pendingComputerTaskChanged, this,
            &AccountSyncController::pendingComputerTaskChanged);
    connect(m_tasks, &PhoneTaskRelay::computerTaskStatusChanged, this,
            &AccountSyncController::computerTaskStatusChanged);
    connect(m_tasks, &PhoneTaskRelay::remoteComputerPermissionChanged, this,
            &AccountSyncController::remoteComputerPermissionChanged);
}

// ---- Derived ----

QString AccountSyncController::lanHubURL() const
{
    const quint16 port = m_service->port();
    // What listens on the port now; with nothing there, what the launched hub will listen on.
    QList<HubListener> listeners = HubSocketOwner::listeners(port);
    if (listeners.isEmpty())
        listeners = {{.address = m_service->listenHost()}};
    // Addresses, default route and listeners are gathered anew on each call, so two calls may
    // differ although no signal was emitted.
    return HubAddresses::lanHubURL(HubAddresses::systemAddresses(),
                                   HubAddresses::defaultRouteInterfaces(), listeners, port);
}

bool AccountSyncController::shouldManageLocalHub() const
{
    const std::optional<AccountSession> &current = m_owner->session();
    if (!current)
        return false;
    const QUrl &base = current->baseURL;
    // An https address is refused even on this computer. The empty host is ruled out first, so the
    // loopback test is not asked about it.
    return base.scheme().toLower() == u"http" && !base.host().isEmpty()
            && HubAddresses::isLoopbackHost(base.host());
}

// Takes the first non-empty PRETTY_HOSTNAME, then falls back to the host name. A missing or
// unreadable file simply leads to the fallback.
std::optional<QString> AccountSyncController::localComputerName()
{
    QFile info(QStringLiteral("/etc/machine-info"));
    if (info.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : info.readAll().split('\n')) {
            if (!line.startsWith("PRETTY_HOSTNAME="))
                continue;
            // 16 is the length of "PRETTY_HOSTNAME=", so this keeps what follows the equals sign.
            QString name = QString::fromUtf8(line.mid(16)).trimmed();
            // Strips one matching pair of quotes. "Study PC" in quotes has 10 characters, and
            // mid(1, 8) leaves Study PC. The size check keeps a lone quote character from counting
            // as both ends of a pair.
            if (name.size() >= 2 && (name.front() == u'"' || name.front() == u'\'')
                && name.back() == name.front())
                name = name.mid(1, name.size() - 2);
            // An empty value, such as a bare pair of quotes, does not end the search; later lines
            // and then the host name still get their chance.
            if (!name.isEmpty())
                return name;
        }
    }
    const QString host = QSysInfo::machineHostName();
    if (!host.isEmpty())
        return host;
    return std::nullopt;
}

// ---- Operations with a callback ----

void AccountSyncController::registerAccount(SignInDone done)
{
    // The part returns a future and the controller is passed as the context for the callback, as
    // in the operations below. Work and error reporting stay in the part.
    futures::finally(m_owner->registerAccount(), this, std::move(done));
}

void AccountSyncController::login(SignInDone done)
{
    futures::finally(m_owner->login(), this, std::move(done));
}

void AccountSyncController::createPairingCode(Done done)
{
    futures::finally(m_owner->createPairingCode(), this, std::move(done));
}

void AccountSyncController::signOut(Done done)
{
    futures::finally(m_owner->signOut(), this, std::move(done));
}

void AccountSyncController::refreshDevices(Done done)
{
    futures::finally(m_owner->refreshDevices(), this, std::move(done));
}

void AccountSyncController::revokeDevice(const DeviceSummary &device, Done done)
{
    futures::finally(m_owner->revokeDevice(device), this, std::move(done));
}

void AccountSyncController::synchronize(QList<ConversationThread> snapshot, SyncDone done)
{
    // The snapshot is taken by value and moved on, so the caller's list can change while the
    // synchronisation runs.
    futures::finally(m_sync->synchronize(std::move(snapshot)), this, std::move(done));
}

void AccountSyncController::deleteConversation(const QUuid &conversationID, Done done)
{
    futures::finally(m_sync->deleteConversation(conversationID), this, std::move(done));
}

void AccountSyncController::queuePhoneTask(const std::optional<QUuid> &selectedConversationID,
                                           Done done)
{
    futures::finally(m_tasks->queuePhoneTask(selectedConversationID), this, std::move(done));
}

void AccountSyncController::pollComputerTasks(Done done)
{
    futures::finally(m_tasks->pollComputerTasks(), this, std::move(done));
}

} // namespace nimbra
