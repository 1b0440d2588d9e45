/*
 * Drives WorkspaceSaveCoordinator with real stores in a scratch folder and checks which states
 * reach the disk and which handlers run. GatedStore stops a write part-way, so a test can schedule
 * more states at a known moment and then let the write go on. Each state carries its name in
 * customMemory, which the store records when a save begins and memoryInFile reads back from disk.
 * Handlers count their calls in shared records, and settle gives late calls a chance to arrive
 * before the counts are checked.
 */
#include "StoreTestSupport.h"
#include "storage/WorkspaceJson.h"
#include "storage/WorkspaceSaveCoordinator.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace nimbra {
namespace {

using test::readAll;

bool onMainThread()
{
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

WorkspaceState stateNamed(const QString &name)
{
    WorkspaceState state{.version = 1,
                         .conversations = {test::conversation(QStringLiteral("t"))},
                         .customMemory = name};
    state.selectedConversationID = state.conversations[0].id;
    return state;
}

// A real store that records what it is asked to save and can hold a write until released.
class GatedStore : public WorkspacePersistenceStore {
public:
    using WorkspacePersistenceStore::WorkspacePersistenceStore;

    // Records the state before blocking, so waitForSaves can return while the write is still held.
    // Waiting on the condition gives up the mutex, which lets release() in. The inner scope ends
    // before the real save, so the gate is not locked during disk work.
    tl::expected<SaveOutcome, StoreError> save(const WorkspaceState &state) override
    {
        {
            std::unique_lock lock(m_gateMutex);
            m_saved.append(state.customMemory);
            m_savedOnMainThread = m_savedOnMainThread || QThread::currentThread() == qApp->thread();
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return !m_holding; });
        }
        return WorkspacePersistenceStore::save(state);
    }

    // Call this before scheduling: a save that has already passed the gate is not stopped.
    void hold()
    {
        std::lock_guard lock(m_gateMutex);
        m_holding = true;
    }
    void release()
    {
        {
            std::lock_guard lock(m_gateMutex);
            m_holding = false;
        }
        m_changed.notify_all();
    }
    // Waits until `count` saves have begun.
    bool waitForSaves(qsizetype count)
    {
        // m_saved is never cleared, so the count covers all saves since the store was created, not
        // those since the last wait. The result is false after ten seconds, which keeps a stuck
        // coordinator from hanging the test here.
        std::unique_lock lock(m_gateMutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return m_saved.size() >= count; });
    }
    QStringList saved()
    {
        std::lock_guard lock(m_gateMutex);
        return m_saved;
    }
    bool savedOnMainThread()
    {
        std::lock_guard lock(m_gateMutex);
        return m_savedOnMainThread;
    }

private:
    std::mutex m_gateMutex;
    std::condition_variable m_changed;
    bool m_holding = false;
    QStringList m_saved;
    bool m_savedOnMainThread = false;
};

// Main-thread handler calls, shared with the handler so that a late call never touches a dead test.
struct HandlerCalls {
    int count = 0;
    bool allOnMainThread = true;
    QStringList paths;
};

class SaveCoordinatorTest : public ::testing::Test {
protected:
    std::shared_ptr<GatedStore> makeStore(const QString &name)
    {
        return std::make_shared<GatedStore>(m_home.path() + u'/' + name);
    }
    // A store whose folder lies under a regular file, so every save fails.
    std::shared_ptr<GatedStore> makeFailingStore()
    {
        test::writeAll(m_home.filePath(QStringLiteral("plain-file")), "x");
        return std::make_shared<GatedStore>(m_home.filePath(QStringLiteral("plain-file/Nimbra")));
    }
    static QString memoryInFile(const GatedStore &store)
    {
        const auto decoded = decodeWorkspaceState(readAll(store.statePath()));
        // The placeholder turns an undecodable file into a readable mismatch.
        return decoded ? decoded->customMemory : QStringLiteral("<unreadable>");
    }
    std::shared_ptr<HandlerCalls> installFailureHandler()
    {
        auto calls = std::make_shared<HandlerCalls>();
        m_coordinator.setFailureHandler(&m_context, [calls] {
            ++calls->count;
            calls->allOnMainThread = calls->allOnMainThread && onMainThread();
        });
        return calls;
    }
    // Lets every handler already queued for the main thread run.
    void settle()
    {
        // Writes must finish first, since one still running could queue a handler call after the
        // events were processed. The second pass picks up calls that arrive behind the first.
        m_coordinator.waitForPendingWrites();
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

    // Members are destroyed in reverse order, so the coordinator goes before the context object
    // and the folder its stores write to.
    test::ScratchHome m_home;
    QObject m_context; // what the handlers belong to
    WorkspaceSaveCoordinator m_coordinator;
};

TEST_F(SaveCoordinatorTest, StatesScheduledDuringAWriteAreFoldedIntoOneWriteOfTheLatest)
{
    const auto store = makeStore(QStringLiteral("Nimbra"));
    store->hold();
    m_coordinator.schedule(stateNamed(QStringLiteral("s0")), store);
    // Without this wait s0 might still be pending when s1 arrives and be replaced by it, and the
    // expected pair of s0 and s3 would not hold.
    ASSERT_TRUE(store->waitForSaves(1));
    for (const char *name : {"s1", "s2", "s3"})
        m_coordinator.schedule(stateNamed(QString::fromLatin1(name)), store);
    store->release();
    m_coordinator.waitForPendingWrites();

    EXPECT_EQ(store->saved(), (QStringList{QStringLiteral("s0"), QStringLiteral("s3")}));
    EXPECT_EQ(memoryInFile(*store), QStringLiteral("s3"));
    EXPECT_FALSE(store->savedOnMainThread());
}

TEST_F(SaveCoordinatorTest, WaitingReturnsOnlyAfterTheLastScheduledWrite)
{
    m_coordinator.waitForPendingWrites(); // nothing scheduled: returns at once

    const auto store = makeStore(QStringLiteral("Nimbra"));
    store->hold();
    m_coordinator.schedule(stateNamed(QStringLiteral("first")), store);
    ASSERT_TRUE(store->waitForSaves(1));
    m_coordinator.schedule(stateNamed(QStringLiteral("last")), store);
    // Release from elsewhere while this thread is (most likely) already waiting.
    std::thread releaser([store] {
        QThread::msleep(50);
        store->release();
    });
    m_coordinator.waitForPendingWrites();
    // The file is read right after the wait returns and before the join, so that joining cannot
    // hide a wait that returned too early. The join must still come before any early return,
    // because destroying a joinable std::thread ends the program.
    const QString inFile = memoryInFile(*store);
    releaser.join();

    EXPECT_EQ(inFile, QStringLiteral("last"));
    EXPECT_EQ(store->saved(), (QStringList{QStringLiteral("first"), QStringLiteral("last")}));
}

TEST_F(SaveCoordinatorTest, OnlyTheLatestStoreWritesWhenTheStoreChangesWhilePending)
{
    const auto busy = makeStore(QStringLiteral("Busy"));
    const auto storeA = makeStore(QStringLiteral("A"));
    const auto storeB = makeStore(QStringLiteral("B"));
    busy->hold();
    m_coordinator.schedule(stateNamed(QStringLiteral("busy")), busy);
    ASSERT_TRUE(busy->waitForSaves(1));
    // The pending state and its store are replaced together: "b" for storeB displaces "a" for
    // storeA, so "a" is written nowhere and storeA's folder is never created.
    m_coordinator.schedule(stateNamed(QStringLiteral("a")), storeA);
    m_coordinator.schedule(stateNamed(QStringLiteral("b")), storeB);
    busy->release();
    m_coordinator.waitForPendingWrites();

    EXPECT_TRUE(storeA->saved().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(storeA->directory()));
    EXPECT_EQ(storeB->saved(), QStringList{QStringLiteral("b")});
    EXPECT_EQ(memoryInFile(*storeB), QStringLiteral("b"));
    EXPECT_EQ(memoryInFile(*busy), QStringLiteral("busy"));
}

TEST_F(SaveCoordinatorTest, EachFailedSaveRunsTheHandlerOnceOnTheMainThread)
{
    const auto calls = installFailureHandler();
    const auto failing = makeFailingStore();
    m_coordinator.schedule(stateNamed(QStringLiteral("lost")), failing);
    ASSERT_TRUE(test::waitUntil([&] { return calls->count >= 1; }));
    // The wait above ends at the first call; settling lets a wrong second call show up in the
    // count.
    settle();
    EXPECT_EQ(calls->count, 1);

    // Two failures within one drain: one write held while the second state arrives.
    failing->hold();
    m_coordinator.schedule(stateNamed(QStringLiteral("lost 2")), failing);
    // Two, because the save of "lost" was the first on this store. Once "lost 2" has begun, "lost
    // 3" cannot replace it, so both fail and the count goes from 1 to 3.
    ASSERT_TRUE(failing->waitForSaves(2));
    m_coordinator.schedule(stateNamed(QStringLiteral("lost 3")), failing);
    failing->release();
    ASSERT_TRUE(test::waitUntil([&] { return calls->count >= 3; }));
    settle();
    EXPECT_EQ(calls->count, 3);
    EXPECT_TRUE(calls->allOnMainThread);

    // A later state with a working store is written again.
    const auto working = makeStore(QStringLiteral("Nimbra"));
    m_coordinator.schedule(stateNamed(QStringLiteral("kept")), working);
    settle();
    EXPECT_EQ(memoryInFile(*working), QStringLiteral("kept"));
    EXPECT_EQ(calls->count, 3);
}

TEST_F(SaveCoordinatorTest, FailuresBeforeAHandlerIsInstalledAreNotReportedLater)
{
    const auto failing = makeFailingStore();
    m_coordinator.schedule(stateNamed(QStringLiteral("lost")), failing);
    settle();
    const auto calls = installFailureHandler();
    settle();
    EXPECT_EQ(calls->count, 0);
    // Shows that the save was really attempted, so the zero count does not come from a write that
    // never ran.
    EXPECT_EQ(failing->saved(), QStringList{QStringLiteral("lost")});
}

TEST_F(SaveCoordinatorTest, AHandlerWhoseContextIsGoneIsNeverRun)
{
    auto context = std::make_unique<QObject>();
    int calls = 0;
    m_coordinator.setFailureHandler(context.get(), [&calls] { ++calls; });
    const auto failing = makeFailingStore();
    failing->hold();
    m_coordinator.schedule(stateNamed(QStringLiteral("lost")), failing);
    // The save must have begun while the context still exists, so that the context disappears
    // between the start of the save and its failure.
    ASSERT_TRUE(failing->waitForSaves(1));
    context.reset(); // the window closes while its save fails
    failing->release();
    settle();
    EXPECT_EQ(calls, 0);
}

TEST_F(SaveCoordinatorTest, KeptAsideFileIsReportedOnceOnTheMainThread)
{
    const auto store = makeStore(QStringLiteral("Nimbra"));
    QDir().mkpath(store->directory());
    const QByteArray bad = QByteArrayLiteral("{\"version\":");
    test::writeAll(store->statePath(), bad);
    ASSERT_FALSE(store->load());

    auto reported = std::make_shared<HandlerCalls>();
    m_coordinator.setKeptAsideHandler(&m_context, [reported](const QString &path) {
        ++reported->count;
        reported->paths.append(path);
        reported->allOnMainThread = reported->allOnMainThread && onMainThread();
    });
    const auto failures = installFailureHandler();
    m_coordinator.schedule(stateNamed(QStringLiteral("fresh")), store);
    ASSERT_TRUE(test::waitUntil([&] { return reported->count >= 1; }));
    // The report shows that saving "fresh" has begun, so "fresher" cannot replace it and makes a
    // second save, which must not report the file again.
    m_coordinator.schedule(stateNamed(QStringLiteral("fresher")), store);
    settle();

    EXPECT_EQ(reported->count, 1);
    EXPECT_TRUE(reported->allOnMainThread);
    ASSERT_EQ(reported->paths.size(), 1);
    // The file set aside must hold the unreadable bytes unchanged.
    EXPECT_EQ(readAll(reported->paths[0]), bad);
    EXPECT_EQ(memoryInFile(*store), QStringLiteral("fresher"));
    EXPECT_EQ(failures->count, 0);
}

} // namespace
} // namespace nimbra
