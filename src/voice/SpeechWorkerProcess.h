#pragma once

#include "platform/Subprocess.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <tl/expected.hpp>

#include <chrono>
#include <memory>

class QSocketNotifier;

namespace nimbra {

// The speech worker as a child process: `<project>/.venv/bin/python scripts/tts_worker.py` in the
// project folder, our environment, its standard error on the null device. Both pipes are
// non-blocking and served on the thread that launched it, so neither a busy worker nor a long
// request line ever blocks that thread.
//
// A write to a worker that has gone reports a failure (never SIGPIPE). When the worker closes its
// output (it has ended, or can say nothing more) `ended` is emitted once.
//
// Nothing here ends the worker while the application runs. Destroying this object closes the
// worker's input, which tells it to exit, and returns at once: a thread of its own waits up to
// `exitWait` for the worker to exit, asks one still running then to stop, and reaps it.
class SpeechWorkerProcess : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds defaultExitWait{1000};

    static tl::expected<std::unique_ptr<SpeechWorkerProcess>, QString> launch(
            const QString &projectRoot, std::chrono::milliseconds exitWait = defaultExitWait);
    ~SpeechWorkerProcess() override;

    // Queues the bytes behind anything not yet written and writes what the pipe takes now. False
    // when the worker can no longer be written to; the bytes are then dropped.
    bool write(const QByteArray &bytes);
    // Still reading our requests and able to answer them.
    bool isRunning() const { return !m_ended; }
    pid_t processId() const;

signals:
    void outputReceived(const QByteArray &chunk);
    // The worker has closed its output; it answers nothing any more.
    void ended();
    // A write that was waiting for room in the pipe failed.
    void writeFailed();

private:
    SpeechWorkerProcess(std::shared_ptr<Subprocess> process, std::chrono::milliseconds exitWait);
    void readOutput();
    bool flushInput();
    void closeInput();

    std::shared_ptr<Subprocess> m_process;
    std::chrono::milliseconds m_exitWait;
    int m_input = -1;
    int m_output = -1;
    QSocketNotifier *m_readable = nullptr;
    QSocketNotifier *m_writable = nullptr;
    QByteArray m_outbox;
    bool m_ended = false;
};

} // namespace nimbra
