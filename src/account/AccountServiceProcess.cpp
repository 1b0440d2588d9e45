/*
 * Drives one account service through start, stop, refresh and install as chains of asynchronous
 * steps on the hub's port. A start waits for departing services, probes the port, launches a child
 * only if nothing answers there, and then polls until the child passes the same probe. Each start
 * has its own attempt object, carried through its callbacks, by which a late answer is recognised
 * as belonging to a start that was cancelled or replaced. The held child, the state and the
 * current attempt are the shared data, so callbacks check them again after each wait.
 */
#include "account/AccountServiceProcess.h"

#include "account/AccountServiceDepartures.h"
#include "account/HubAddresses.h"
#include "account/OwnerSession.h"
#include "account/ProcessEndWatch.h"
#include "platform/FileOps.h"
#include "platform/JobPool.h"
#include "platform/Notify.h"
#include "platform/Subprocess.h"

#include <chrono>
#include <utility>

namespace nimbra {

namespace {

const QString adoptedStatus = QStringLiteral("账户服务已在运行 · 手机可在同一局域网配对");
const QString startedStatus = QStringLiteral("账户服务已启动 · 手机可在同一局域网配对");

// Shared by the launch and by the check that precedes it, so both look at the same interpreter.
QString pythonOf(const QString &projectRoot)
{
    return projectRoot + QStringLiteral("/.venv/bin/python");
}

} // namespace

AccountServiceProcess::AccountServiceProcess(HubConnection &hub, AccountStatus &status,
                                             const OwnerSession &owner, JobPool &jobs,
                                             std::shared_ptr<AccountServiceDepartures> departures,
                                             Options options, QObject *parent)
    : QObject(parent),
      m_hub(hub),
      m_status(status),
      m_owner(owner),
      m_jobs(jobs),
      m_departures(std::move(departures)),
      m_options(std::move(options))
{ }

AccountServiceProcess::~AccountServiceProcess()
{
    // Cancelled before the child is handed over, so the start's pending calls belong to a
    // cancelled attempt by the time the child is asked to stop.
    if (m_attempt)
        m_hub.cancel(*m_attempt);
    if (m_process)
        m_departures->stop(m_process);
}

// The environment is taken by value, so the changes below go into a copy and the caller's own
// stays as it was.
AccountServiceProcess::Launch AccountServiceProcess::launch(const QString &projectRoot,
                                                            const QString &secret,
                                                            const QString &host, int port,
                                                            QProcessEnvironment base)
{
    // Replaced, not extended: the service imports only the project's own modules.
    base.insert(QStringLiteral("PYTHONPATH"), projectRoot + QStringLiteral("/src"));
    // Only in the child's environment, never in ours, or every other child would inherit it.
    base.insert(QLatin1StringView(instanceSecretEnvironment), secret);
    return {.program = pythonOf(projectRoot),
            .arguments = {QStringLiteral("-m"), QStringLiteral("nimbra.account_sync"),
                          QStringLiteral("--host"), host, QStringLiteral("--port"),
                          QString::number(port), QStringLiteral("--project-root"), projectRoot},
            .workingDirectory = projectRoot,
            .environment = std::move(base)};
}

// ---- State ----

bool AccountServiceProcess::isRunning() const
{
    // During an install the state can't say whether a service still answers, so the flag kept
    // beside it does.
    return m_state == AccountServiceState::running
            || (m_state == AccountServiceState::installing && m_runsDuringInstall);
}

bool AccountServiceProcess::isInstalled() const
{
    // The first test covers options given without a lookup function, since calling an empty
    // std::function throws.
    return m_options.projectRoot && m_options.projectRoot().has_value();
}

qint64 AccountServiceProcess::processID() const
{
    // Depends on a child being held, not on it still running: a child that has ended counts until
    // its end is noticed here.
    return m_process ? qint64(m_process->pid()) : 0;
}

quint16 AccountServiceProcess::port() const
{
    // The URL's own port wins; the hub's fixed port is used only when the URL names none. The
    // child is launched with this same number.
    return quint16(m_options.hubURL.port(HubAddresses::hubPort));
}

void AccountServiceProcess::setState(AccountServiceState value)
{
    assignAndNotify(this, m_state, value, &AccountServiceProcess::stateChanged);
}

void AccountServiceProcess::setInstallStatus(const QString &value)
{
    assignAndNotify(this, m_installStatus, value, &AccountServiceProcess::installStatusChanged);
}

void AccountServiceProcess::setProcess(std::shared_ptr<Subprocess> process)
{
    // Taken before the change because the signal is about holding a child at all: replacing one
    // child with another emits nothing, while going from none to one, or back, does.
    const bool wasManaged = isManagedByApp();
    m_process = std::move(process);
    if (wasManaged != isManagedByApp())
        emit isManagedByAppChanged();
}

void AccountServiceProcess::setFoundRunning(bool running)
{
    // The installing state must survive until the installer reports back, so a finding made
    // meanwhile goes into the flag that decides the state afterwards.
    if (m_state == AccountServiceState::installing)
        m_runsDuringInstall = running;
    else
        setState(running ? AccountServiceState::running : AccountServiceState::stopped);
    if (running)
        emit serviceAnswered();
}

QString AccountServiceProcess::statusWithSession(const QString &signedIn) const
{
    return m_owner.statusWithSession(signedIn);
}

// Sets the texts only; each caller settles the state itself.
void AccountServiceProcess::showUntrustedHub()
{
    m_status.setErrorMessage(AccountSyncError::untrustedHubOnFixedPort().description());
    m_status.setSyncStatus(QStringLiteral("已拒绝无法验证的账户服务"));
}

void AccountServiceProcess::stopOwnProcess()
{
    // Handed over before the reference is dropped, so the departures record can take its own
    // share. A child that has already ended is ignored there and simply let go here.
    if (m_process)
        m_departures->stop(m_process);
    setProcess(nullptr);
}

// ---- Start ----

void AccountServiceProcess::start()
{
    // An install that has just finished calls beginStart() directly, because the state is still
    // installing then and this check would refuse it.
    if (m_state == AccountServiceState::stopped)
        beginStart();
}

void AccountServiceProcess::beginStart()
{
    // A refresh that gets no answer sets the state to stopped but keeps a child that still runs,
    // so a start can arrive here with one. Launching a second would set two children on the same
    // port.
    if (m_process && m_process->isRunning()) {
        m_status.setErrorMessage(
                QStringLiteral("账户服务进程正在运行但尚未响应，请先停止后重试。"));
        // Needed when the call came from a finished install, which would otherwise stay in the
        // installing state.
        setState(AccountServiceState::stopped);
        return;
    }
    setProcess(nullptr); // one that has ended and whose end is still on its way
    setState(AccountServiceState::starting);
    m_status.setErrorMessage(std::nullopt);
    m_status.setSyncStatus(QStringLiteral("账户服务正在启动…"));
    // A fresh object for each start: its address identifies the start in finishStart(), and its
    // cancelled flag tells pending callbacks to leave things alone.
    const auto attempt = std::make_shared<HubCallGroup>();
    m_attempt = attempt;
    // A service stopped a moment ago (by a window since closed, say) may still answer on the
    // port: it has to be gone before the port tells anything.
    futures::then(m_departures->departed(), this, [this, attempt] { startAndVerify(attempt); });
}

void AccountServiceProcess::finishStart(const Attempt &attempt, AccountServiceState outcome)
{
    // A stop clears the current attempt and a newer start replaces it; in both cases the outcome
    // of the old one is dropped.
    if (m_attempt != attempt)
        return;
    // Cleared before the state is signalled, so that a slot which starts again from stateChanged
    // does not have its new attempt wiped out here.
    m_attempt.reset();
    setState(outcome);
    if (outcome == AccountServiceState::running)
        emit serviceAnswered();
}

void AccountServiceProcess::startAndVerify(const Attempt &attempt)
{
    if (attempt->cancelled)
        return; // whoever cancelled has set the state
    const QUrl base = m_options.hubURL;
    const auto secret = m_hub.instanceSecret();
    // Without the secret neither a service already there nor a new child could be verified, so the
    // start ends before it touches the port.
    if (!secret) {
        m_status.setErrorMessage(AccountSyncError::instanceSecretUnavailable().description());
        m_status.setSyncStatus(QStringLiteral("账户服务身份验证不可用"));
        finishStart(attempt, AccountServiceState::stopped);
        return;
    }
    // The secret is copied into the callback because the local value is gone when the answer
    // arrives.
    futures::then(m_hub.probe(base, *secret, this, attempt), this,
                  [this, base, attempt, secret = *secret](bool trusted) -> QFuture<void> {
                      if (trusted) {
                          // Another process's trusted service is used as it is, and never stopped
                          // here.
                          if (!attempt->cancelled) {
                              m_status.setSyncStatus(adoptedStatus);
                              finishStart(attempt, AccountServiceState::running);
                          }
                          return futures::ready();
                      }
                      // A failed probe means either that nothing answers or that something
                      // unverified does. Only the first leaves the port free for a child, so this
                      // second question comes before the launch.
                      return futures::then(m_hub.responds(base, this, attempt), this,
                                           [this, attempt, secret](bool responds) {
                                               if (responds) {
                                                   showUntrustedHub();
                                                   finishStart(attempt,
                                                               AccountServiceState::stopped);
                                               } else if (!attempt->cancelled) {
                                                   launchService(attempt, secret);
                                               }
                                           });
                  });
}

void AccountServiceProcess::launchService(const Attempt &attempt, const QString &secret)
{
    const auto root = m_options.projectRoot ? m_options.projectRoot() : std::nullopt;
    // Checked again for each launch, since the project folder or its interpreter may have gone
    // since the last one.
    if (!root || !files::isExecutableFile(pythonOf(*root))) {
        m_status.setErrorMessage(AccountSyncError::runtimeUnavailable().description());
        m_status.setSyncStatus(statusWithSession(QStringLiteral("账户服务未启动")));
        finishStart(attempt, AccountServiceState::stopped);
        return;
    }
    const Launch launched = launch(*root, secret, m_options.listenHost, port(),
                                   QProcessEnvironment::systemEnvironment());
    const auto started = Subprocess::start({.program = launched.program,
                                            .arguments = launched.arguments,
                                            .workingDirectory = launched.workingDirectory,
                                            .environment = launched.environment,
                                            .newSession = true});
    if (!started) {
        // The launch error itself says nothing the user can act on.
        settleAfterFailedStart(attempt, secret,
                               QStringLiteral("账户服务启动失败，请检查本地运行组件。"));
        return;
    }
    const std::shared_ptr<Subprocess> process = *started;
    // Held before the wait begins, so that a stop during the start finds the child and can end it.
    setProcess(process);
    watch(process);
    futures::then(waitForService(attempt, process, secret, 0), this,
                  [this, attempt, process, secret](bool ready) {
                      if (ready && !attempt->cancelled) {
                          m_status.setSyncStatus(startedStatus);
                          finishStart(attempt, AccountServiceState::running);
                          return;
                      }
                      // Uses the captured child, not the held one, which a stop may have let go or
                      // a newer start replaced. If that stop already handed it over, the record
                      // keeps its single entry.
                      m_departures->stop(process);
                      if (m_process == process)
                          setProcess(nullptr);
                      // Whoever cancelled (a stop, a new start, the release) has set the state.
                      if (!attempt->cancelled)
                          settleAfterFailedStart(
                                  attempt, secret,
                                  QStringLiteral("账户服务没有按时准备完成，请重试。"));
                  });
}

// Polls by calling itself after each pause. With 40 attempts and 100 ms between them, numbers 0 to
// 39 each probe once and number 40 gives up, so the pauses add up to 4 seconds, plus the time the
// probes take.
QFuture<bool> AccountServiceProcess::waitForService(const Attempt &attempt,
                                                    std::shared_ptr<Subprocess> process,
                                                    const QString &secret, int attemptNumber)
{
    // A child that has ended can't become ready, so the wait stops early and doesn't use up the
    // remaining attempts.
    if (attemptNumber >= waitAttempts || attempt->cancelled || !process->isRunning())
        return futures::ready(false);
    return futures::then(
            m_hub.probe(m_options.hubURL, secret, this, attempt), this,
            [=, this](bool trusted) -> QFuture<bool> {
                if (trusted)
                    return futures::ready(true);
                return futures::then(
                        futures::after(std::chrono::milliseconds(waitIntervalMs), this), this,
                        [=, this] {
                            return waitForService(attempt, process, secret, attemptNumber + 1);
                        });
            });
}

// A failed launch doesn't prove the port is empty: another program's service may have taken it in
// the meantime. So the port is examined once more, and a trusted service there turns the failure
// into a running state, while the failure text appears only if nothing answers.
void AccountServiceProcess::settleAfterFailedStart(const Attempt &attempt, const QString &secret,
                                                   const QString &failure)
{
    const QUrl base = m_options.hubURL;
    futures::then(m_hub.probe(base, secret, this, attempt), this,
                  [this, base, attempt, failure](bool trusted) -> QFuture<void> {
                      if (trusted) {
                          if (!attempt->cancelled) {
                              m_status.setSyncStatus(adoptedStatus);
                              finishStart(attempt, AccountServiceState::running);
                          }
                          return futures::ready();
                      }
                      return futures::then(m_hub.responds(base, this, attempt), this,
                                           [this, attempt, failure](bool responds) {
                                               if (responds) {
                                                   showUntrustedHub();
                                               } else if (!attempt->cancelled) {
                                                   m_status.setErrorMessage(failure);
                                                   m_status.setSyncStatus(statusWithSession(
                                                           QStringLiteral("账户服务启动失败")));
                                               }
                                               // Reached for both answers; finishStart() ignores it
                                               // if this attempt is no longer the current one.
                                               finishStart(attempt, AccountServiceState::stopped);
                                           });
                  });
}

// ---- The child's end ----

void AccountServiceProcess::watch(const std::shared_ptr<Subprocess> &process)
{
    ProcessEndWatch *watch = ProcessEndWatch::watch(process->pid(), this);
    if (!watch)
        return; // the start's wait and a refresh still notice the end
    // Held weakly so that the connection doesn't keep the child's object alive after its owners
    // have let it go.
    const std::weak_ptr<Subprocess> watched = process;
    connect(watch, &ProcessEndWatch::ended, this, [this, watch, watched] {
        watch->deleteLater();
        processEnded(watched);
    });
}

void AccountServiceProcess::processEnded(const std::weak_ptr<Subprocess> &ended)
{
    // Another child is held now: the end of an earlier one says nothing about it.
    if (m_process && m_process != ended.lock())
        return;
    setProcess(nullptr);
    // A start under way notices its child's end on its own, and decides the state.
    if (m_state == AccountServiceState::starting)
        return;
    // The child's end doesn't settle the state by itself, as another program's service may be
    // answering on the port. The probe belongs to no attempt, so cancelling a start leaves it
    // alone, and the state is tested again when it returns.
    futures::then(m_hub.probe(m_options.hubURL, this), this, [this](bool trusted) {
        if (m_state == AccountServiceState::starting)
            return;
        setFoundRunning(trusted);
        if (!trusted)
            m_status.setSyncStatus(statusWithSession(QStringLiteral("账户服务已停止")));
    });
}

void AccountServiceProcess::leaveRunning()
{
    // With no child held, the destructor has nothing to hand to the departures record.
    setProcess(nullptr);
}

// ---- Stop, refresh, install ----

void AccountServiceProcess::stop()
{
    const QString stopped = statusWithSession(QStringLiteral("已登录 · 账户服务已停止"));
    if (m_attempt)
        m_hub.cancel(*m_attempt);
    // A start may be stopped before it has launched anything, which stopOwnProcess() allows for.
    // Clearing the attempt first makes a late finishStart() for it do nothing.
    if (m_state == AccountServiceState::starting) {
        m_attempt.reset();
        stopOwnProcess();
        setState(AccountServiceState::stopped);
        m_status.setSyncStatus(stopped);
        return;
    }
    // The state stays as it is here, since nothing was stopped.
    if (!(m_process && m_process->isRunning())) {
        m_status.setSyncStatus(QStringLiteral("账户服务由其他进程运行，Nimbra 不会强制停止它。"));
        return;
    }
    stopOwnProcess();
    // Clearing the flag keeps the install from reporting a running service at its end: a
    // successful install then starts a new one, and a failed one ends as stopped.
    if (m_state == AccountServiceState::installing)
        m_runsDuringInstall = false;
    else
        setState(AccountServiceState::stopped);
    m_status.setSyncStatus(stopped);
}

void AccountServiceProcess::refresh()
{
    // Asked before the check and again after each answer, because a start or an install can begin
    // while either call is out.
    const auto busy = [this] {
        return m_state == AccountServiceState::starting
                || m_state == AccountServiceState::installing;
    };
    if (busy())
        return;
    const QUrl base = m_options.hubURL;
    // A start or an install that began while the check was out owns the state from then on.
    futures::then(m_hub.probe(base, this), this, [this, base, busy](bool trusted) -> QFuture<void> {
        if (busy())
            return futures::ready();
        setFoundRunning(trusted);
        if (trusted) {
            m_status.setErrorMessage(std::nullopt);
            // Both cases are a trusted answer; holding a child is what tells an own service from
            // an adopted one.
            m_status.setSyncStatus(isManagedByApp() ? startedStatus : adoptedStatus);
            return futures::ready();
        }
        return futures::then(m_hub.responds(base, this), this, [this, busy](bool responds) {
            if (busy())
                return;
            if (responds) {
                // Something else answers on the port: an own child there serves nobody, and is
                // ended rather than left behind with no way to stop it.
                stopOwnProcess();
                showUntrustedHub();
            } else if (m_process && m_process->isRunning()) {
                m_status.setSyncStatus(QStringLiteral("账户服务暂时无响应，可停止后重新启动。"));
            } else {
                // Lets go of a child that has ended but whose end has not been handled yet, so
                // that it no longer counts as managed.
                setProcess(nullptr);
                m_status.setSyncStatus(statusWithSession(QStringLiteral("账户服务未运行")));
            }
        });
    });
}

void AccountServiceProcess::install()
{
    if (m_state == AccountServiceState::installing || m_state == AccountServiceState::starting)
        return;
    if (!m_options.install) {
        m_status.setErrorMessage(AccountSyncError::runtimeUnavailable().description());
        return;
    }
    // Read before the state is overwritten and set before stateChanged is emitted, because
    // isRunning() relies on it from that signal on.
    m_runsDuringInstall = m_state == AccountServiceState::running;
    setState(AccountServiceState::installing);
    m_status.setErrorMessage(std::nullopt);
    setInstallStatus(QStringLiteral("正在准备轻量账户服务…"));

    // The installer's progress texts come from its worker thread as the results of a future,
    // read here in order, each before the outcome.
    const auto progress = std::make_shared<QPromise<QString>>();
    progress->start();
    auto *lines = new QFutureWatcher<QString>(this);
    // Connected before the future is set, so that no early result or finish is missed. The watcher
    // then deletes itself once the progress has finished.
    connect(lines, &QFutureWatcherBase::resultReadyAt, this,
            [this, lines](int index) { setInstallStatus(lines->resultAt(index)); });
    connect(lines, &QFutureWatcherBase::finished, lines, &QObject::deleteLater);
    lines->setFuture(progress->future());
    // The job gets its own copies of the installer and the promise, so the worker thread never
    // reaches into this object.
    const Installer installer = m_options.install;
    whenDone(m_jobs.run([installer, progress](const JobStop &) {
        auto result = installer([progress](const QString &text) { progress->addResult(text); });
        progress->finish();
        return result;
    }),
             this, [this](const tl::expected<QString, InstallFailure> &result) {
                 // Reads the flag and clears it for the next install. It may have changed since
                 // the start: a service that ran at first but ended during the install gives
                 // false, so success leads to a new start.
                 const bool runs = std::exchange(m_runsDuringInstall, false);
                 if (result) {
                     setInstallStatus(QStringLiteral("账户服务安装完成，正在启动…"));
                     // Started straight from the install; a service that runs is left as it is.
                     if (runs)
                         setState(AccountServiceState::running);
                     else
                         beginStart();
                 } else {
                     setState(runs ? AccountServiceState::running : AccountServiceState::stopped);
                     // Removes the last progress text, so that the error message is the only
                     // account of how the install ended.
                     setInstallStatus({});
                     m_status.setErrorMessage(describe(result.error()));
                 }
             });
}

} // namespace nimbra
