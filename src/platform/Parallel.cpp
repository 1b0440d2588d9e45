/*
 * Shares out loop indexes through one atomic counter, so a thread that finishes early simply takes
 * the next.
 */
#include "platform/Parallel.h"

#include <QThread>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace nimbra {

void parallelFor(qsizetype count, FunctionRef<void(qsizetype index)> body, int maximumThreads)
{
    if (maximumThreads <= 0)
        maximumThreads = QThread::idealThreadCount();
    // A count of 0 still gives one thread, the caller, which finds no index to run.
    const qsizetype threads = std::clamp<qsizetype>(count, 1, std::max(1, maximumThreads));
    std::atomic<qsizetype> next{0};
    auto work = [&] {
        for (qsizetype i = next++; i < count; i = next++)
            body(i);
    };
    std::vector<std::thread> helpers;
    helpers.reserve(size_t(threads - 1));
    for (qsizetype t = 1; t < threads; ++t)
        helpers.emplace_back(work);
    work();
    // The helpers use this function's locals by reference, so they must end before it returns.
    for (auto &helper : helpers)
        helper.join();
}

} // namespace nimbra
