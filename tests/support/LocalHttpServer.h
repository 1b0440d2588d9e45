#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QSslCertificate>
#include <QString>
#include <QThread>
#include <QUrl>

#include <functional>
#include <mutex>

namespace nimbra::test {

struct ServedRequest {
    QByteArray method;
    QByteArray target; // path and query as sent
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QByteArray header(const QByteArray &name) const;
};

struct ServedResponse {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    int delayMs = 0; // wait before answering
    bool hang = false; // never answer (until the server stops)
    bool omitContentLength = false; // end the body by closing the connection
    qsizetype stallAfterBytes = -1; // send only this much of the body, then stay silent
};

// A real HTTP or HTTPS server on 127.0.0.1 with its own thread and event loop, so a test can
// call blocking clients against it. TLS uses a self-signed certificate made for the run.
class LocalHttpServer {
public:
    using Handler = std::function<ServedResponse(const ServedRequest &)>;

    explicit LocalHttpServer(Handler handler, bool tls = false);
    ~LocalHttpServer();

    quint16 port() const;
    QUrl url(const QString &pathAndQuery = QStringLiteral("/")) const;
    // The certificate a client must trust (TLS only).
    QSslCertificate certificate() const;
    QList<ServedRequest> requests() const;

    class Private;

private:
    QThread *m_thread = nullptr;
    Private *d = nullptr; // lives on the server thread
};

} // namespace nimbra::test
