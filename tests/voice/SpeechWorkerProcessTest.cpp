// The speech worker's process as the window's end sees it: closing returns without waiting for
// the worker, which is still reaped (or stopped) afterwards.
#include "voice/SpeechWorkerProcess.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

using namespace nimbra;
using namespace std::chrono_literals;

namespace {

constexpr int reapWaitMs = 60000; // generous: a loaded machine under sanitizers

// Gone from the process table: ended and reaped.
bool reaped(pid_t pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

} // namespace

TEST(SpeechWorkerProcess, ClosingNeverWaitsForTheWorker)
{
    // Neither worker reads its input, so neither exits when it is closed.
    struct Case {
        const char *name;
        const char *script; // $GO: a file that appears after the close; $MARK: written on exit
        std::chrono::milliseconds exitWait;
        bool exitsByItself;
    };
    const Case cases[] = {
            // Told to exit only once closing has returned: a close that waited would have
            // stopped it first.
            {"a worker that exits when told after the close",
             "while [ ! -e \"$GO\" ]; do sleep 0.02; done\necho done > \"$MARK\"\n", 10min, true},
            {"a worker that never exits by itself", "while :; do sleep 0.02; done\n", 0ms, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir project;
        ASSERT_TRUE(project.isValid());
        const QString go = project.filePath(QStringLiteral("go"));
        const QString mark = project.filePath(QStringLiteral("mark"));
        const test::ScopedEnvironmentVariable goVariable("GO", QFile::encodeName(go));
        const test::ScopedEnvironmentVariable markVariable("MARK", QFile::encodeName(mark));
        const QString python = project.filePath(QStringLiteral(".venv/bin/python"));
        QDir().mkpath(QFileInfo(python).path());
        test::writeAll(python, QByteArray("#!/bin/sh\n") + c.script);
        QFile::setPermissions(python, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        auto launched = SpeechWorkerProcess::launch(project.path(), c.exitWait);
        ASSERT_TRUE(launched) << launched.error().toStdString();
        const pid_t pid = (*launched)->processId();
        ASSERT_GT(pid, 0);
        launched->reset();
        test::writeAll(go, "");
        if (c.exitsByItself) {
            EXPECT_TRUE(test::waitUntil([&] { return QFileInfo::exists(mark); }, reapWaitMs))
                    << "the worker was stopped before it was told to exit";
        }
        EXPECT_TRUE(test::waitUntil([&] { return reaped(pid); }, reapWaitMs));
    }
}
