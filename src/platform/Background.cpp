/*
 * Counts a job before its thread starts and uncounts it once the job returns, so activeJobs() also
 * includes jobs whose thread is still starting.
 */
#include "platform/Background.h"

#include <QThread>

#include <atomic>

namespace nimbra::background {

namespace {
std::atomic<int> running{0};
}

void run(std::function<void()> job)
{
    ++running;
    QThread *thread = QThread::create([job = std::move(job)] {
        job();
        --running;
    });
    // The thread object has no parent, so it deletes itself through its own finished signal.
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

int activeJobs()
{
    return running;
}

} // namespace nimbra::background
