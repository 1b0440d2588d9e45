/*
 * Turns a process descriptor into a one-time Qt signal: watch() opens the descriptor, the
 * constructor puts a read notifier on it, and the destructor closes it.
 */
#include "account/ProcessEndWatch.h"

#include <QSocketNotifier>

#include <sys/syscall.h>
#include <unistd.h>

namespace nimbra {

ProcessEndWatch *ProcessEndWatch::watch(pid_t pid, QObject *parent)
{
    const int descriptor = int(::syscall(SYS_pidfd_open, pid, 0));
    if (descriptor < 0)
        return nullptr;
    return new ProcessEndWatch(descriptor, parent);
}

ProcessEndWatch::ProcessEndWatch(int descriptor, QObject *parent)
    : QObject(parent), m_descriptor(descriptor)
{
    // The descriptor turns readable when the child ends.
    m_notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        // The descriptor stays readable once the child has ended, so a notifier left enabled would
        // fire again on every pass of the event loop.
        m_notifier->setEnabled(false);
        emit ended();
    });
}

ProcessEndWatch::~ProcessEndWatch()
{
    delete m_notifier; // before its descriptor closes
    ::close(m_descriptor);
}

} // namespace nimbra
