#pragma once

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QPromise>
#include <QTimer>

#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>

// Steps of the account controller's operations as futures on the main thread. Every step runs
// later, from the event loop (never inside the call that asked for it), on its context's thread,
// and not at all once its context is gone: the chain then ends cancelled, and nothing after it
// runs. (QFuture::then with a context asserts on a context destroyed meanwhile in Qt 6.4; a
// watcher owned by the context cannot outlive it.)
namespace nimbra::futures {

namespace detail {

template<typename T>
struct Unwrapped {
    using type = T;
    static constexpr bool nested = false;
};
template<typename T>
struct Unwrapped<QFuture<T>> {
    using type = T;
    static constexpr bool nested = true;
};

template<typename T, typename F>
struct Invoked {
    using type = std::invoke_result_t<F &, T>;
};
template<typename F>
struct Invoked<void, F> {
    using type = std::invoke_result_t<F &>;
};

template<typename T>
bool hasResult(const QFuture<T> &future)
{
    if constexpr (std::is_void_v<T>)
        return !future.isCanceled();
    else
        return !future.isCanceled() && future.resultCount() > 0;
}

template<typename T>
void cancel(QPromise<T> &promise)
{
    promise.future().cancel();
    promise.finish();
}

// Passes what `future` ended with on to `promise`.
template<typename T>
void settle(QPromise<T> &promise, const QFuture<T> &future)
{
    if (!hasResult(future)) {
        cancel(promise);
        return;
    }
    if constexpr (!std::is_void_v<T>)
        promise.addResult(future.result());
    promise.finish();
}

// Calls `body(future)` on `context`'s thread once `future` has finished, unless the context is
// destroyed first.
template<typename T, typename Body>
void whenFinished(const QFuture<T> &future, QObject *context, Body body)
{
    auto *watcher = new QFutureWatcher<T>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher,
                     [watcher, body = std::move(body)]() mutable {
                         watcher->deleteLater();
                         body(watcher->future());
                     });
    watcher->setFuture(future);
}

template<typename T, typename F>
decltype(auto) call(F &next, const QFuture<T> &done)
{
    if constexpr (std::is_void_v<T>)
        return next();
    else
        return next(done.result());
}

} // namespace detail

template<typename T>
QFuture<std::decay_t<T>> ready(T &&value)
{
    return QtFuture::makeReadyFuture(std::forward<T>(value));
}

inline QFuture<void> ready()
{
    return QtFuture::makeReadyFuture();
}

// The next step: `next(result)` (or `next()` after a QFuture<void>) on `context`, once `future`
// has its result. The returned future carries what `next` returns, or, when that is a future, what
// that future ends with.
template<typename T, typename F>
auto then(const QFuture<T> &future, QObject *context, F next)
{
    using Raw = typename detail::Invoked<T, F>::type;
    using R = typename detail::Unwrapped<Raw>::type;
    auto promise = std::make_shared<QPromise<R>>();
    QFuture<R> result = promise->future();
    promise->start();
    detail::whenFinished(
            future, context,
            [promise, context, next = std::move(next)](const QFuture<T> &done) mutable {
                if (!detail::hasResult(done)) {
                    detail::cancel(*promise);
                    return;
                }
                if constexpr (detail::Unwrapped<Raw>::nested) {
                    const QFuture<R> inner = detail::call<T>(next, done);
                    detail::whenFinished(inner, context, [promise](const QFuture<R> &ended) {
                        detail::settle(*promise, ended);
                    });
                } else if constexpr (std::is_void_v<R>) {
                    detail::call<T>(next, done);
                    promise->finish();
                } else {
                    promise->addResult(detail::call<T>(next, done));
                    promise->finish();
                }
            });
    return result;
}

// The end of a chain for callers that pass a callback: `done(result)` (or `done()`) on `context`
// once `future` has its result; an empty `done` is fine.
template<typename T, typename F>
void finally(const QFuture<T> &future, QObject *context, F done)
{
    detail::whenFinished(future, context,
                         [done = std::move(done)](const QFuture<T> &ended) mutable {
                             if (!detail::hasResult(ended))
                                 return;
                             if constexpr (std::is_constructible_v<bool, F &>) {
                                 if (!done)
                                     return;
                             }
                             if constexpr (std::is_void_v<T>)
                                 done();
                             else
                                 done(ended.result());
                         });
}

// Finished after `delay`, from `context`'s timers; cancelled when the context goes first.
inline QFuture<void> after(std::chrono::milliseconds delay, QObject *context)
{
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> future = promise->future();
    promise->start();
    QTimer::singleShot(delay, context, [promise] { promise->finish(); });
    return future;
}

} // namespace nimbra::futures
