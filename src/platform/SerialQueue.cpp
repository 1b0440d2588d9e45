/*
 * Runs blocks one at a time, in the order they were queued, on a thread of its own.
 */
#include "platform/SerialQueue.h"

#include <future>

namespace nimbra {

SerialQueue::SerialQueue() : m_thread([this] { run(); })
{ }

SerialQueue::~SerialQueue()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void SerialQueue::async(std::function<void()> block)
{
    {
        std::lock_guard lock(m_mutex);
        m_blocks.push_back(std::move(block));
    }
    m_wake.notify_one();
}

// Must not be called from a block on this queue: the thread would wait for itself forever.
void SerialQueue::sync(const std::function<void()> &block)
{
    std::promise<void> done;
    async([&] {
        block();
        done.set_value();
    });
    done.get_future().wait();
}

bool SerialQueue::isCurrent() const
{
    return std::this_thread::get_id() == m_thread.get_id();
}

void SerialQueue::run()
{
    for (;;) {
        std::function<void()> block;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_blocks.empty(); });
            // Stopping alone does not end the loop, so blocks still queued at destruction run
            // first.
            if (m_blocks.empty())
                return;
            block = std::move(m_blocks.front());
            m_blocks.pop_front();
        }
        // Runs with the mutex released, so a block may call async() itself.
        block();
    }
}

} // namespace nimbra
