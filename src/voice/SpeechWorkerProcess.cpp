#include "voice/SpeechWorkerProcess.h"

#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace nimbra {

namespace {

void setNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// write(2) to a pipe whose reader has gone raises SIGPIPE, whose default action ends the whole
// application. The signal is blocked on this thread for the write and, when the write raised it,
// taken off again before it is unblocked; the write then fails with EPIPE like any other error.
ssize_t writeWithoutSigpipe(int fd, const char *data, size_t size)
{
    sigset_t pipeOnly, previous;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    const bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    ssize_t written;
    do {
        written = ::write(fd, data, size);
    } while (written < 0 && errno == EINTR);
    const int savedErrno = errno;
    if (written < 0 && savedErrno == EPIPE && !wasPending) {
        const timespec none{};
        while (sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) { }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = savedErrno;
    return written;
}

// Waits for the worker off the calling thread, which is the GUI's: a worker slow to exit, or one
// that ignores the end of its input, must not hold up closing a window.
void reapInBackground(std::shared_ptr<Subprocess> process, std::chrono::milliseconds exitWait)
{
    try {
        std::thread([process, exitWait] {
            if (process->waitForExit(int(exitWait.count())))
                return;
            process->terminate();
            process->waitForExit();
        }).detach();
    } catch (const std::system_error &) {
        // No thread: stopped now; the process object reaps it once it has ended.
        process->terminate();
    }
}

} // namespace

tl::expected<std::unique_ptr<SpeechWorkerProcess>, QString> SpeechWorkerProcess::launch(
        const QString &projectRoot, std::chrono::milliseconds exitWait)
{
    Subprocess::Options options;
    options.program = projectRoot + QStringLiteral("/.venv/bin/python");
    options.arguments = {QStringLiteral("scripts/tts_worker.py")};
    options.workingDirectory = projectRoot;
    options.standardInput = Redirect::pipe();
    options.standardOutput = Redirect::pipe();
    options.standardError = Redirect::null();
    auto started = Subprocess::start(options);
    if (!started)
        return tl::unexpected(started.error().message());
    return std::unique_ptr<SpeechWorkerProcess>(new SpeechWorkerProcess(*started, exitWait));
}

SpeechWorkerProcess::SpeechWorkerProcess(std::shared_ptr<Subprocess> process,
                                         std::chrono::milliseconds exitWait)
    : m_process(std::move(process)),
      m_exitWait(exitWait),
      m_input(m_process->takeStandardInputPipe()),
      m_output(m_process->takeStandardOutputPipe())
{
    setNonBlocking(m_input);
    setNonBlocking(m_output);
    m_readable = new QSocketNotifier(m_output, QSocketNotifier::Read, this);
    connect(m_readable, &QSocketNotifier::activated, this, &SpeechWorkerProcess::readOutput);
    m_writable = new QSocketNotifier(m_input, QSocketNotifier::Write, this);
    m_writable->setEnabled(false);
    connect(m_writable, &QSocketNotifier::activated, this, [this] {
        if (!flushInput()) {
            m_outbox.clear();
            closeInput();
            emit writeFailed();
        }
    });
}

SpeechWorkerProcess::~SpeechWorkerProcess()
{
    // A line still waiting for room is given up: the worker reads no more once its input closes.
    closeInput();
    if (m_readable) {
        delete m_readable;
        m_readable = nullptr;
        ::close(m_output);
    }
    reapInBackground(std::move(m_process), m_exitWait);
}

pid_t SpeechWorkerProcess::processId() const
{
    return m_process->pid();
}

bool SpeechWorkerProcess::write(const QByteArray &bytes)
{
    if (m_input < 0)
        return false;
    m_outbox.append(bytes);
    if (flushInput())
        return true;
    m_outbox.clear();
    closeInput();
    return false;
}

bool SpeechWorkerProcess::flushInput()
{
    while (!m_outbox.isEmpty()) {
        const ssize_t written
                = writeWithoutSigpipe(m_input, m_outbox.constData(), size_t(m_outbox.size()));
        if (written < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            return false;
        }
        m_outbox.remove(0, qsizetype(written));
    }
    m_writable->setEnabled(!m_outbox.isEmpty());
    return true;
}

void SpeechWorkerProcess::closeInput()
{
    if (m_input < 0)
        return;
    delete m_writable;
    m_writable = nullptr;
    ::close(m_input);
    m_input = -1;
}

void SpeechWorkerProcess::readOutput()
{
    char buffer[16384];
    for (;;) {
        const ssize_t count = ::read(m_output, buffer, sizeof buffer);
        if (count > 0) {
            // A receiver may end with this object (a reading ended, a new worker launched).
            const QPointer<SpeechWorkerProcess> alive(this);
            emit outputReceived(QByteArray(buffer, qsizetype(count)));
            if (!alive || !m_readable)
                return;
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // End of output (or an error reading it): the worker answers nothing more.
        delete m_readable;
        m_readable = nullptr;
        ::close(m_output);
        m_output = -1;
        if (!m_ended) {
            m_ended = true;
            emit ended();
        }
        return;
    }
}

} // namespace nimbra
