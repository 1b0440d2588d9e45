/*
 * Checks that a serial queue runs blocks in order on one thread of its own, that sync waits for
 * what was queued before it, and that destruction finishes the queue. A promise serves as a gate
 * that holds the first block back, so later steps demonstrably have to wait.
 */
#include "platform/SerialQueue.h"
#include "support/TestSupport.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace nimbra {
namespace {

TEST(SerialQueue, RunsBlocksInOrderOnItsOwnThread)
{
    SerialQueue queue;
    std::vector<int> order; // touched only on the queue
    std::atomic<bool> allOnQueue = true;
    for (int i = 0; i < 1000; ++i) {
        queue.async([&, i] {
            allOnQueue = allOnQueue && queue.isCurrent();
            order.push_back(i);
        });
    }
    std::vector<int> seen;
    // Copies the list on the queue after the 1000 earlier blocks, so the test thread can read its
    // copy without a lock.
    queue.sync([&] { seen = order; });
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(seen[size_t(i)], i);
    EXPECT_TRUE(allOnQueue);
    EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, SyncWaitsForEarlierBlocks)
{
    SerialQueue queue;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<int> done = 0;
    queue.async([&] {
        opened.wait();
        ++done;
    });
    queue.async([&] { ++done; });
    // Held back by the gate, so sync must still be waiting when the gate opens.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gate.set_value();
    });
    int seenInSync = -1;
    queue.sync([&] { seenInSync = done; });
    opener.join();
    // Both earlier blocks have counted; a sync that did not wait would see 0.
    EXPECT_EQ(seenInSync, 2);
}

TEST(SerialQueue, DestructorRunsWhatIsQueued)
{
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    auto count = std::make_shared<std::atomic<int>>(0);
    std::thread opener;
    {
        SerialQueue queue;
        queue.async([opened] { opened.wait(); });
        for (int i = 0; i < 100; ++i)
            queue.async([count] { ++*count; });
        // Blocks queued by a running block still run.
        queue.async([&queue, count] { queue.async([count] { *count += 1000; }); });
        // Opens the gate from another thread, since this one is about to block in the queue's
        // destructor.
        opener = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            gate.set_value();
        });
    }
    opener.join();
    // 100 single steps plus 1000 from the nested block.
    EXPECT_EQ(*count, 1100);
}

} // namespace
} // namespace nimbra
