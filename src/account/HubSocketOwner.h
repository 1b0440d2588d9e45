#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <sys/types.h>

namespace nimbra {

// Who holds the TCP sockets listening on a local port.
enum class SocketOwnership {
    currentUser, // every listener on the port belongs to this process's user
    otherUser, // at least one listener belongs to another user
    noListener, // nothing listens on the port
};

// A socket listening on a local port: its local address ("0.0.0.0" or "::" for all addresses)
// and, for IPv6, whether it takes IPv6 connections only.
struct HubListener {
    QString address;
    bool ipv6Only = false;

    bool operator==(const HubListener &) const = default;
};

// Whether a service on a local port is this user's: any local process can answer the hub's
// health check, but only the owner of the listening socket can be trusted with the password and
// the instance secret.
struct HubSocketOwner {
    // Asks the kernel afresh (sock_diag, else /proc/net/tcp and tcp6; an unreadable table counts
    // as empty).
    static SocketOwnership listeningSocketOwnership(quint16 port);

    // The sockets listening on the port, whoever owns them (sock_diag; empty when the kernel
    // does not answer).
    static QList<HubListener> listeners(quint16 port);

    // The same over given table texts (the kernel's format: a heading line, then one socket a
    // line with the local address as hex "ADDR:PORT", the state as hex, 0A being LISTEN, and the
    // owner's uid in the eighth column).
    static SocketOwnership ownershipIn(const QList<QByteArray> &tables, quint16 port, uid_t user);
};

} // namespace nimbra
