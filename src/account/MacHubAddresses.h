#pragma once

#include "account/MacAccountSyncError.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <tl/expected.hpp>

namespace nimbra {

// Which account hubs the app talks to and where a phone finds this computer's hub. The host
// tests take host text as a URL or an address list gives it: a name, a dotted IPv4 address or an
// IPv6 address, possibly in "[" "]" and possibly with a "%zone" suffix.
struct MacHubAddresses {
    static constexpr int hubPort = 8766;

    // "http://127.0.0.1:8766": this computer's own hub (start, probes, sign-in).
    static QUrl defaultHubURL();

    // The base URL every request is resolved against: trimmed, parsed, http or https only, a host
    // required, credentials refused, path, query and fragment removed, the port kept as written
    // (none filled in). Plain http to a host outside the local network is `insecureAddress`;
    // anything else wrong is `invalidAddress`. The host comes back lower-cased (QUrl's doing).
    static tl::expected<QUrl, MacAccountSyncError> validatedBaseURL(const QString &address);

    // "localhost", "::1" or 127/8. Requests to such a host carry the instance secret.
    static bool isLoopbackHost(const QString &host);

    // localhost, "*.local", IPv6 loopback, unique-local and link-local, IPv4 10/8, 127/8,
    // 169.254/16, 192.168/16 and 172.16/12. Plain http is accepted only for these.
    static bool isPrivateHost(const QString &host);

    // The address a phone on the local network types: the first private IPv4 address of this
    // computer other than 127.0.0.1, else the first other private address (IPv6 in brackets,
    // zone kept), as "http://<address>:8766"; "未找到可用的局域网地址" when there is none.
    // Reads the system's address list afresh on every call.
    static QString lanHubURL();
    // The same rule over a given address list, in the order given.
    static QString lanHubURL(const QStringList &addresses);
    // This computer's addresses as text, in the order the system gives them.
    static QStringList systemAddresses();
};

} // namespace nimbra
