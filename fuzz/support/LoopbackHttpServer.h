#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <atomic>
#include <mutex>
#include <thread>

namespace nimbra::fuzz {

// A minimal HTTP/1.1 server on 127.0.0.1 that gives every request the same answer, one connection
// at a time, on a thread of its own: enough to hand a fuzz input to a client as a response body.
class LoopbackHttpServer {
public:
    LoopbackHttpServer();
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer &) = delete;
    LoopbackHttpServer &operator=(const LoopbackHttpServer &) = delete;

    QUrl url(const QString &path) const;
    void setResponse(int status, const QByteArray &contentType, const QByteArray &body);

private:
    void serve();

    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex; // guards the response
    QByteArray m_response;
    std::thread m_thread;
};

} // namespace nimbra::fuzz
