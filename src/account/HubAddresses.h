#pragma once

#include "account/AccountSyncError.h"
#include "account/HubSocketOwner.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <tl/expected.hpp>

namespace nimbra {

// One of this computer's addresses, as the system lists it.
struct HostAddress {
    QString address; // dotted IPv4, or IPv6 possibly with a "%zone" suffix
    QString interfaceName;
    bool running = true; // the interface is up and has a carrier
};

// Which account hubs the app talks to and where a phone finds this computer's hub. The host
// tests take host text as a URL or an address list gives it: a name, a dotted IPv4 address or an
// IPv6 address, possibly in "[" "]" and possibly with a "%zone" suffix.
struct HubAddresses {
    static constexpr int hubPort = 8766;

    // "http://127.0.0.1:8766": this computer's own hub (start, probes, sign-in).
    static QUrl defaultHubURL();

    // The base URL every request is resolved against: trimmed, parsed, http or https only, a host
    // required, credentials refused, path, query and fragment removed, the port kept as written
    // (none filled in). Plain http to a host outside the local network is `insecureAddress`;
    // anything else wrong is `invalidAddress`. The host comes back lower-cased (QUrl's doing).
    static tl::expected<QUrl, AccountSyncError> validatedBaseURL(const QString &address);

    // "localhost", "::1" or 127/8. Requests to such a host carry the instance secret.
    static bool isLoopbackHost(const QString &host);

    // localhost, "*.local", IPv6 loopback, unique-local and link-local, IPv4 10/8, 127/8,
    // 169.254/16, 192.168/16 and 172.16/12. Plain http is accepted only for these.
    static bool isPrivateHost(const QString &host);

    // The address a phone on the local network types, as "http://<address>:<port>" (IPv6 in
    // brackets, zone kept), or "未找到可用的局域网地址". Of this computer's private addresses other
    // than loopback, only those that a listener on the port takes (the service may listen on
    // IPv4 alone, or on one address) are shown; of those, the first in this order: on an
    // interface that holds a default route; on an interface that is up and not a container,
    // virtual-machine or tunnel bridge; IPv4 before IPv6; then the system's order.
    static QString lanHubURL(const QList<HostAddress> &addresses,
                             const QStringList &defaultRouteInterfaces,
                             const QList<HubListener> &listeners, int port = hubPort);
    // This computer's addresses with their interfaces, in the order the system gives them.
    static QList<HostAddress> systemAddresses();
    // The interfaces that hold a default route (IPv4 first, lowest metric first), read afresh.
    static QStringList defaultRouteInterfaces();
    // The same over the kernel's route tables (the texts of /proc/net/route and ipv6_route).
    static QStringList defaultRouteInterfacesIn(const QByteArray &ipv4Routes,
                                                const QByteArray &ipv6Routes);
};

} // namespace nimbra
