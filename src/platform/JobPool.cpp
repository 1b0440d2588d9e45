/*
 * Tracks jobs through weak references, so the list keeps no finished job's state alive. The mutex
 * guards that list, and stopping only sets flags that jobs must check themselves.
 */
#include "platform/JobPool.h"

#include <algorithm>

namespace nimbra {

JobPool::JobPool(int maximumThreads)
{
    m_pool.setMaxThreadCount(maximumThreads);
    // Threads of a pool that is idle end soon; the next job makes a new one.
    m_pool.setExpiryTimeout(10000);
}

JobPool::~JobPool()
{
    // Flags go first, so jobs that check them can end early; the wait after it has no time limit.
    stopAll();
    m_pool.waitForDone();
}

void JobPool::stopAll()
{
    m_stopping.store(true);
    std::lock_guard lock(m_mutex);
    for (const auto &weak : m_jobs)
        if (const auto state = weak.lock())
            state->stopped.store(true, std::memory_order_release);
}

bool JobPool::waitForAll(std::chrono::milliseconds bound)
{
    return m_pool.waitForDone(int(std::min<qint64>(bound.count(), INT_MAX)));
}

int JobPool::activeJobs() const
{
    std::lock_guard lock(m_mutex);
    return int(std::count_if(m_jobs.begin(), m_jobs.end(), [](const auto &weak) {
        const auto state = weak.lock();
        return state && !state->future.isFinished();
    }));
}

void JobPool::remember(const std::shared_ptr<JobStop::State> &state)
{
    std::lock_guard lock(m_mutex);
    // Pruning on each addition keeps the list from growing with finished jobs.
    std::erase_if(m_jobs, [](const auto &weak) {
        const auto job = weak.lock();
        return !job || job->future.isFinished();
    });
    m_jobs.push_back(state);
}

} // namespace nimbra
