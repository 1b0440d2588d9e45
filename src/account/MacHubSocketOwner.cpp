/*
 * Tells whether a local TCP port has a listener and whether that listener belongs to the current
 * user, by parsing the kernel's IPv4 and IPv6 socket tables as text.
 */
#include "account/MacHubSocketOwner.h"

#include <QFile>

#include <unistd.h>

namespace nimbra {

namespace {

constexpr QByteArrayView listenState = "0A";

QByteArray readTable(const char *path)
{
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The files report size 0; read until the end.
    return file.readAll();
}

} // namespace

SocketOwnership MacHubSocketOwner::listeningSocketOwnership(quint16 port)
{
    // A table that cannot be opened is empty and adds no listener.
    return ownershipIn({readTable("/proc/net/tcp"), readTable("/proc/net/tcp6")}, port,
                       ::geteuid());
}

SocketOwnership MacHubSocketOwner::ownershipIn(const QList<QByteArray> &tables, quint16 port,
                                               uid_t user)
{
    bool found = false;
    for (const QByteArray &table : tables) {
        const QList<QByteArray> lines = table.split('\n');
        // Starts at 1 to skip the heading line.
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> columns = lines[i].simplified().split(' ');
            if (columns.size() < 8 || columns[3] != listenState)
                continue;
            const QByteArray &local = columns[1];
            const qsizetype colon = local.lastIndexOf(':');
            bool ok = false;
            // The port is hexadecimal: 8766 appears as "223E" after the last colon.
            const uint localPort = colon < 0 ? 0 : local.mid(colon + 1).toUInt(&ok, 16);
            if (!ok || localPort != port)
                continue;
            found = true;
            const qulonglong owner = columns[7].toULongLong(&ok);
            // One foreign or unreadable owner decides the result at once, even if the user also
            // listens on that port.
            if (!ok || owner != qulonglong(user))
                return SocketOwnership::otherUser;
        }
    }
    return found ? SocketOwnership::currentUser : SocketOwnership::noListener;
}

} // namespace nimbra
