/*
 * Runs jobs on real threads and checks where their results arrive, how a stop reaches them and
 * when a continuation is dropped. Jobs work off the test thread, while continuations and relayed
 * reports come back to it as it waits or processes events, so what those write needs no lock.
 * Latches hold a job or the test at a chosen point, so that a context can be destroyed or a future
 * cancelled at a known moment.
 */
#include "platform/JobPool.h"

#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>

using namespace nimbra;
using namespace std::chrono_literals;

namespace {

// Blocks a job until the test lets it go.
struct Gate {
    // Good for one release: the latch then stays open, and a second count_down would take it below
    // zero, which is undefined.
    std::latch open{1};
    void release() { open.count_down(); }
};

} // namespace

TEST(JobPool, AResultContinuesOnTheContextsThread)
{
    JobPool pool;
    QObject context;
    QThread *ranOn = nullptr;
    std::optional<int> result;
    whenDone(pool.run([](const JobStop &) { return QThread::currentThread(); }), &context,
             [&](QThread *jobThread) {
                 EXPECT_NE(jobThread, QThread::currentThread()) << "the work ran off this thread";
                 ranOn = QThread::currentThread();
             });
    whenDone(pool.run([](const JobStop &) { return 42; }), &context,
             [&](int value) { result = value; });
    ASSERT_TRUE(test::waitUntil([&] { return ranOn && result; }));
    EXPECT_EQ(ranOn, context.thread());
    EXPECT_EQ(*result, 42);
}

TEST(JobPool, QuittingStopsEveryJobAndWaitsOnlyAsLongAsItIsTold)
{
    JobPool pool;
    std::atomic<int> sawStop{0};
    for (int i = 0; i < 3; ++i)
        pool.run([&](const JobStop &stop) {
            while (!stop.isRequested())
                QThread::msleep(1);
            ++sawStop;
        });
    Gate gate;
    pool.run([&](const JobStop &) { gate.open.wait(); }); // deaf to the stop

    pool.stopAll();
    // Four jobs are running; the three that poll the stop return, which leaves the gated one as
    // the single active job.
    ASSERT_TRUE(test::waitUntil([&] { return sawStop == 3 && pool.activeJobs() == 1; }, 60000));
    EXPECT_FALSE(pool.waitForAll(50ms)) << "one job does not listen";

    bool lateSawStop = false;
    pool.run([&](const JobStop &stop) { lateSawStop = stop.isRequested(); });
    // Opened only after the late job is handed over, so that job is started while the pool is
    // still stopping.
    gate.release();
    EXPECT_TRUE(pool.waitForAll(60s));
    EXPECT_TRUE(lateSawStop) << "a job started while quitting is told at once";
    EXPECT_EQ(pool.activeJobs(), 0);
}

TEST(JobPool, AContinuationWhoseContextIsGoneOrWhoseFutureWasCancelledNeverRuns)
{
    JobPool pool;
    Gate gate;
    bool ranForGoneContext = false;
    auto context = std::make_unique<QObject>();
    whenDone(pool.run([&](const JobStop &) {
        gate.open.wait();
        return 1;
    }),
             context.get(), [&](int) { ranForGoneContext = true; });

    QObject kept;
    bool ranForCancelled = false;
    std::atomic<bool> jobSawCancel = false;
    std::latch started{1};
    QFuture<void> cancelled = pool.run([&](const JobStop &stop) {
        started.count_down();
        while (!stop.isRequested())
            QThread::msleep(1);
        jobSawCancel = true;
    });
    whenDone(cancelled, &kept, [&] { ranForCancelled = true; });
    // If the future were cancelled before the job began, the job might not run at all and
    // jobSawCancel would stay false.
    started.wait();
    cancelled.cancel();

    // The context has to go before the gate opens, so that the job's result arrives with nobody
    // left to receive it.
    context.reset();
    gate.release();
    ASSERT_TRUE(pool.waitForAll(60s));
    // Gives a continuation that was queued by mistake the chance to run, without which the checks
    // below would prove nothing.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_FALSE(ranForGoneContext);
    EXPECT_FALSE(ranForCancelled);
    EXPECT_TRUE(jobSawCancel) << "cancelling the future is the job's stop";
}

TEST(JobPool, ReportsReachTheMainThreadInOrderBeforeTheResultAndNeverAfterTheirContext)
{
    JobPool pool;
    QObject context;
    QStringList seen;
    bool allOnMain = true;
    const Relay relay(&context);
    auto record = [&](const QString &what) {
        allOnMain = allOnMain && QThread::currentThread() == context.thread();
        seen.append(what);
    };
    whenDone(pool.run([&, relay](const JobStop &) {
        for (const QString &step : {QStringLiteral("a"), QStringLiteral("b")})
            relay.post([&, step] { record(step); });
        return QStringLiteral("result");
    }),
             &context, [&](const QString &result) { record(result); });
    ASSERT_TRUE(test::waitUntil([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen,
              (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("result")}));
    EXPECT_TRUE(allOnMain);

    // A report posted while its context still lives, run after it is gone: dropped.
    bool ranForGone = false;
    auto gone = std::make_unique<QObject>();
    Gate gate;
    pool.run([&, relay = Relay(gone.get())](const JobStop &) {
        relay.post([&] { ranForGone = true; });
        gate.release();
    });
    // Returns once the report is posted. No events are processed before the reset, so the report
    // is still queued when its context dies.
    gate.open.wait();
    gone.reset();
    ASSERT_TRUE(pool.waitForAll(60s));
    QCoreApplication::processEvents();
    EXPECT_FALSE(ranForGone);
}
