#include "platform/Subprocess.h"

#include "support/TestSupport.h"

#include <QThread>

#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

using namespace nimbra;

namespace {

Subprocess::Options shell(const QString &script)
{
    Subprocess::Options options;
    options.program = QStringLiteral("/bin/sh");
    options.arguments = {QStringLiteral("-c"), script};
    return options;
}

} // namespace

TEST(Subprocess, ExitStatusSignalAndStartFailure)
{
    struct Case {
        const char *script;
        Termination termination;
    };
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
    Subprocess::Options missing;
    missing.program = QStringLiteral("/nonexistent/program");
    EXPECT_FALSE(Subprocess::start(missing));
}

TEST(Subprocess, ArgumentsFolderEnvironmentAndStreams)
{
    nimbra::test::ScratchHome home;
    const QString out = home.filePath(QStringLiteral("out.txt"));
    const QString err = home.filePath(QStringLiteral("err.txt"));
    Subprocess::Options options = shell(QStringLiteral(
            "printf '%s|' \"$0\" \"$1\"; pwd; printf '%s' \"$NIMBRA_X\"; cat; echo oops >&2"));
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
    const int in = (*process)->takeStandardInputPipe();
    ASSERT_EQ(::write(in, "hello\n", 6), 6);
    ::close(in);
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
    auto process = Subprocess::start(shell(QStringLiteral("sleep 30")));
    ::signal(SIGTERM, previous);
    ASSERT_TRUE(process);
    (*process)->terminate();
    EXPECT_EQ((*process)->waitForExit(), (Termination{true, 15}));
}
