#pragma once

#include <QObject>

#include <sys/types.h>

class QSocketNotifier;

namespace nimbra {

// Tells once, on the thread that made it, that a child process has ended. Made while the child is
// ours and not yet reaped, so the descriptor it watches is that child's, whoever reaps it later.
class ProcessEndWatch : public QObject {
    Q_OBJECT
public:
    // None when the child cannot be watched (it is gone already, or no descriptor is left).
    static ProcessEndWatch *watch(pid_t pid, QObject *parent);
    ~ProcessEndWatch() override;

signals:
    void ended();

private:
    ProcessEndWatch(int descriptor, QObject *parent);
    int m_descriptor = -1;
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace nimbra
