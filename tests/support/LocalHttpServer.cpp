/*
 * Answers HTTP or HTTPS requests on the loopback address from a separate thread. The constructor
 * starts that thread and blocks until the server object built there is published; the destructor
 * ends the event loop and joins it. Each connection collects bytes until a request is complete,
 * records it, calls the handler and writes the answer. The handler runs on the server thread, so
 * state it shares with the test needs its own locking.
 */
#include "support/LocalHttpServer.h"

#include <QFile>
#include <QProcess>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <condition_variable>

namespace nimbra::test {

// The first match wins when a name is repeated. An absent header gives an empty array, just as a
// header with no value does.
QByteArray ServedRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

namespace {

struct Identity {
    QSslCertificate certificate;
    QSslKey key;
};

// A self-signed certificate for 127.0.0.1 and localhost, made once per test program.
const Identity &testIdentity()
{
    // A function-local static is initialised once even when threads race for it. Both files are
    // read into memory before the temporary folder is deleted at the end of the lambda.
    static const Identity identity = [] {
        QTemporaryDir dir;
        const QString cert = dir.filePath(QStringLiteral("cert.pem"));
        const QString key = dir.filePath(QStringLiteral("key.pem"));
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
                      {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                       QStringLiteral("rsa:2048"), QStringLiteral("-nodes"),
                       QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert,
                       QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                       QStringLiteral("/CN=localhost"), QStringLiteral("-addext"),
                       QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost")});
        openssl.waitForFinished(60000);
        QFile certFile(cert), keyFile(key);
        certFile.open(QIODevice::ReadOnly);
        keyFile.open(QIODevice::ReadOnly);
        return Identity{QSslCertificate(certFile.readAll()), QSslKey(keyFile.readAll(), QSsl::Rsa)};
    }();
    return identity;
}

QByteArray reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

} // namespace

class LocalHttpServer::Private : public QTcpServer {
public:
    Handler handler;
    bool tls = false;
    mutable std::mutex mutex;
    // Guarded by the mutex, because the server thread appends while tests read. The handler and
    // tls flag need no lock: they are set before listening starts and only read afterwards.
    QList<ServedRequest> requests;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        QTcpSocket *socket = nullptr;
        if (tls) {
            auto *ssl = new QSslSocket(this);
            ssl->setSocketDescriptor(descriptor);
            // The certificate and key must be in place before encryption starts, since the
            // handshake presents them. Afterwards readyRead delivers decrypted bytes, so the code
            // below serves both kinds of socket.
            ssl->setLocalCertificate(testIdentity().certificate);
            ssl->setPrivateKey(testIdentity().key);
            ssl->startServerEncryption();
            socket = ssl;
        } else {
            socket = new QTcpSocket(this);
            socket->setSocketDescriptor(descriptor);
        }
        // A request may arrive in several pieces, so the buffer outlives each readyRead call and
        // is shared through the lambda's capture.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            *buffer += socket->readAll();
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            ServedRequest request;
            // Splitting at the line feed leaves a carriage return on each line, which trimmed()
            // removes. "GET /a?b=1 HTTP/1.1" gives the method "GET" and the target "/a?b=1".
            const QList<QByteArray> lines = buffer->left(end).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            request.target = first.value(1);
            qsizetype length = 0;
            for (qsizetype i = 1; i < lines.size(); ++i) {
                // Only the first colon separates, so "Host: localhost:80" keeps its port in the
                // value.
                const qsizetype colon = lines[i].indexOf(':');
                if (colon < 0)
                    continue;
                const QByteArray name = lines[i].left(colon).trimmed();
                const QByteArray value = lines[i].mid(colon + 1).trimmed();
                request.headers.append({name, value});
                if (name.compare("content-length", Qt::CaseInsensitive) == 0)
                    length = value.toLongLong();
            }
            // With the headers ending at offset 100 and a length of 20, 124 bytes are needed.
            // Until then nothing is recorded, and the next readyRead parses again from the start.
            if (buffer->size() < end + 4 + length)
                return;
            request.body = buffer->mid(end + 4, length);
            buffer->clear();
            {
                // Recorded before the handler runs, so hanging requests are listed too. The lock
                // ends with this block, which lets the handler call requests() without deadlock.
                std::lock_guard lock(mutex);
                requests.append(request);
            }
            const ServedResponse response = handler(request);
            if (response.hang)
                return;
            // Captures by value because a delayed answer runs after this call has returned.
            auto answer = [socket, response] {
                QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' '
                        + reason(response.status) + "\r\n";
                for (const auto &[name, value] : response.headers)
                    head += name + ": " + value + "\r\n";
                if (!response.omitContentLength)
                    head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
                head += "Connection: close\r\n\r\n";
                // Unless omitted, Content-Length still announces the full body: a 10-byte body
                // stalled at 4 promises 10 and sends 4, so the client keeps waiting on an open
                // connection.
                if (response.stallAfterBytes >= 0) {
                    socket->write(head + response.body.left(response.stallAfterBytes));
                    return;
                }
                socket->write(head + response.body);
                // Closes only after the pending bytes are written.
                socket->disconnectFromHost();
            };
            // With the socket as context, the timer's call is dropped if the client disconnects
            // first.
            if (response.delayMs > 0)
                QTimer::singleShot(response.delayMs, socket, answer);
            else
                answer();
        });
    }
};

namespace {

// Runs the server's event loop on its own thread.
class ServerThread : public QThread {
public:
    LocalHttpServer::Private *server = nullptr;
    std::mutex mutex;
    std::condition_variable ready;
    bool started = false;
    std::function<void(LocalHttpServer::Private *)> setup;

protected:
    void run() override
    {
        // Built inside run() so that the server and its sockets belong to this thread and its
        // event loop.
        LocalHttpServer::Private instance;
        setup(&instance);
        // Port 0 lets the system choose a free port, so parallel tests don't collide.
        instance.listen(QHostAddress::LocalHost, 0);
        {
            std::lock_guard lock(mutex);
            server = &instance;
            started = true;
        }
        ready.notify_all();
        exec();
        instance.close();
        std::lock_guard lock(mutex);
        server = nullptr;
    }
};

} // namespace

LocalHttpServer::LocalHttpServer(Handler handler, bool tls)
{
    // Makes the certificate up front, so that its cost doesn't fall within a client's first
    // handshake.
    if (tls)
        testIdentity();
    auto *thread = new ServerThread;
    thread->setup = [handler = std::move(handler), tls](Private *p) {
        p->handler = handler;
        p->tls = tls;
    };
    thread->start();
    std::unique_lock lock(thread->mutex);
    // The predicate covers a notification sent before the wait began, as well as spurious wakeups.
    thread->ready.wait(lock, [thread] { return thread->started; });
    d = thread->server;
    m_thread = thread;
}

LocalHttpServer::~LocalHttpServer()
{
    m_thread->quit();
    // The thread must have finished before it is deleted; the server object dies with run(),
    // leaving d dangling.
    m_thread->wait();
    delete m_thread;
}

quint16 LocalHttpServer::port() const
{
    return d->serverPort();
}

QUrl LocalHttpServer::url(const QString &pathAndQuery) const
{
    return QUrl((d->tls ? QStringLiteral("https") : QStringLiteral("http"))
                + QStringLiteral("://127.0.0.1:") + QString::number(port()) + pathAndQuery);
}

QSslCertificate LocalHttpServer::certificate() const
{
    return testIdentity().certificate;
}

QList<ServedRequest> LocalHttpServer::requests() const
{
    std::lock_guard lock(d->mutex);
    return d->requests;
}

} // namespace nimbra::test
