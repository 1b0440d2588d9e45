#pragma once

#include <QCoreApplication>
#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace nimbra {

// Asked of a job between its steps: true once the pool is being stopped (quitting) or the job's
// future was cancelled. A job that blocks in a child process or on the network is stopped by its
// own service's cancel as well; this is the pool's part.
class JobStop {
public:
    bool isRequested() const
    {
        return m_state->stopped.load(std::memory_order_acquire) || m_state->future.isCanceled();
    }

private:
    friend class JobPool;
    struct State {
        std::atomic<bool> stopped{false};
        QFuture<void> future; // the job's own future, as void
    };
    explicit JobStop(std::shared_ptr<State> state) : m_state(std::move(state)) { }
    std::shared_ptr<State> m_state;
};

// The application's background work: one pool, owned by whoever makes it (the application, or a
// test), whose jobs all end before it does. Answers, installs and probes may each block for
// minutes, so the pool grows to as many threads as there are jobs rather than making one wait.
// Results come back as futures; see `whenDone` for continuing on the main thread.
class JobPool {
public:
    explicit JobPool(int maximumThreads = 64);
    ~JobPool(); // asks every job to stop and waits for all of them
    JobPool(const JobPool &) = delete;
    JobPool &operator=(const JobPool &) = delete;

    // Runs `work(const JobStop &)` on the pool.
    template<typename Work>
    auto run(Work work) -> QFuture<std::invoke_result_t<Work &, const JobStop &>>
    {
        using Result = std::invoke_result_t<Work &, const JobStop &>;
        auto promise = std::make_shared<QPromise<Result>>();
        QFuture<Result> future = promise->future();
        auto state = std::make_shared<JobStop::State>();
        state->future = QFuture<void>(future);
        state->stopped.store(m_stopping.load(), std::memory_order_release);
        promise->start();
        remember(state);
        m_pool.start([promise, state, work = std::move(work)]() mutable {
            const JobStop stop(state);
            if constexpr (std::is_void_v<Result>) {
                work(stop);
            } else {
                promise->addResult(work(stop));
            }
            promise->finish();
        });
        return future;
    }

    // Asks every running and queued job to stop. New jobs started afterwards see the stop too.
    void stopAll();
    // Waits up to `bound` for every job to end; true when none is left.
    bool waitForAll(std::chrono::milliseconds bound);
    // Jobs started and not yet ended.
    int activeJobs() const;

private:
    void remember(const std::shared_ptr<JobStop::State> &state);

    QThreadPool m_pool;
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_mutex; // guards m_jobs
    std::vector<std::weak_ptr<JobStop::State>> m_jobs;
};

// Runs `continuation(result)` on `context`'s thread once `future` has a result, unless `context`
// is destroyed first or the future was cancelled: the continuation then never runs. (A watcher
// owned by the context, so there is no moment where a dying context is still posted to.)
template<typename T, typename Continuation>
void whenDone(const QFuture<T> &future, QObject *context, Continuation continuation)
{
    auto *watcher = new QFutureWatcher<T>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher,
                     [watcher, continuation = std::move(continuation)]() mutable {
                         watcher->deleteLater();
                         const QFuture<T> done = watcher->future();
                         if (done.isCanceled())
                             return;
                         if constexpr (std::is_void_v<T>) {
                             continuation();
                         } else if (done.resultCount() > 0) {
                             continuation(done.result());
                         }
                     });
    watcher->setFuture(future);
}

// A way back to the main thread from any thread, for what a job reports while it runs (its result
// goes through `whenDone`) and for answers that may come on any thread. What is posted runs on the
// main thread in the order posted, after anything posted before it, and never once `context` is
// gone. Made on the main thread, where `context` lives; copies may travel to any thread.
class Relay {
public:
    explicit Relay(QObject *context) : m_context(std::make_shared<QPointer<QObject>>(context)) { }

    template<typename Work>
    void post(Work work) const
    {
        QCoreApplication *application = QCoreApplication::instance();
        if (!application)
            return;
        // The guard is only ever read on the main thread, where the context is destroyed.
        QMetaObject::invokeMethod(
                application,
                [context = m_context, work = std::move(work)]() mutable {
                    if (!context->isNull())
                        work();
                },
                Qt::QueuedConnection);
    }

private:
    std::shared_ptr<QPointer<QObject>> m_context;
};

} // namespace nimbra
