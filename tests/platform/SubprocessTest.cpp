/*
 * Runs real child processes and checks how they end, what they inherit and who is stopped along
 * with them. A test fills in Options, often with a script from shell(), starts the child, reads
 * its output from a pipe or a redirected file and compares the Termination that waitForExit()
 * returns. Where a further process matters, its pid is printed by the child and then looked up by
 * hasEnded() under /proc, which ties these tests to Linux. After stopAll() the process can start
 * no more children, so a test run after that one in the same process would fail.
 */
#include "platform/Subprocess.h"

#include "support/TestSupport.h"

#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

using namespace nimbra;

namespace {

Subprocess::Options shell(const QString &script)
{
    Subprocess::Options options;
    options.program = QStringLiteral("/bin/sh");
    // Words appended to the arguments later reach the script as $0, $1 and so on, which is how sh
    // -c numbers them.
    options.arguments = {QStringLiteral("-c"), script};
    return options;
}

// The pid a script printed on its first line of standard output.
pid_t readPid(int fd)
{
    QByteArray line;
    char c = 0;
    // Takes one byte at a time so that nothing past the newline leaves the pipe. The call blocks
    // until the script prints. End of file or an error also ends the loop, and an empty line gives
    // 0, which callers reject by asking for a pid above zero.
    while (::read(fd, &c, 1) == 1 && c != '\n')
        line.append(c);
    return pid_t(line.toInt());
}

// Ended: gone, or a zombie waiting for whoever inherited it.
bool hasEnded(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    // The name in parentheses may itself hold spaces or a ")", so the state is looked for after
    // the last one. In "42 (sleep) S 1" that is position 9, and the state S stands at 11. A line
    // without ")" counts as ended.
    const qsizetype close = line.lastIndexOf(')');
    return close < 0 || line.mid(close + 2, 1) == "Z";
}

} // namespace

TEST(Subprocess, ExitStatusSignalAndStartFailure)
{
    struct Case {
        const char *script;
        Termination termination;
    };
    // $$ is the shell's own pid, so the script kills the very process being waited for. The number
    // is an exit status when the flag is false and a signal number when it is true: {true, 15} is
    // death by SIGTERM.
    const Case cases[] = {
            {"exit 0", {false, 0}},
            {"exit 7", {false, 7}},
            {"kill -TERM $$", {true, 15}},
            {"kill -KILL $$", {true, 9}},
    };
    for (const Case &c : cases) {
        auto process = Subprocess::start(shell(QString::fromLatin1(c.script)));
        ASSERT_TRUE(process);
        EXPECT_EQ((*process)->waitForExit(), c.termination) << c.script;
        EXPECT_FALSE((*process)->isRunning());
    }
    // A program that cannot be run makes start() itself fail; it does not appear as a child that
    // exits with an error status.
    Subprocess::Options missing;
    missing.program = QStringLiteral("/nonexistent/program");
    EXPECT_FALSE(Subprocess::start(missing));
}

TEST(Subprocess, ArgumentsFolderEnvironmentAndStreams)
{
    nimbra::test::ScratchHome home;
    const QString out = home.filePath(QStringLiteral("out.txt"));
    const QString err = home.filePath(QStringLiteral("err.txt"));
    // Fixes the order of out.txt: $0 and $1 with a bar after each, the working folder and a
    // newline, then the variable. Only "oops" goes to the error stream, so a mix-up of the two
    // files would show in both comparisons.
    Subprocess::Options options = shell(QStringLiteral(
            "printf '%s|' \"$0\" \"$1\"; pwd; printf '%s' \"$NIMBRA_X\"; cat; echo oops >&2"));
    // Quotes, a space, a line break and non-Latin letters would reveal splitting, quoting or a
    // wrong encoding on the way to the child.
    options.arguments += {QStringLiteral("--message=-a \"b\"\nc"), QStringLiteral("第二")};
    options.workingDirectory = home.path();
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("NIMBRA_X"), QStringLiteral("set"));
    options.environment = environment;
    options.standardOutput = Redirect::toFile(out);
    options.standardError = Redirect::toFile(err);
    auto process = Subprocess::start(options);
    ASSERT_TRUE(process);
    EXPECT_TRUE((*process)->waitForExit().succeeded());
    // Arguments arrive whole and unquoted; standard input is the null device, so cat ends at once.
    EXPECT_EQ(QString::fromUtf8(nimbra::test::readAll(out)),
              QStringLiteral("--message=-a \"b\"\nc|第二|") + home.path()
                      + QStringLiteral("\nset"));
    EXPECT_EQ(nimbra::test::readAll(err), "oops\n");
    // The file created for the redirect is readable and writable by its owner alone.
    EXPECT_EQ(nimbra::test::fileMode(out), 0600);
}

TEST(Subprocess, PipesCarryTheChildsStandardStreams)
{
    Subprocess::Options options;
    options.program = QStringLiteral("/bin/cat");
    options.standardInput = Redirect::pipe();
    options.standardOutput = Redirect::pipe();
    auto process = Subprocess::start(options);
    ASSERT_TRUE(process);
    // Taking the pipe makes this test responsible for closing it. The close after the write is
    // what gives cat its end of file; without it cat would keep reading and the final wait would
    // not return.
    const int in = (*process)->takeStandardInputPipe();
    ASSERT_EQ(::write(in, "hello\n", 6), 6);
    ::close(in);
    // Zeroed and larger than the six bytes expected, so the text stays terminated for the string
    // comparison.
    char buffer[16] = {};
    ASSERT_EQ(::read((*process)->standardOutputPipe(), buffer, sizeof buffer), 6);
    EXPECT_STREQ(buffer, "hello\n");
    EXPECT_TRUE((*process)->waitForExit().succeeded());
}

TEST(Subprocess, TerminateFromAnotherThreadEndsTheChildBySignal)
{
    auto process = Subprocess::start(shell(QStringLiteral("sleep 30")));
    ASSERT_TRUE(process);
    EXPECT_TRUE((*process)->isRunning());
    // A wait that runs out of time yields no Termination and leaves the child running, so it can
    // be waited for again.
    EXPECT_FALSE((*process)->waitForExit(50));
    std::thread stopper([p = *process] { p->terminate(); });
    stopper.join();
    EXPECT_EQ((*process)->waitForExit(), (Termination{true, 15}));
    (*process)->terminate(); // after the end: nothing happens
}

TEST(Subprocess, ChildIgnoringOurSignalDispositionsStillDiesOfTerm)
{
    // The child starts with default handlers even when ours ignore SIGTERM.
    const auto previous = ::signal(SIGTERM, SIG_IGN);
    // An ignored signal stays ignored across exec unless it is reset, so SIGTERM is ignored just
    // around this call. The old handler is back before an assertion can leave the test.
    auto process = Subprocess::start(shell(QStringLiteral("sleep 30")));
    ::signal(SIGTERM, previous);
    ASSERT_TRUE(process);
    (*process)->terminate();
    EXPECT_EQ((*process)->waitForExit(), (Termination{true, 15}));
}

TEST(Subprocess, TerminatingStopsTheWholeGroupWithinTheGracePeriod)
{
    struct Case {
        const char *name;
        const char *script; // prints a grandchild's pid once it is set up
        Termination termination;
    };
    // In the first case SIGTERM is enough for both processes. In the second, sleep inherits the
    // ignored signal from the shell, so both last until SIGKILL follows the grace period. In the
    // third the shell dies of SIGTERM at once and that is what the wait reports, yet the
    // grandchild that ignored it must still be killed.
    const Case cases[] = {
            {"a grandchild left running", "sleep 600 & echo $!; wait", {true, SIGTERM}},
            {"a child and grandchild that ignore SIGTERM",
             "trap '' TERM; sleep 600 & echo $!; wait",
             {true, SIGKILL}},
            {"a grandchild that ignores SIGTERM",
             "sh -c 'trap \"\" TERM; echo $$; exec sleep 600' & wait",
             {true, SIGTERM}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Subprocess::Options options = shell(QString::fromLatin1(c.script));
        options.standardOutput = Redirect::pipe();
        options.terminationGrace = std::chrono::milliseconds(100);
        auto process = Subprocess::start(options);
        ASSERT_TRUE(process);
        const pid_t grandchild = readPid((*process)->standardOutputPipe());
        ASSERT_GT(grandchild, 0);
        std::thread stopper([p = *process] { p->terminate(); });
        // The wait ends, whatever the child does about SIGTERM.
        const auto ended = (*process)->waitForExit(60000);
        // Joined before an assertion can return, because destroying a thread that is still
        // joinable ends the whole program.
        stopper.join();
        if (!ended) {
            (*process)->terminate(SIGKILL);
            (*process)->waitForExit();
            ::kill(grandchild, SIGKILL);
        }
        ASSERT_TRUE(ended);
        EXPECT_EQ(*ended, c.termination);
        // The child's end says nothing about the grandchild, which this process cannot wait for,
        // so /proc is polled instead.
        EXPECT_TRUE(test::waitUntil([&] { return hasEnded(grandchild); }, 10000))
                << "grandchild " << grandchild << " survived";
        ::kill(grandchild, SIGKILL);
    }
}

TEST(Subprocess, ChildrenInheritOnlyTheStandardStreams)
{
    nimbra::test::ScratchHome home;
    const QString listing = home.filePath(QStringLiteral("fds.txt"));
    // A descriptor of ours without close-on-exec, as a launcher might pass one on.
    const int open = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(open, 0);
    // Duplicates onto the lowest free number from 200 up, clear of the standard three, and F_DUPFD
    // leaves close-on-exec off. If the child inherited it, the listing would gain a fourth line
    // with that number.
    const int leaked = ::fcntl(open, F_DUPFD, 200);
    ::close(open);
    ASSERT_GE(leaked, 200);
    // The last check in the loop is expected to fail and would become the script's status, hence
    // the closing exit 0.
    Subprocess::Options options = shell(
            QStringLiteral(
                    "for fd in 0 1 2 %1; do [ -e /proc/$$/fd/$fd ] && echo $fd; done; exit 0")
                    .arg(leaked));
    options.standardOutput = Redirect::toFile(listing);
    // The extra descriptor must still be open during this call, or there would be nothing to
    // inherit.
    auto process = Subprocess::start(options);
    ::close(leaked);
    ASSERT_TRUE(process);
    EXPECT_TRUE((*process)->waitForExit().succeeded());
    EXPECT_EQ(nimbra::test::readAll(listing), "0\n1\n2\n");
}

// Quitting closes the door on new children for the rest of the process: this test runs in a
// process of its own, as every test here does under ctest.
TEST(Subprocess, StopAllEndsEveryChildButSessionsAndStartsNoMore)
{
    nimbra::test::ScratchHome home;
    // Returns only after the script has announced a pid, so traps are set and grandchildren
    // launched before stopAll() runs. With exec the announced pid is the child's own; in the
    // stubborn script it is the grandchild's.
    auto started = [](Subprocess::Options options) {
        options.standardOutput = Redirect::pipe();
        auto process = Subprocess::start(options);
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(process);
        const pid_t announced = readPid((*process)->standardOutputPipe());
        EXPECT_GT(announced, 0);
        return std::pair(*process, announced);
    };
    const auto [stubborn, stubbornGrandchild]
            = started(shell(QStringLiteral("trap '' TERM; sleep 600 & echo $!; wait")));
    const auto [plain, plainPid] = started(shell(QStringLiteral("echo $$; exec sleep 600")));
    Subprocess::Options sessionOptions = shell(QStringLiteral("echo $$; exec sleep 600"));
    sessionOptions.newSession = true;
    const auto [session, sessionPid] = started(sessionOptions);
    // A child whose handle was dropped while it runs is still ours to stop.
    pid_t abandonedPid = 0;
    {
        auto abandoned = started(shell(QStringLiteral("echo $$; exec sleep 600")));
        abandonedPid = abandoned.second;
    }

    EXPECT_TRUE(Subprocess::stopAll(std::chrono::milliseconds(100)));
    // No waitForExit() comes between, so stopAll() itself must have seen these children end.
    EXPECT_FALSE(stubborn->isRunning());
    EXPECT_FALSE(plain->isRunning());
    for (const pid_t pid : {stubbornGrandchild, plainPid, abandonedPid})
        EXPECT_TRUE(test::waitUntil([pid] { return hasEnded(pid); }, 10000)) << pid;
    EXPECT_TRUE(session->isRunning());
    EXPECT_FALSE(hasEnded(sessionPid));

    // The script would succeed if it ran, so the failure can only come from the refusal, which
    // ECANCELED tells apart from a missing program.
    const auto refused = Subprocess::start(shell(QStringLiteral("exit 0")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ECANCELED);

    session->terminate();
    EXPECT_EQ(session->waitForExit(), (Termination{true, SIGTERM}));
}

TEST(Subprocess, ChildrenDieWithUsButSessionsRunOn)
{
    Subprocess::Options options;
    // A helper is needed because the parent has to be killed for this test. It starts three
    // children and prints their pids on one line, separated by spaces.
    options.program = QStringLiteral(NIMBRA_CHILD_STARTER);
    options.standardOutput = Redirect::pipe();
    auto starter = Subprocess::start(options);
    ASSERT_TRUE(starter);
    QByteArray line;
    char c = 0;
    while (::read((*starter)->standardOutputPipe(), &c, 1) == 1 && c != '\n')
        line.append(c);
    const QList<QByteArray> pids = line.split(' ');
    ASSERT_EQ(pids.size(), 3) << line.toStdString();
    struct Case {
        const char *name;
        pid_t pid;
        bool diesWithItsParent;
    };
    const Case cases[] = {
            {"started on the main thread", pid_t(pids[0].toInt()), true},
            {"started on a thread that has ended", pid_t(pids[1].toInt()), true},
            {"a session of its own", pid_t(pids[2].toInt()), false},
    };
    // They must be alive before the parent is killed; otherwise one that had ended early would
    // later pass as having died with it.
    for (const Case &child : cases) {
        ASSERT_GT(child.pid, 0);
        EXPECT_FALSE(hasEnded(child.pid)) << child.name << ": ended with its starting thread";
    }

    (*starter)->terminate(SIGKILL);
    EXPECT_EQ((*starter)->waitForExit(), (Termination{true, SIGKILL}));
    // Cases with the other flag count as satisfied, so ended(true) looks at the first two children
    // and ignores the session.
    const auto ended = [&](bool diesWithItsParent) {
        return std::all_of(std::begin(cases), std::end(cases), [&](const Case &child) {
            return child.diesWithItsParent != diesWithItsParent || hasEnded(child.pid);
        });
    };
    // The result is not used: if time runs out, the loop below names the child that survived.
    test::waitUntil([&] { return ended(true); });
    // Its parent's end reached every child before the wait for the parent returned: a session
    // that was to die with it would have died by now.
    for (const Case &child : cases) {
        EXPECT_EQ(hasEnded(child.pid), child.diesWithItsParent) << child.name;
        // Also cleans up the session, which is expected to be alive here and has no parent left to
        // stop it.
        if (!hasEnded(child.pid))
            ::kill(child.pid, SIGKILL);
    }
}
