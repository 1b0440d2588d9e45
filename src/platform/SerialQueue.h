#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace nimbra {

// One worker thread that runs blocks in the order they were queued.
class SerialQueue {
public:
    SerialQueue();
    ~SerialQueue(); // runs what is queued, then stops
    SerialQueue(const SerialQueue &) = delete;
    SerialQueue &operator=(const SerialQueue &) = delete;

    void async(std::function<void()> block);
    // Runs the block on the queue and returns after it (and everything queued before it) ran.
    // Must not be called from the queue itself.
    void sync(const std::function<void()> &block);
    bool isCurrent() const;

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_blocks;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace nimbra
