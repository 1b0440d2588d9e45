#include "app/shell/SingleInstance.h"

#include "platform/Paths.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace nimbra {

namespace {

// A link never needs more; a peer that sends more is cut off.
constexpr qsizetype maximumMessageBytes = 64 * 1024;

// Messages travel as UTF-8 lines; a link never holds a line break.
QByteArray encode(const QStringList &messages)
{
    QByteArray bytes;
    for (const QString &message : messages) {
        QByteArray line = message.toUtf8();
        line.replace('\n', ' ').replace('\r', ' ');
        bytes += line + '\n';
    }
    return bytes;
}

// The socket's folder already keeps other accounts out; the peer's uid is checked as well.
bool isSameUser(const QLocalSocket *socket)
{
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &size)
        != 0)
        return false;
    return credentials.uid == ::getuid();
}

} // namespace

SingleInstance::SingleInstance(const QString &path, QObject *parent) : QObject(parent), m_path(path)
{ }

SingleInstance::~SingleInstance() = default;

QString SingleInstance::defaultPath()
{
    const auto folder = paths::privateTempFolder();
    return folder ? *folder + QStringLiteral("/instance") : QString();
}

SingleInstance::Outcome SingleInstance::claim(const QString &message, int timeoutMs)
{
    if (m_path.isEmpty())
        return Outcome::unavailable;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (forwardToRunningInstance({message}))
            return Outcome::forwarded;
        if (listen())
            return Outcome::primary;
        if (clock.elapsed() >= timeoutMs)
            return Outcome::unavailable;
        QThread::msleep(50);
    }
}

bool SingleInstance::forwardToRunningInstance(const QStringList &messages, int timeoutMs)
{
    if (m_path.isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(m_path);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(encode(messages));
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(timeoutMs))
            return false;
    }
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(timeoutMs);
    return true;
}

bool SingleInstance::listen()
{
    if (m_server)
        return true;
    if (m_path.isEmpty())
        return false;
    // The lock decides who runs: whoever holds it is the running instance, even before it
    // listens, so two launches at once never both become it.
    files::UniqueFd lock(::open(QFile::encodeName(m_path + QStringLiteral(".lock")).constData(),
                                O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
        return false;
    // A socket left behind by an instance that ended without closing it.
    QLocalServer::removeServer(m_path);
    auto *server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(m_path)) {
        delete server;
        return false;
    }
    m_lock = std::move(lock);
    m_server = server;
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::acceptConnections);
    return true;
}

void SingleInstance::acceptConnections()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!isSameUser(socket)) {
            socket->abort();
            continue;
        }
        auto buffer = std::make_shared<QByteArray>();
        const auto take = [this, socket, buffer] {
            *buffer += socket->readAll();
            for (qsizetype end = buffer->indexOf('\n'); end >= 0; end = buffer->indexOf('\n')) {
                const QString message = QString::fromUtf8(buffer->left(end));
                buffer->remove(0, end + 1);
                if (!message.isEmpty())
                    emit messageReceived(message);
            }
            if (buffer->size() > maximumMessageBytes) {
                buffer->clear();
                socket->abort();
            }
        };
        connect(socket, &QLocalSocket::readyRead, this, take);
        // Bytes that arrived together with the end of the connection.
        connect(socket, &QLocalSocket::disconnected, this, take);
        if (socket->bytesAvailable() > 0)
            take();
    }
}

} // namespace nimbra
