/*
 * Serves one stored answer on a loopback port that the system picks. The constructor opens the
 * listener and starts a thread, which accepts a connection, reads its request, copies the current
 * response and sends it before taking the next. The mutex lets setResponse() swap the answer from
 * another thread, so a connection gets the old one or the new one whole. The destructor wakes and
 * joins that thread before it closes the listener.
 */
#include "LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nimbra::fuzz {

namespace {

// Reads the request head and as much body as its Content-Length announces.
void drainRequest(int fd)
{
    QByteArray request;
    char block[4096];
    qsizetype headEnd = -1;
    qint64 bodyLength = 0;
    for (;;) {
        // Tested before each recv, because a client that has sent its whole request now waits for
        // the answer, and another read would block both sides.
        if (headEnd >= 0 && request.size() - headEnd >= bodyLength)
            return;
        const ssize_t got = ::recv(fd, block, sizeof block, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        request.append(block, got);
        if (headEnd < 0) {
            // Searches everything received so far, since the blank line may be split between two
            // reads.
            const qsizetype end = request.indexOf("\r\n\r\n");
            if (end < 0)
                continue;
            headEnd = end + 4;
            const QByteArray head = request.left(end).toLower();
            const qsizetype field = head.indexOf("\r\ncontent-length:");
            if (field >= 0) {
                // The match begins with a line break, so the search for the next one starts 2
                // bytes later; the matched text is 17 bytes long. If this is the last header, its
                // line break was cut off with the head, and the value runs to the end.
                const qsizetype valueEnd = head.indexOf("\r\n", field + 2);
                bodyLength = head.mid(field + 17, valueEnd < 0 ? -1 : valueEnd - field - 17)
                                     .trimmed()
                                     .toLongLong();
            }
        }
    }
}

void sendAll(int fd, const QByteArray &bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a client that has hung up into an error return instead of a SIGPIPE,
        // which would end the process. A send may also take only part of the bytes, hence the
        // loop.
        const ssize_t put
                = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return;
        sent += put;
    }
}

} // namespace

LoopbackHttpServer::LoopbackHttpServer()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed address asks for port 0, so bind picks a free port and getsockname writes it back
    // into the same structure.
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), length) != 0
        || ::listen(m_listener, 16) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        std::perror("loopback server");
        std::abort();
    }
    m_port = ntohs(address.sin_port);
    // Set before the thread starts, so even the first connection finds a complete response.
    setResponse(200, "text/plain", {});
    m_thread = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    m_stopping = true;
    ::shutdown(m_listener, SHUT_RDWR); // wakes the accept
    m_thread.join();
    ::close(m_listener);
}

QUrl LoopbackHttpServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:") + QString::number(m_port) + path);
}

void LoopbackHttpServer::setResponse(int status, const QByteArray &contentType,
                                     const QByteArray &body)
{
    const QByteArray response = "HTTP/1.1 " + QByteArray::number(status)
            + " Answer\r\nContent-Type: " + contentType + "\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    std::lock_guard lock(m_mutex);
    m_response = response;
}

void LoopbackHttpServer::serve()
{
    while (!m_stopping) {
        const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        drainRequest(connection);
        QByteArray response;
        {
            // Held for the copy alone, so a slow client does not keep setResponse() waiting.
            std::lock_guard lock(m_mutex);
            response = m_response;
        }
        sendAll(connection, response);
        ::shutdown(connection, SHUT_WR);
        ::close(connection);
    }
}

} // namespace nimbra::fuzz
