/*
 * Carries Unix signals into Qt's event loop through a socket pair. The handler writes the signal's
 * number as one byte, and a notifier on the other end reads it and emits quitRequested(). The pair
 * is process-wide, so teardown restores the default handlers before closing it.
 */
#include "app/shell/SignalBridge.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nimbra {

namespace {

constexpr int bridgedSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The handler may only write a byte: the rest happens on the main thread.
int signalPipe[2] = {-1, -1};
std::atomic<bool> bridgeExists{false};

void onSignal(int signal)
{
    // write() may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    const char byte = char(signal);
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

SignalBridge::SignalBridge(QObject *parent) : QObject(parent)
{
    // A second bridge stops here without a notifier, so its destructor leaves the first one's
    // handlers alone.
    if (bridgeExists.exchange(true))
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) {
        bridgeExists = false;
        return;
    }
    m_notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        // Reads until the non-blocking socket is empty: two waiting bytes give two signals.
        char byte = 0;
        while (::read(signalPipe[0], &byte, 1) == 1)
            emit quitRequested(int(byte));
    });
    struct sigaction action { };
    action.sa_handler = &onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : bridgedSignals)
        ::sigaction(signal, &action, nullptr);
}

SignalBridge::~SignalBridge()
{
    if (!m_notifier)
        return;
    for (const int signal : bridgedSignals)
        ::signal(signal, SIG_DFL);
    delete m_notifier;
    m_notifier = nullptr;
    for (int &fd : signalPipe) {
        ::close(fd);
        fd = -1;
    }
    bridgeExists = false;
}

} // namespace nimbra
