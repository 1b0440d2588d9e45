// The local account hub process: install, start, trust probe, adoption, watch and stop.

#include "account/AccountSyncController.h"

#include "platform/Background.h"
#include "platform/FileOps.h"
#include "platform/MainDispatcher.h"
#include "platform/Subprocess.h"

#include <QNetworkReply>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/syscall.h>
#include <unistd.h>

namespace nimbra {

namespace {

// Shown when a hub that this controller did not launch passes the probe; the text below it is for
// a child launched here. refreshAccountHubStatus picks between the two by m_isHubManagedByApp.
const QString adoptedStatus = QStringLiteral("账户服务已在运行 · 手机可在同一局域网配对");
const QString startedStatus = QStringLiteral("账户服务已启动 · 手机可在同一局域网配对");

// Interpreter inside the project's own virtual environment. launchAccountHub tests this path for
// being executable and hubLaunch puts it into the command, so both have to get it from here. A
// root of /opt/hub gives /opt/hub/.venv/bin/python.
QString pythonOf(const QString &projectRoot)
{
    return projectRoot + QStringLiteral("/.venv/bin/python");
}

} // namespace

// Describes the launch without starting anything. base is taken by value, so the inserts below
// change a copy and the caller's environment stays as it was. The secret travels in the
// environment and not among the arguments, which process listings show.
AccountSyncController::HubLaunch AccountSyncController::hubLaunch(const QString &projectRoot,
                                                                  const QString &secret,
                                                                  const QString &host, int port,
                                                                  QProcessEnvironment base)
{
    // Replaced, not extended: the hub imports only the project's own modules.
    base.insert(QStringLiteral("PYTHONPATH"), projectRoot + QStringLiteral("/src"));
    // Only in the child's environment, never in ours, or every other child would inherit it.
    base.insert(QLatin1StringView(hubInstanceSecretEnvironment), secret);
    return {.program = pythonOf(projectRoot),
            .arguments = {QStringLiteral("-m"), QStringLiteral("nimbra.account_sync"),
                          QStringLiteral("--host"), host, QStringLiteral("--port"),
                          QString::number(port), QStringLiteral("--project-root"), projectRoot},
            .workingDirectory = projectRoot,
            .environment = std::move(base)};
}

// Port handed to the child as --port, read from the same hubURL that the probes use. A URL ending
// in :9000 gives 9000; one without a port gives HubAddresses::hubPort.
quint16 AccountSyncController::hubPort() const
{
    return quint16(m_options.hubURL.port(HubAddresses::hubPort));
}

// ---- Probes ----

void AccountSyncController::sendProbeRequest(const HubRequest &request, const TaskStart &task,
                                             AccountNetworkSession::Completion done)
{
    // A null task means a probe outside a start, such as a refresh, which cancelHubStart cannot
    // reach. For a cancelled task nothing is sent, and the caller gets the error of a cancelled
    // call, so it needs no separate path for this case.
    if (task && task->cancelled) {
        later([done = std::move(done)] {
            done(tl::unexpected(AccountSyncError::network(QNetworkReply::OperationCanceledError)));
        });
        return;
    }
    // The completion has to remove its own id from task->calls, but send returns that id only
    // after the lambda has been built. The shared cell closes the gap: it holds 0 until the
    // assignment.
    auto id = std::make_shared<HubCallId>(0);
    *id = m_urlSession->send(
            request, this,
            [task, id, done = std::move(done)](AccountNetworkSession::Result result) {
                if (task)
                    task->calls.remove(*id);
                done(std::move(result));
            });
    // Recorded so that cancelHubStart can abort the call while it is out. An id of 0 is not
    // recorded and so stands for nothing to cancel.
    if (task && *id != 0)
        task->calls.insert(*id);
}

// Asks for the health status without the secret. Any HTTP status counts as an answer and is passed
// on, 401 included; nullopt means that the request could not be built or that no answer came.
void AccountSyncController::unauthenticatedHealthStatus(
        const QUrl &baseURL, const TaskStart &task, std::function<void(std::optional<int>)> done)
{
    const auto request = AccountHubClient::healthRequest(baseURL, std::nullopt);
    if (!request) {
        later([done = std::move(done)] { done(std::nullopt); });
        return;
    }
    sendProbeRequest(*request, task,
                     [done = std::move(done)](AccountNetworkSession::Result result) {
                         done(result ? std::optional(result->status) : std::nullopt);
                     });
}

// Checks the listener in two steps. Asked without the secret it must refuse with 401; asked with
// it, it must give an answer that isTrustedHealthAnswer accepts. A listener that answers 200 to
// the first request fails at once, and so does a silent port, since nullopt is not equal to 401.
// done gets a plain false for each failure, so callers that must tell a silent port from a wrong
// listener go on to accountHubEndpointResponds.
void AccountSyncController::probeAccountHub(const QUrl &baseURL, const QString &secret,
                                            const TaskStart &task, BoolDone done)
{
    unauthenticatedHealthStatus(
            baseURL, task,
            [this, baseURL, secret, task, done = std::move(done)](std::optional<int> status) {
                if (status != 401) {
                    done(false);
                    return;
                }
                // Any local process can answer 401 and then 200; only a listener of this user
                // is shown the secret.
                if (HubAddresses::isLoopbackHost(baseURL.host())
                    && m_options.socketOwnership(quint16(baseURL.port(80)))
                            != SocketOwnership::currentUser) {
                    done(false);
                    return;
                }
                // The secret leaves this process with this request, so it has to stay behind both
                // the 401 test and the ownership test.
                const auto request = AccountHubClient::healthRequest(baseURL, secret);
                if (!request) {
                    done(false);
                    return;
                }
                sendProbeRequest(*request, task, [done](AccountNetworkSession::Result answer) {
                    done(answer && AccountHubClient::isTrustedHealthAnswer(*answer));
                });
            });
}

// Form for use outside a start: it loads the secret itself and passes a null task, so cancelling a
// start does not touch it. If the secret cannot be had, the answer is false and no request is
// sent.
void AccountSyncController::probeAccountHub(const QUrl &baseURL, BoolDone done)
{
    const auto secret = hubInstanceSecret();
    if (!secret) {
        later([done = std::move(done)] { done(false); });
        return;
    }
    probeAccountHub(baseURL, *secret, nullptr, std::move(done));
}

// Tells whether anything answers HTTP at the address; 401 and 500 both count. A cancelled task
// also gives false, because its call ends without a status. So false does not prove that the port
// is free, and a start has to look at task->cancelled before acting on it.
void AccountSyncController::accountHubEndpointResponds(const QUrl &baseURL, const TaskStart &task,
                                                       BoolDone done)
{
    unauthenticatedHealthStatus(baseURL, task, [done = std::move(done)](std::optional<int> status) {
        done(status.has_value());
    });
}

void AccountSyncController::showUntrustedHub()
{
    setErrorMessage(AccountSyncError::untrustedHubOnFixedPort().description());
    setSyncStatus(QStringLiteral("已拒绝无法验证的账户服务"));
}

// ---- Start ----

void AccountSyncController::cancelHubStart(const TaskStart &task)
{
    // Set before the calls are cancelled: a completion that runs because of the cancellation must
    // already see the flag and not go on to the next step.
    task->cancelled = true;
    // The loop runs over a copy, since each completion removes its id from task->calls and could
    // change the set during the loop.
    const auto calls = task->calls;
    for (const HubCallId id : calls) {
        if (m_urlSession)
            m_urlSession->cancel(id);
    }
}

void AccountSyncController::startAccountHub()
{
    // A call during a start, during an install or with the hub already running does nothing.
    if (m_isHubRunning || m_isHubStarting || m_isInstallingAccountHub)
        return;
    // The hub does not count as running, yet the own child is alive, for instance after a refresh
    // whose probe failed. A second child would compete with it for the same port.
    if (m_hubProcess && m_hubProcess->isRunning()) {
        setErrorMessage(QStringLiteral("账户服务进程正在运行但尚未响应，请先停止后重试。"));
        return;
    }
    if (m_hubStartupTask)
        cancelHubStart(m_hubStartupTask);
    setIsHubStarting(true);
    setErrorMessage(std::nullopt);
    setSyncStatus(QStringLiteral("账户服务正在启动…"));
    // The shared object is the identity of this start. Its callbacks hold it, read its cancelled
    // flag and compare it with m_hubStartupTask to learn whether they still belong to the current
    // start.
    auto task = std::make_shared<HubStartTask>();
    m_hubStartupTask = task;
    later([this, task] { startAndVerifyAccountHub(task); });
}

// Each path of a start has to end here, or m_isHubStarting stays set and blocks further starts,
// refreshes and installs. After stopAccountHub has reset the record, a late callback of the
// stopped start fails the comparison and changes nothing.
void AccountSyncController::finishHubStart(const TaskStart &task)
{
    // A start that a newer one replaced leaves the newer one's flag alone.
    if (m_hubStartupTask != task)
        return;
    m_hubStartupTask.reset();
    setIsHubStarting(false);
}

// Decides whether a child is needed at all. A hub that passes the probe is adopted; a listener
// that answers but fails the probe ends the start with an error; a silent port leads to
// launchAccountHub.
void AccountSyncController::startAndVerifyAccountHub(TaskStart task)
{
    const QUrl base = m_options.hubURL;
    const auto secret = hubInstanceSecret();
    if (!secret) {
        setErrorMessage(AccountSyncError::instanceSecretUnavailable().description());
        setSyncStatus(QStringLiteral("账户服务身份验证不可用"));
        finishHubStart(task);
        return;
    }
    probeAccountHub(base, *secret, task, [this, base, task, secret = *secret](bool trusted) {
        if (trusted) {
            // Another process's trusted hub is used as it is, and never stopped by this app.
            if (!task->cancelled) {
                setIsHubRunning(true);
                setIsHubManagedByApp(false);
                setSyncStatus(adoptedStatus);
            }
            finishHubStart(task);
            return;
        }
        accountHubEndpointResponds(base, task, [this, task, secret](bool responds) {
            if (responds) {
                showUntrustedHub();
                finishHubStart(task);
                return;
            }
            // A cancelled call also reports no response. Without this test a stop during the probe
            // would be taken for a free port and a child would be launched after it.
            if (task->cancelled) {
                finishHubStart(task);
                return;
            }
            launchAccountHub(task, secret);
        });
    });
}

void AccountSyncController::launchAccountHub(TaskStart task, const QString &secret)
{
    // Testing the interpreter first gives a missing installation its own message instead of the
    // general launch failure.
    const auto root = m_options.accountHubProjectRoot();
    if (!root || !files::isExecutableFile(pythonOf(*root))) {
        setErrorMessage(AccountSyncError::runtimeUnavailable().description());
        setSyncStatus(statusWithSession(QStringLiteral("账户服务未启动")));
        finishHubStart(task);
        return;
    }
    const HubLaunch launch = hubLaunch(*root, secret, m_options.hubListenHost, hubPort(),
                                       QProcessEnvironment::systemEnvironment());
    // Last exit before a process exists. From here on a cancellation also has to end the child.
    if (task->cancelled) {
        finishHubStart(task);
        return;
    }
    const auto started = Subprocess::start({.program = launch.program,
                                            .arguments = launch.arguments,
                                            .workingDirectory = launch.workingDirectory,
                                            .environment = launch.environment,
                                            .newSession = true});
    if (!started) {
        // The launch error itself says nothing the user can act on.
        m_hubProcess.reset();
        settleAfterFailedStart(task, secret,
                               QStringLiteral("账户服务启动失败，请检查本地运行组件。"));
        return;
    }
    const std::shared_ptr<Subprocess> process = *started;
    // Recorded before the watch and the wait begin, because stopAccountHub and hubProcessEnded
    // find the child through m_hubProcess.
    m_hubProcess = process;
    watchHubProcess(process);
    setIsHubManagedByApp(true);
    // The lambda holds the process itself, so it acts on the child of this start even if
    // m_hubProcess has been reset or replaced since.
    waitForAccountHub(task, process, secret, 0, [this, task, process, secret](bool ready) {
        if (ready && !task->cancelled) {
            setIsHubRunning(true);
            setSyncStatus(startedStatus);
            finishHubStart(task);
            return;
        }
        // Reached when the child ended early, the attempts ran out or the start was cancelled. A
        // child still alive is ended first, so that it does not go on holding the port with no
        // record of it.
        if (process->isRunning())
            process->terminate();
        // A newer start may have recorded its own child by now; that record and its flag are left
        // alone.
        if (m_hubProcess == process) {
            m_hubProcess.reset();
            setIsHubManagedByApp(false);
        }
        if (task->cancelled) {
            // Whoever cancelled (a stop, a new start, the release) has set the state.
            finishHubStart(task);
            return;
        }
        settleAfterFailedStart(task, secret, QStringLiteral("账户服务没有按时准备完成，请重试。"));
    });
}

// Has a last look at the port before reporting a failure, since another process may have brought
// up a hub meanwhile. One that passes the probe is adopted and the failure text is dropped. If
// something else answers, showUntrustedHub sets the message; with a silent port the caller's text
// is shown.
void AccountSyncController::settleAfterFailedStart(TaskStart task, const QString &secret,
                                                   const QString &failure)
{
    setIsHubManagedByApp(false);
    const QUrl base = m_options.hubURL;
    probeAccountHub(base, secret, task, [this, base, task, failure](bool trusted) {
        setIsHubRunning(trusted);
        if (trusted) {
            setSyncStatus(adoptedStatus);
            finishHubStart(task);
            return;
        }
        accountHubEndpointResponds(base, task, [this, task, failure](bool responds) {
            if (responds) {
                showUntrustedHub();
            } else if (!task->cancelled) {
                setErrorMessage(failure);
                setSyncStatus(statusWithSession(QStringLiteral("账户服务启动失败")));
            }
            finishHubStart(task);
        });
    });
}

// Polls with one probe at a time: the pause begins after a probe has answered, so the whole wait
// is the pauses plus the time the probes take. Attempts count from 0. With a limit of 3, attempts
// 0, 1 and 2 probe, and attempt 3 reports false.
void AccountSyncController::waitForAccountHub(TaskStart task, std::shared_ptr<Subprocess> process,
                                              const QString &secret, int attempt, BoolDone done)
{
    if (attempt >= hubWaitAttempts || task->cancelled || !process->isRunning()) {
        done(false);
        return;
    }
    probeAccountHub(m_options.hubURL, secret, task,
                    [this, task, process, secret, attempt, done](bool trusted) {
                        if (trusted) {
                            done(true);
                            return;
                        }
                        // With this as its context, the timer drops the pending round if the
                        // controller is destroyed during the pause.
                        QTimer::singleShot(hubWaitIntervalMs, this, [=, this] {
                            waitForAccountHub(task, process, secret, attempt + 1, done);
                        });
                    });
}

// ---- The child's end ----

void AccountSyncController::watchHubProcess(const std::shared_ptr<Subprocess> &process)
{
    // Opened before anyone reaps the child, so the descriptor is that child's. It turns readable
    // when the child ends.
    const int descriptor = int(::syscall(SYS_pidfd_open, process->pid(), 0));
    if (descriptor < 0)
        return; // the start's wait and a refresh still notice the end
    auto *notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    // The notifier does not own the descriptor. Closing it on destroyed puts the close after the
    // end of watching, and also covers a notifier deleted together with the controller, its
    // parent.
    connect(notifier, &QObject::destroyed, [descriptor] { ::close(descriptor); });
    // Held weakly, so that the watch does not keep a released process object alive.
    const std::weak_ptr<Subprocess> watched = process;
    connect(notifier, &QSocketNotifier::activated, this, [this, notifier, watched] {
        // The descriptor stays readable once the child has ended. Left enabled, the notifier would
        // fire again until deleteLater takes effect.
        notifier->setEnabled(false);
        notifier->deleteLater();
        later([this, watched] { hubProcessEnded(watched); });
    });
}

// Ignores the end of an old child while a newer one is recorded. When both sides are null the
// method goes on, and the probe below then brings the running flag up to date.
void AccountSyncController::hubProcessEnded(const std::weak_ptr<Subprocess> &ended)
{
    // An empty record and a process object already released compare equal.
    if (m_hubProcess != ended.lock())
        return;
    m_hubProcess.reset();
    setIsHubManagedByApp(false);
    // The port is asked again, because a hub of another process may be answering there even though
    // the own child is gone.
    probeAccountHub(m_options.hubURL, [this](bool trusted) {
        setIsHubRunning(trusted);
        if (!trusted && !m_isHubStarting)
            setSyncStatus(statusWithSession(QStringLiteral("账户服务已停止")));
    });
}

void AccountSyncController::leaveHubRunning()
{
    m_hubProcess.reset();
}

// Clears the record whether or not the child was still alive, so that a following startAccountHub
// does not come upon the old process.
void AccountSyncController::terminateHubProcess()
{
    if (m_hubProcess && m_hubProcess->isRunning())
        m_hubProcess->terminate();
    m_hubProcess.reset();
}

// ---- Stop, refresh, install ----

void AccountSyncController::stopAccountHub()
{
    const QString stopped = statusWithSession(QStringLiteral("已登录 · 账户服务已停止"));
    // Stop during a start. The task is cancelled and its record reset before the flags are set, so
    // the late callbacks of that start no longer pass finishHubStart and the state set here
    // remains.
    if (m_isHubStarting) {
        if (m_hubStartupTask)
            cancelHubStart(m_hubStartupTask);
        m_hubStartupTask.reset();
        setIsHubStarting(false);
        terminateHubProcess();
        setIsHubManagedByApp(false);
        setIsHubRunning(false);
        setSyncStatus(stopped);
        return;
    }
    if (m_hubStartupTask)
        cancelHubStart(m_hubStartupTask);
    // The flag alone is not enough, as it can outlast the child for a moment. An adopted hub fails
    // this test and keeps running.
    if (!(m_isHubManagedByApp && m_hubProcess && m_hubProcess->isRunning())) {
        setSyncStatus(QStringLiteral("账户服务由其他进程运行，Nimbra 不会强制停止它。"));
        return;
    }
    terminateHubProcess();
    setIsHubManagedByApp(false);
    setIsHubRunning(false);
    setSyncStatus(stopped);
}

void AccountSyncController::refreshAccountHubStatus()
{
    if (m_isHubStarting)
        return;
    const QUrl base = m_options.hubURL;
    // A start that began while the check was out owns the flags from then on.
    probeAccountHub(base, [this, base](bool trusted) {
        if (m_isHubStarting)
            return;
        setIsHubRunning(trusted);
        if (trusted) {
            setErrorMessage(std::nullopt);
            setSyncStatus(m_isHubManagedByApp ? startedStatus : adoptedStatus);
            return;
        }
        accountHubEndpointResponds(base, nullptr, [this](bool responds) {
            // Tested once more, because a start can also begin during this second request.
            if (m_isHubStarting)
                return;
            if (responds) {
                // Something else answers on the port: an own child there serves nobody, and is
                // ended rather than left behind with no way to stop it.
                setIsHubManagedByApp(false);
                terminateHubProcess();
                showUntrustedHub();
            } else if (m_isHubManagedByApp && m_hubProcess && m_hubProcess->isRunning()) {
                // The record and the managed flag are kept, so stopAccountHub can still end this
                // child although m_isHubRunning is now false.
                setSyncStatus(QStringLiteral("账户服务暂时无响应，可停止后重新启动。"));
            } else {
                setIsHubManagedByApp(false);
                m_hubProcess.reset();
                setSyncStatus(statusWithSession(QStringLiteral("账户服务未运行")));
            }
        });
    });
}

void AccountSyncController::installAccountHub()
{
    if (m_isInstallingAccountHub || m_isHubStarting)
        return;
    setIsInstallingAccountHub(true);
    setErrorMessage(std::nullopt);
    setAccountHubInstallStatus(QStringLiteral("正在准备轻量账户服务…"));
    // The controller may be destroyed while the install runs. The pointer is tested inside the
    // posted callbacks, just before each use, and not in the worker.
    const QPointer<AccountSyncController> self(this);
    // The install function is copied into the lambda, so the worker does not reach into m_options.
    background::run([self, install = m_options.installAccountHub] {
        const auto result = install([self](const QString &progress) {
            mainDispatcher::post([self, progress] {
                if (self)
                    self->setAccountHubInstallStatus(progress);
            });
        });
        mainDispatcher::post([self, result] {
            if (!self)
                return;
            // Has to be cleared before startAccountHub is called, which returns at once while this
            // flag is set.
            self->setIsInstallingAccountHub(false);
            if (result) {
                self->setAccountHubInstallStatus(QStringLiteral("账户服务安装完成，正在启动…"));
                self->startAccountHub();
            } else {
                self->setAccountHubInstallStatus({});
                self->setErrorMessage(describe(result.error()));
            }
        });
    });
}

} // namespace nimbra
