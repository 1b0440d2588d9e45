#include "platform/MainDispatcher.h"

#include <QCoreApplication>
#include <QThread>

namespace nimbra::mainDispatcher {

void post(std::function<void()> block)
{
    // After the application object is gone there is no main loop left to run the block.
    if (!QCoreApplication::instance())
        return;
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(block), Qt::QueuedConnection);
}

void post(QObject *context, std::function<void()> block)
{
    QMetaObject::invokeMethod(context, std::move(block), Qt::QueuedConnection);
}

bool isMainThread()
{
    return QCoreApplication::instance()
            && QThread::currentThread() == QCoreApplication::instance()->thread();
}

} // namespace nimbra::mainDispatcher
