#include "platform/Memory.h"

#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <malloc.h>

namespace nimbra {

namespace {

constexpr int settleMs = 500;
std::atomic_bool pending{false};

void release()
{
    pending = false;
    ::malloc_trim(0);
}

} // namespace

void releaseFreeMemorySoon()
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) {
        release();
        return;
    }
    if (pending.exchange(true))
        return;
    // The application object's thread runs the timer, whichever thread asks.
    QMetaObject::invokeMethod(
            app, [] { QTimer::singleShot(settleMs, release); }, Qt::QueuedConnection);
}

} // namespace nimbra
