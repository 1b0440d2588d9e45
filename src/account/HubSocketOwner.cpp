/*
 * Finds out which sockets listen on a local TCP port and whether they all belong to this process's
 * effective user. listeningSocketOwnership() prefers askKernel(), which queries netlink, and turns
 * to ownershipIn() over the two /proc tables only when that gives no answer; listeners() uses
 * netlink alone. On either path a single foreign socket outweighs any number of own ones. Nothing
 * is kept between calls, so a result describes the port only at the moment of asking.
 */
#include "account/HubSocketOwner.h"

#include <QFile>
#include <QHostAddress>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

namespace nimbra {

namespace {

// Compared as text with the state column, so the upper case and the leading zero matter.
constexpr QByteArrayView listenState = "0A";

QByteArray readTable(const char *path)
{
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The files report size 0; read until the end.
    return file.readAll();
}

// Adds the owner to the public HubListener, which has no such field; listeners() drops it again.
struct KernelListener {
    HubListener listener;
    uid_t owner = 0;
};

// Asks the kernel for the listeners on `port` alone (sock_diag). Listing only listening sockets
// keeps the kernel out of the established-connection table, which /proc/net/tcp walks whole on
// every read. Absent when the kernel does not answer.
std::optional<QList<KernelListener>> askKernel(quint16 port)
{
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return std::nullopt;
    QList<KernelListener> found;
    bool answered = true;
    // A dump covers one address family, so each is requested in turn on the same socket.
    for (const int family : {AF_INET, AF_INET6}) {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } message{};
        message.header.nlmsg_len = sizeof(message);
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        // The dump flag asks for all matches, sent as a series of messages that ends with
        // NLMSG_DONE; the loop below reads until then.
        message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        message.request.sdiag_family = quint8(family);
        message.request.sdiag_protocol = IPPROTO_TCP;
        // The field is a bit mask indexed by state number: TCP_LISTEN is 10, so the mask is 1 <<
        // 10 = 1024.
        message.request.idiag_states = 1u << TCP_LISTEN;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr *>(&kernel),
                     sizeof(kernel))
            < 0) {
            answered = false;
            break;
        }
        bool done = false;
        alignas(nlmsghdr) char buffer[16384];
        // One recv takes one datagram, which may hold several messages, and a dump may need
        // several datagrams.
        while (!done && answered) {
            const ssize_t length = ::recv(fd, buffer, sizeof(buffer), 0);
            if (length <= 0) {
                answered = false;
                break;
            }
            int remaining = int(length);
            for (auto *header = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(header, remaining);
                 header = NLMSG_NEXT(header, remaining)) {
                if (header->nlmsg_type == NLMSG_DONE) {
                    done = true;
                    break;
                }
                if (header->nlmsg_type == NLMSG_ERROR) {
                    answered = false;
                    break;
                }
                const auto *socket = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
                // The request names no port, so the dump holds the family's other listeners too
                // and the match is made here. The port comes in network byte order: unconverted,
                // 8080 (0x1F90) would read as 36895 (0x901F) on a little-endian machine.
                if (ntohs(socket->id.idiag_sport) != port)
                    continue;
                KernelListener item;
                item.owner = socket->idiag_uid;
                if (socket->idiag_family == AF_INET) {
                    // QHostAddress takes an IPv4 number in host order, hence ntohl; the IPv6
                    // constructor below takes the 16 bytes as they come.
                    item.listener.address = QHostAddress(ntohl(socket->id.idiag_src[0])).toString();
                } else {
                    item.listener.address
                            = QHostAddress(reinterpret_cast<const quint8 *>(socket->id.idiag_src))
                                      .toString();
                    // The IPv6-only flag comes as an attribute after the message.
                    int attributes = int(header->nlmsg_len - NLMSG_LENGTH(sizeof(*socket)));
                    for (auto *attribute = reinterpret_cast<const rtattr *>(socket + 1);
                         RTA_OK(attribute, attributes);
                         attribute = RTA_NEXT(attribute, attributes)) {
                        // Without this attribute `ipv6Only` keeps its default, false.
                        if (attribute->rta_type == INET_DIAG_SKV6ONLY
                            && RTA_PAYLOAD(attribute) >= 1)
                            item.listener.ipv6Only
                                    = *static_cast<const quint8 *>(RTA_DATA(attribute)) != 0;
                    }
                }
                found.append(item);
            }
        }
    }
    ::close(fd);
    // A failure in one family discards what the other gave, since a partial list could hide a
    // foreign listener.
    if (!answered)
        return std::nullopt;
    return found;
}

} // namespace

SocketOwnership HubSocketOwner::listeningSocketOwnership(quint16 port)
{
    const auto answer = askKernel(port);
    // Only a missing answer leads to the tables; an empty list is an answer and means that nothing
    // listens.
    if (!answer)
        return ownershipIn({readTable("/proc/net/tcp"), readTable("/proc/net/tcp6")}, port,
                           ::geteuid());
    if (answer->isEmpty())
        return SocketOwnership::noListener;
    const uid_t user = ::geteuid();
    const bool foreign
            = std::any_of(answer->begin(), answer->end(),
                          [user](const KernelListener &item) { return item.owner != user; });
    return foreign ? SocketOwnership::otherUser : SocketOwnership::currentUser;
}

QList<HubListener> HubSocketOwner::listeners(quint16 port)
{
    QList<HubListener> result;
    if (const auto answer = askKernel(port)) {
        for (const KernelListener &item : *answer)
            result.append(item.listener);
    }
    return result;
}

SocketOwnership HubSocketOwner::ownershipIn(const QList<QByteArray> &tables, quint16 port,
                                            uid_t user)
{
    bool found = false;
    for (const QByteArray &table : tables) {
        const QList<QByteArray> lines = table.split('\n');
        // Starts at 1 to skip the heading. An empty table splits into one empty line, so the loop
        // does not run for it.
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> columns = lines[i].simplified().split(' ');
            // The size test protects columns[7] and also drops the empty line after the last
            // newline.
            if (columns.size() < 8 || columns[3] != listenState)
                continue;
            const QByteArray &local = columns[1];
            const qsizetype colon = local.lastIndexOf(':');
            bool ok = false;
            // For "0100007F:1F90" the part after the colon is read as hexadecimal and gives 8080.
            // The address is not examined, so a listener on any local address counts.
            const uint localPort = colon < 0 ? 0 : local.mid(colon + 1).toUInt(&ok, 16);
            if (!ok || localPort != port)
                continue;
            found = true;
            const qulonglong owner = columns[7].toULongLong(&ok);
            // An owner that cannot be read as a number counts as another user, and the first such
            // row settles the result.
            if (!ok || owner != qulonglong(user))
                return SocketOwnership::otherUser;
        }
    }
    return found ? SocketOwnership::currentUser : SocketOwnership::noListener;
}

} // namespace nimbra
