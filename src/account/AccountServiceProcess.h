#pragma once

#include "account/AccountStatus.h"
#include "account/HubConnection.h"
#include "runtime/LocalRuntimeInstaller.h"
#include "runtime/RuntimeLocator.h"

#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace nimbra {

class AccountServiceDepartures;
class JobPool;
class OwnerSession;
class Subprocess;

// Where this computer's account service stands, as this controller knows it. `running`: a service
// that passed the trust probe answers on the hub's port, this controller's child or another
// program's (isManagedByApp tells which).
enum class AccountServiceState {
    stopped,
    installing, // its runtime is being installed (also over a service that runs: see isRunning)
    starting, // a start is under way: waiting for a departing service, probing, launching, waiting
    running,
};

// The account service process: installs its runtime (on the application's job pool), starts it
// as a child in a session of its own, proves that whatever answers on the hub's port is this
// computer's own service before anything relies on it, adopts a trusted service another process
// runs, notices the end of its own child, and stops only the child it launched. Main thread only.
//
// A child it stops goes to the departures record, which waits (bounded) for its end; a start
// first waits for every service departing there, so that a window closed and opened at once never
// takes the dying service for a running one. When this part goes, its child is stopped the same
// way (unless left running for quitting); a service another process runs is never stopped.
class AccountServiceProcess : public QObject {
    Q_OBJECT
    Q_PROPERTY(AccountServiceState state READ state NOTIFY stateChanged)
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY stateChanged)
    Q_PROPERTY(bool isManagedByApp READ isManagedByApp NOTIFY isManagedByAppChanged)
    Q_PROPERTY(QString installStatus READ installStatus NOTIFY installStatusChanged)

public:
    static constexpr auto instanceSecretEnvironment = "NIMBRA_INSTANCE_SECRET";
    static constexpr int waitAttempts = 40;
    static constexpr int waitIntervalMs = 100;

    using Installer = std::function<tl::expected<QString, InstallFailure>(
            const LocalRuntimeInstaller::ProgressHandler &)>;

    struct Options {
        // The hub this computer runs: its port is the one the child listens on.
        QUrl hubURL;
        // The child's --host.
        QString listenHost;
        // The service's project folder; none when it is not installed.
        std::function<std::optional<QString>()> projectRoot;
        // Installs the project (blocking; run on the job pool).
        Installer install;
    };

    AccountServiceProcess(HubConnection &hub, AccountStatus &status, const OwnerSession &owner,
                          JobPool &jobs, std::shared_ptr<AccountServiceDepartures> departures,
                          Options options, QObject *parent = nullptr);
    // Stops the start under way and the child this part launched (see above).
    ~AccountServiceProcess() override;

    AccountServiceState state() const { return m_state; }
    // A trusted service answers: `running`, or `installing` over a service that was running.
    bool isRunning() const;
    bool isManagedByApp() const { return m_process != nullptr; }
    const QString &installStatus() const { return m_installStatus; }
    bool isInstalled() const;
    // The pid of the child this part launched and still holds; 0 when none.
    qint64 processID() const;
    quint16 port() const;
    const QString &listenHost() const { return m_options.listenHost; }

    void start();
    // Ends a start under way, and this part's own child; a service another process runs is left
    // alone (and said so).
    void stop();
    // Checks the port again and updates the state; nothing while starting or installing.
    void refresh();
    void install();
    // For quitting: the child keeps running after this part is released; the next start adopts it.
    void leaveRunning();

    // How the child is started: `<root>/.venv/bin/python -m nimbra.account_sync --host <host>
    // --port <port> --project-root <root>`, in <root>, output discarded, with `base` whose
    // PYTHONPATH is replaced by <root>/src and the secret added.
    struct Launch {
        QString program;
        QStringList arguments;
        QString workingDirectory;
        QProcessEnvironment environment;
    };
    static Launch launch(const QString &projectRoot, const QString &secret, const QString &host,
                         int port, QProcessEnvironment base);

signals:
    void stateChanged();
    void isManagedByAppChanged();
    void installStatusChanged();
    // A trusted service was found answering (also when it was known to run already).
    void serviceAnswered();

private:
    using Attempt = std::shared_ptr<HubCallGroup>;

    void setState(AccountServiceState value);
    void setInstallStatus(const QString &value);
    // Holds (or lets go of) the child this part launched.
    void setProcess(std::shared_ptr<Subprocess> process);
    void watch(const std::shared_ptr<Subprocess> &process);
    // What a check of the port found, outside a start and an install.
    void setFoundRunning(bool running);
    void stopOwnProcess();
    void showUntrustedHub();
    QString statusWithSession(const QString &signedIn) const;

    // A start from `stopped`, or straight from a finished install.
    void beginStart();
    void startAndVerify(const Attempt &attempt);
    void launchService(const Attempt &attempt, const QString &secret);
    QFuture<bool> waitForService(const Attempt &attempt, std::shared_ptr<Subprocess> process,
                                 const QString &secret, int attemptNumber);
    void settleAfterFailedStart(const Attempt &attempt, const QString &secret,
                                const QString &failure);
    // The end of a start: the state it reached, unless a newer start or a stop replaced it.
    void finishStart(const Attempt &attempt, AccountServiceState outcome);
    void processEnded(const std::weak_ptr<Subprocess> &ended);

    HubConnection &m_hub;
    AccountStatus &m_status;
    const OwnerSession &m_owner;
    JobPool &m_jobs;
    std::shared_ptr<AccountServiceDepartures> m_departures;
    Options m_options;

    AccountServiceState m_state = AccountServiceState::stopped;
    // While installing: a trusted service was running when the install began, and has not been
    // seen to end since.
    bool m_runsDuringInstall = false;
    QString m_installStatus;
    std::shared_ptr<Subprocess> m_process;
    Attempt m_attempt;
};

} // namespace nimbra
