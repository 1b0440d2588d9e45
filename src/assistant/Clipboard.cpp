/*
 * Lets a worker thread read and replace the clipboard by having the GUI thread do the work. Both
 * operations pass a small function to onGuiThread, which runs it directly or queues it and waits.
 * The result travels through a shared block guarded by a mutex.
 */
#include "assistant/Clipboard.h"

#include "platform/ClipboardText.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QThread>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace nimbra {

namespace {

// Runs `work` on the GUI thread and waits for its result, checking `stop` while it waits.
// Nothing when there is no application or the wait was given up.
template<typename T>
std::optional<T> onGuiThread(std::function<T()> work, const StopRequested &stop)
{
    QCoreApplication *application = QCoreApplication::instance();
    if (!application)
        return std::nullopt;
    // Queuing to the own thread and then waiting would block the very event loop that has to run
    // the work.
    if (QThread::currentThread() == application->thread())
        return work();

    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<T> result;
    };
    // Shared ownership lets the block outlive a caller that gave up: the queued work may still run
    // later and store its result there.
    auto shared = std::make_shared<Shared>();
    QMetaObject::invokeMethod(
            application,
            [shared, work = std::move(work)] {
                // Runs before the lock is taken, so a slow clipboard does not keep the waiting
                // thread from checking `stop`.
                T value = work();
                const std::lock_guard lock(shared->mutex);
                shared->result = std::move(value);
                shared->done.notify_all();
            },
            Qt::QueuedConnection);
    std::unique_lock lock(shared->mutex);
    while (!shared->result) {
        if (stop && stop())
            return std::nullopt;
        // The wait is cut into 50 ms pieces because nothing signals the condition when `stop`
        // turns true.
        shared->done.wait_for(lock, std::chrono::milliseconds(50));
    }
    return shared->result;
}

} // namespace

std::optional<QString> GuiClipboard::plainText(const StopRequested &stop)
{
    const auto text = onGuiThread<std::optional<QString>>(
            []() -> std::optional<QString> {
                const QMimeData *data = QGuiApplication::clipboard()->mimeData();
                if (!data || !data->hasText())
                    return std::nullopt;
                return data->text();
            },
            stop);
    // The outer optional is empty when no answer came, the inner one when there was no text; the
    // caller sees both as nothing.
    return text ? *text : std::nullopt;
}

void GuiClipboard::replace(const std::optional<QString> &text, const StopRequested &stop)
{
    // The bool merely gives onGuiThread a value to wait for. The text is captured by copy, as the
    // work may run after this call has given up.
    onGuiThread<bool>(
            [text] {
                if (text)
                    putTextOnClipboard(*text);
                else
                    QGuiApplication::clipboard()->clear();
                return true;
            },
            stop);
}

} // namespace nimbra
