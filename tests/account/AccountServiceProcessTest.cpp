/*
 * Drives a controller through starts, installs and stops of the account service and compares the
 * states it signals, in order, with an expected list. The harness holds the controllers and
 * supplies their options, so a case alters those options before its controller is made and
 * finishes its preparation before recording begins. Two further tests cover stopping: one hands a
 * child process to AccountServiceDepartures and checks when its future finishes, the other reopens
 * a controller while the previous one's service is still leaving. That needs a service that
 * ignores SIGTERM, which slowToLeaveProject builds.
 */
#include "AccountHarness.h"

#include "account/AccountServiceDepartures.h"
#include "platform/Subprocess.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace nimbra {

// GoogleTest finds this overload by argument-dependent lookup, so it stands in nimbra itself;
// inside the unnamed namespace below it would be passed over and a failed comparison would not
// show the names.
void PrintTo(AccountServiceState state, std::ostream *out)
{
    // Indexed by the enumerator's value, so the order has to follow the enum's. A state added
    // there needs a name here, or the index runs past the end.
    static const char *const names[] = {"stopped", "installing", "starting", "running"};
    *out << names[int(state)];
}

namespace {

using test::AccountHarness;
using test::waitUntil;
using State = AccountServiceState;

// Has to match, character for character, the line the controller shows when it adopts a service.
// The reopening test checks that this line is absent, and a reworded one would be absent in any
// case.
const QString adoptedStatus = u"账户服务已在运行 · 手机可在同一局域网配对"_s;

AccountServiceProcess::Installer installerThatSucceeds(const QString &root)
{
    // Captures root by value because the installer is kept in the options and runs after this
    // function has returned. It reports one line of progress and hands the root straight back, so
    // nothing is really installed.
    return [root](const LocalRuntimeInstaller::ProgressHandler &report) {
        report(u"正在安装轻量账户与同步服务…"_s);
        return tl::expected<QString, InstallFailure>(root);
    };
}

AccountServiceProcess::Installer installerThatFails()
{
    return [](const LocalRuntimeInstaller::ProgressHandler &) {
        // The unexpect tag selects the error side, so the failure is built in place from the
        // download error.
        return tl::expected<QString, InstallFailure>(tl::unexpect,
                                                     LocalRuntimeInstallError::downloadFailed());
    };
}

// The service's one state through each step: the states it passes, in order, and who runs the
// service at the end.
TEST(AccountServiceProcess, StateFollowsEachStep)
{
    using Step = std::function<void(AccountHarness &, AccountSyncController &)>;
    const Step start = [](AccountHarness &, AccountSyncController &c) { c.startAccountHub(); };
    // An ASSERT in a lambda returns from that lambda, not from the test, and needs it to return
    // void.
    const Step running = [](AccountHarness &harness, AccountSyncController &c) {
        ASSERT_TRUE(harness.startHub(c));
    };
    // Another controller's service answers on the port before this controller is made.
    const auto elsewhere
            = [](AccountHarness &harness) { ASSERT_TRUE(harness.startHub(harness.make())); };
    struct Case {
        const char *name;
        // An empty function means there is nothing to do. The loop checks before, options and
        // setUp for that, but calls step unchecked, so a case has to supply it.
        std::function<void(AccountHarness &)> before; // before the controller is made
        std::function<void(AccountHarness &, AccountSyncOptions &)> options;
        Step setUp; // not recorded
        Step step; // recorded
        std::vector<State> states;
        bool managed;
    };
    const std::vector<Case> cases = {
            {"start: launched, then answering",
             {},
             {},
             {},
             start,
             {State::starting, State::running},
             true},
            {"start: another process's service is adopted",
             elsewhere,
             {},
             {},
             start,
             {State::starting, State::running},
             false},
            {"start without the service's runtime",
             {},
             [](AccountHarness &, AccountSyncOptions &options) {
                 // The root is asked for through a function, and this one has none to give. The
                 // start therefore still passes through starting before it falls back to stopped.
                 options.accountHubProjectRoot = [] { return std::optional<QString>(); };
             },
             {},
             start,
             {State::starting, State::stopped},
             false},
            {"install, then the start it leads to",
             {},
             [](AccountHarness &harness, AccountSyncOptions &options) {
                 options.installAccountHub = installerThatSucceeds(harness.runtime.root());
             },
             {},
             [](AccountHarness &, AccountSyncController &c) { c.installAccountHub(); },
             {State::installing, State::starting, State::running},
             true},
            {"an install that fails",
             {},
             [](AccountHarness &, AccountSyncOptions &options) {
                 options.installAccountHub = installerThatFails();
             },
             {},
             [](AccountHarness &, AccountSyncController &c) { c.installAccountHub(); },
             {State::installing, State::stopped},
             false},
            {"an install over the running service",
             {},
             [](AccountHarness &harness, AccountSyncOptions &options) {
                 options.installAccountHub = installerThatSucceeds(harness.runtime.root());
             },
             running,
             [](AccountHarness &, AccountSyncController &c) {
                 // The state shows installing while the old process keeps running, then goes
                 // straight back to running. There is no starting in the expected list because the
                 // service is not launched again.
                 c.installAccountHub();
                 EXPECT_TRUE(c.isHubRunning()) << "it runs on while the install does";
             },
             {State::installing, State::running},
             true},
            {"a stop while starting",
             {},
             {},
             {},
             [](AccountHarness &, AccountSyncController &c) {
                 // No event loop runs between the two calls, so the stop meets a launch that has
                 // not been answered yet.
                 c.startAccountHub();
                 c.stopAccountHub();
             },
             {State::starting, State::stopped},
             false},
            {"a start while running, starting or installing: nothing",
             {},
             {},
             running,
             start,
             {},
             true},
            {"a stop of the own service",
             {},
             {},
             running,
             [](AccountHarness &, AccountSyncController &c) { c.stopAccountHub(); },
             {State::stopped},
             false},
            {"the own service ends",
             {},
             {},
             running,
             [](AccountHarness &harness, AccountSyncController &c) { harness.killHub(c); },
             {State::stopped},
             false},
            {"a stop of another process's service: nothing",
             elsewhere,
             {},
             running,
             [](AccountHarness &, AccountSyncController &c) { c.stopAccountHub(); },
             {},
             false},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        // A fresh harness for each case keeps the controllers and services of one out of the next.
        AccountHarness harness;
        if (item.before)
            item.before(harness);
        AccountSyncOptions options = harness.options();
        if (item.options)
            item.options(harness, options);
        // Made by hand rather than with harness.make(), because the options have been altered for
        // this case. The harness still owns the controller.
        harness.controllers.push_back(
                std::make_unique<AccountSyncController>(harness.keychain(), harness.jobs, options));
        AccountSyncController &controller = *harness.controllers.back();
        if (item.setUp)
            item.setUp(harness, controller);

        // Connected after setUp, so the states passed on the way to the starting point are not in
        // the list. The slot reads the state at the moment of the signal, which keeps passing
        // states that a later look would miss.
        std::vector<State> states;
        QObject::connect(&controller, &AccountSyncController::serviceStateChanged,
                         [&] { states.push_back(controller.serviceState()); });
        item.step(harness, controller);
        // The count alone is not enough, nor is a settled state: for {starting, running} the wait
        // goes on at one entry, and at two it also needs the state to have settled. Using >= lets
        // a surplus state end the wait and show up in the comparison below.
        EXPECT_TRUE(waitUntil(
                [&] {
                    return states.size() >= item.states.size()
                            && controller.serviceState() != State::starting
                            && controller.serviceState() != State::installing;
                },
                20000));
        EXPECT_EQ(states, item.states);
        EXPECT_EQ(controller.isHubManagedByApp(), item.managed);
        if (controller.hubProcessID() != 0)
            harness.launched.append(controller.hubProcessID());
    }
}

// A stopped child is waited for until it has gone, and never longer than the bound.
TEST(AccountServiceDepartures, WaitsForAStoppedChildAtMostTheBound)
{
    struct Case {
        const char *name;
        // In "sh -c script file" the last argument becomes $0. exec puts sleep in the shell's
        // place under the same process ID, so the signal reaches sleep itself. A signal ignored
        // through trap '' stays ignored across exec, and the trap is set before the file appears,
        // so the second child is deaf by the time it is asked.
        QString script;
        // Ten minutes is far beyond the test's own wait, so the first future can finish in time
        // only through the child's exit. Fifty milliseconds is far below the child's grace, so the
        // second finishes through the bound.
        std::chrono::milliseconds bound;
        bool goneWhenDeparted;
    };
    // Each writes the file named in $0 once it is ready to be asked.
    const std::vector<Case> cases = {
            {"a child that leaves when asked", u": > \"$0\"; exec sleep 600"_s,
             std::chrono::minutes(10), true},
            {"a child deaf to the request, within its grace",
             u"trap '' TERM; : > \"$0\"; exec sleep 600"_s, std::chrono::milliseconds(50), false},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        QTemporaryDir folder;
        const QString ready = folder.filePath(u"ready"_s);
        // The long grace keeps a forced kill out of the test; with a short one the deaf child
        // might be gone before it is checked for still running.
        auto started = Subprocess::start({.program = u"/bin/sh"_s,
                                          .arguments = {u"-c"_s, item.script, ready},
                                          .terminationGrace = std::chrono::minutes(10)});
        ASSERT_TRUE(started);
        // A SIGTERM sent before the script has set its trap would end the deaf child too.
        ASSERT_TRUE(waitUntil([&] { return QFile::exists(ready); }, 30000));
        const std::shared_ptr<Subprocess> child = *started;
        AccountServiceDepartures departures(item.bound);
        EXPECT_TRUE(departures.departed().isFinished()) << "nothing departing yet";

        departures.stop(child);
        EXPECT_EQ(departures.departingCount(), 1);
        // Taken while the child is still departing, so it is not the already finished future that
        // an idle object returns.
        const QFuture<void> departed = departures.departed();
        EXPECT_TRUE(waitUntil([&] { return departed.isFinished(); }, 30000));
        // A QFuture whose promise is dropped also counts as finished, so cancellation is ruled out
        // separately.
        EXPECT_FALSE(departed.isCanceled());
        EXPECT_EQ(departures.departingCount(), 0);
        EXPECT_EQ(child->isRunning(), !item.goneWhenDeparted);
        // SIGKILL cannot be ignored, so this ends the deaf child as well, and the wait after it
        // sees the exit before the folder is removed.
        child->terminate(SIGKILL);
        child->waitForExit();
    }
}

// The real service, deaf to SIGTERM: a service that takes its time to leave once asked to stop.
// Its group is killed when its grace runs out.
QString slowToLeaveProject(const AccountHarness &harness)
{
    const QString root = harness.home.filePath(u"SlowToLeave/Project"_s);
    // EXPECT rather than ASSERT, since a function that returns a value cannot use ASSERT.
    EXPECT_TRUE(QDir().mkpath(root + u"/.venv/bin"_s));
    EXPECT_TRUE(QDir().mkpath(root + u"/src"_s));
    EXPECT_TRUE(QFile::link(u"/usr/bin/python3"_s, root + u"/.venv/bin/python"_s));
    EXPECT_TRUE(QFile::link(harness.runtime.root() + u"/src/nimbra"_s, root + u"/src/nimbra"_s));
    // Python imports sitecustomize by itself at startup when it is on the module path, so
    // signal.signal is replaced before the service's code runs. A handler set for SIGTERM then
    // becomes SIG_IGN, while other signals keep the handler they were given.
    test::writeAll(root + u"/src/sitecustomize.py"_s,
                   "import signal\n"
                   "_install = signal.signal\n"
                   "def _deaf(signum, handler):\n"
                   "    if signum == signal.SIGTERM:\n"
                   "        handler = signal.SIG_IGN\n"
                   "    return _install(signum, handler)\n"
                   "signal.signal = _deaf\n");
    return root;
}

// A window closed and opened again at once: the service the closed one stopped still answers for
// a while. The new window's start waits for it to go and starts a service of its own, rather than
// adopting the dying one as another program's and being left with nothing once it is gone.
TEST(AccountServiceProcess, AWindowOpenedAgainAtOnceStartsAServiceOfItsOwn)
{
    AccountHarness harness;
    // Set before the first controller is made, so that the service it launches is the slow one.
    harness.projectRoot = slowToLeaveProject(harness);
    // However long its grace runs: the wait is not what this test measures.
    harness.departures = std::make_shared<AccountServiceDepartures>(std::chrono::minutes(10));
    AccountSyncController &closing = harness.make();
    ASSERT_TRUE(harness.startHub(closing));
    // Read before the release, since the controller is not to be used after it.
    const qint64 dying = closing.hubProcessID();
    harness.release(closing); // asked to stop, and not waited for

    AccountSyncController &reopened = harness.make();
    QStringList statuses;
    // Connected before the start, so that a passing adoption message would be caught even if
    // another status replaced it.
    QObject::connect(&reopened, &AccountSyncController::syncStatusChanged,
                     [&] { statuses.append(reopened.syncStatus()); });
    reopened.startAccountHub();
    ASSERT_TRUE(waitUntil([&] { return !reopened.isHubStarting(); }, 30000));
    if (reopened.hubProcessID() != 0)
        harness.launched.append(reopened.hubProcessID());
    EXPECT_FALSE(statuses.contains(adoptedStatus)) << statuses.join(u'|').toStdString();
    EXPECT_TRUE(reopened.isHubRunning());
    EXPECT_TRUE(reopened.isHubManagedByApp());
    EXPECT_NE(reopened.hubProcessID(), dying);
    // A new process ID alone would also fit two services side by side. The old process has to be
    // gone by the time the new one answers.
    EXPECT_FALSE(test::isAlive(dying));
    EXPECT_EQ(harness.departures->departingCount(), 0);
}

} // namespace
} // namespace nimbra
