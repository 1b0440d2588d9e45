/*
 * Validates the hub address a user enters and picks the address of this computer that a phone can
 * use. Both tasks share the same host tests, which look only at the text and resolve no names:
 * validatedBaseURL uses them to limit plain http, lanHubURL to filter its candidates. lanHubURL
 * works purely on its arguments; systemAddresses and defaultRouteInterfaces supply two of them,
 * and the listeners come from the caller. Reading the route tables is kept apart from parsing them
 * in the same way.
 */
#include "account/HubAddresses.h"

#include "platform/Text.h"

#include <QFile>
#include <QHostAddress>
#include <QNetworkInterface>

#include <algorithm>
#include <array>
#include <optional>

namespace nimbra {

namespace {

// Lower-cased, brackets stripped from both ends, the zone suffix cut off.
QString normalizedHost(const QString &host)
{
    QString text = host.toLower();
    qsizetype begin = 0, end = text.size();
    auto bracket = [](QChar c) { return c == u'[' || c == u']'; };
    // The begin < end bound keeps a text made only of brackets within range; it ends up empty.
    while (begin < end && bracket(text[begin]))
        ++begin;
    while (end > begin && bracket(text[end - 1]))
        --end;
    text = text.sliced(begin, end - begin);
    // "[FE80::1%eth0]" has become "fe80::1%eth0" by now and leaves as "fe80::1".
    if (const qsizetype zone = text.indexOf(u'%'); zone >= 0)
        text.truncate(zone);
    return text;
}

// Four decimal octets; empty pieces (a trailing or doubled dot) are skipped, leading zeros read.
std::optional<std::array<int, 4>> dottedQuad(const QString &host)
{
    const QStringList pieces = host.split(u'.', Qt::SkipEmptyParts);
    // "10.0.0.1." still gives four pieces and passes, while the short form "10.1" gives two and is
    // refused.
    if (pieces.size() != 4)
        return std::nullopt;
    std::array<int, 4> octets{};
    for (int i = 0; i < 4; ++i) {
        int value = 0;
        for (const QChar c : pieces[i]) {
            if (c < u'0' || c > u'9')
                return std::nullopt;
            value = value * 10 + (c.unicode() - u'0');
            // Checked after every digit, so value never goes beyond 255 * 10 + 9 = 2559 and a long
            // run of digits cannot overflow it. "010" is read as decimal 10.
            if (value > 255)
                return std::nullopt;
        }
        octets[i] = value;
    }
    return octets;
}

} // namespace

QUrl HubAddresses::defaultHubURL()
{
    // The port repeats hubPort, so the two have to change together.
    return QUrl(QStringLiteral("http://127.0.0.1:8766"));
}

tl::expected<QUrl, AccountSyncError> HubAddresses::validatedBaseURL(const QString &address)
{
    const QString text = text::trimmed(address);
    QUrl url(text, QUrl::StrictMode);
    // An address typed without a scheme fails here: "localhost:8766" parses as scheme "localhost"
    // with path "8766" and has no host.
    if (text.isEmpty() || !url.isValid() || url.host().isEmpty() || url.scheme().isEmpty())
        return tl::unexpected(AccountSyncError::invalidAddress());
    const QString scheme = url.scheme().toLower();
    if (scheme != u"http" && scheme != u"https")
        return tl::unexpected(AccountSyncError::invalidAddress());
    // The "@" test adds the case where both name and password are empty but the separator is
    // there.
    if (!url.userName().isEmpty() || !url.password().isEmpty() || url.authority().contains(u'@'))
        return tl::unexpected(AccountSyncError::invalidAddress());
    url.setScheme(scheme);
    url.setPath(QString());
    url.setQuery(QString()); // a null text removes the query, "?" included
    url.setFragment(QString());
    // Tests the parsed host, the one requests will go to, and not the typed text. A name outside
    // ".local" is refused over http even if it would resolve to a local address.
    if (scheme == u"http" && !isPrivateHost(url.host()))
        return tl::unexpected(AccountSyncError::insecureAddress());
    // Checked again because the setters above have changed the URL since the first test.
    if (!url.isValid())
        return tl::unexpected(AccountSyncError::invalidAddress());
    return url;
}

bool HubAddresses::isLoopbackHost(const QString &host)
{
    const QString text = normalizedHost(host);
    if (text == u"localhost" || text == u"::1")
        return true;
    const auto quad = dottedQuad(text);
    return quad && (*quad)[0] == 127;
}

bool HubAddresses::isPrivateHost(const QString &host)
{
    const QString text = normalizedHost(host);
    if (text == u"localhost")
        return true;
    // ".local" is six characters long, so the size test demands a name in front of it.
    if (text.endsWith(u".local") && text.size() > 6)
        return true;
    // "fc" and "fd" cover fc00::/7. The /10 of fe80:: fixes only the top two bits of the third hex
    // digit, which leaves 8, 9, a and b.
    static const std::array prefixes = {u"fc", u"fd", u"fe8", u"fe9", u"fea", u"feb"};
    const bool ipv6Like = text == u"::1"
            || std::any_of(prefixes.begin(), prefixes.end(),
                           [&](const char16_t *prefix) { return text.startsWith(prefix); });
    if (ipv6Like)
        return text.contains(u':'); // a host name that merely starts with "fd" is no address
    const auto quad = dottedQuad(text);
    if (!quad)
        return false;
    // A structured binding has to name all four octets, though only the first two decide.
    const auto [a, b, c, d] = *quad;
    Q_UNUSED(c);
    Q_UNUSED(d);
    return a == 10 || a == 127 || (a == 169 && b == 254) || (a == 192 && b == 168)
            || (a == 172 && b >= 16 && b <= 31);
}

namespace {

// Interfaces whose addresses a phone on the local network rarely reaches: container and
// virtual-machine bridges, their virtual ends, tunnels and VPNs.
bool isLikelyVirtual(const QString &interfaceName)
{
    // The dash in "br-" keeps an ordinary bridge such as br0 off the list. A match only worsens
    // the rank in lanHubURL; the address stays a candidate.
    static const QStringList prefixes = {
            QStringLiteral("docker"), QStringLiteral("br-"),     QStringLiteral("virbr"),
            QStringLiteral("veth"),   QStringLiteral("vmnet"),   QStringLiteral("vboxnet"),
            QStringLiteral("lxcbr"),  QStringLiteral("lxdbr"),   QStringLiteral("podman"),
            QStringLiteral("cni"),    QStringLiteral("flannel"), QStringLiteral("tun"),
            QStringLiteral("tap"),    QStringLiteral("wg"),      QStringLiteral("tailscale"),
            QStringLiteral("zt"),
    };
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const QString &prefix) { return interfaceName.startsWith(prefix); });
}

// Whether a connection to `address` reaches one of the listeners.
bool isTakenBy(const QList<HubListener> &listeners, const QString &address)
{
    const QHostAddress host(address);
    const bool ipv6 = host.protocol() == QAbstractSocket::IPv6Protocol;
    return std::any_of(listeners.begin(), listeners.end(), [&](const HubListener &listener) {
        const QHostAddress bound(listener.address);
        if (bound == QHostAddress::AnyIPv4)
            return !ipv6;
        // A listener on "::" takes IPv4 connections as well, unless it is restricted to IPv6.
        if (bound == QHostAddress::AnyIPv6)
            return ipv6 || !listener.ipv6Only;
        // Zones are dropped on both sides, so "fe80::1%eth0" matches a listener given as
        // "fe80::1".
        QHostAddress plain = host;
        plain.setScopeId(QString());
        QHostAddress boundPlain = bound;
        boundPlain.setScopeId(QString());
        // Text that does not parse gives a null address, and two null addresses compare equal,
        // hence the isNull test. Strict conversion keeps an IPv4 address from matching its
        // IPv6-mapped form.
        return !bound.isNull() && plain.isEqual(boundPlain, QHostAddress::StrictConversion);
    });
}

} // namespace

QString HubAddresses::lanHubURL(const QList<HostAddress> &addresses,
                                const QStringList &defaultRouteInterfaces,
                                const QList<HubListener> &listeners, int port)
{
    struct Candidate {
        int rank;
        QString address;
    };
    QList<Candidate> candidates;
    for (const HostAddress &item : addresses) {
        // A loopback address is no use to a phone, nor one the service does not listen on.
        if (isLoopbackHost(item.address) || !isPrivateHost(item.address)
            || !isTakenBy(listeners, item.address))
            continue;
        const bool routed = defaultRouteInterfaces.contains(item.interfaceName);
        const bool doubtful = !item.running || isLikelyVirtual(item.interfaceName);
        const bool ipv6 = item.address.contains(u':');
        // The weights 4, 2 and 1 make each criterion outweigh the later ones together. A running
        // IPv4 address on a routed wlan0 gets 0, a routed tun0 gets 2, an unrouted eth0 gets 4 and
        // an unrouted docker0 gets 6.
        candidates.append({(routed ? 0 : 4) + (doubtful ? 2 : 0) + (ipv6 ? 1 : 0), item.address});
    }
    if (candidates.isEmpty())
        return QStringLiteral("未找到可用的局域网地址");
    // min_element returns the first of equal ranks, which keeps the system's order for ties.
    const auto chosen = std::min_element(
            candidates.cbegin(), candidates.cend(),
            [](const Candidate &a, const Candidate &b) { return a.rank < b.rank; });
    QString address = chosen->address;
    // Without brackets the port's colon could not be told from those of an IPv6 address.
    if (address.contains(u':'))
        address = u'[' + address + u']';
    return QStringLiteral("http://") + address + u':' + QString::number(port);
}

QList<HostAddress> HubAddresses::systemAddresses()
{
    QList<HostAddress> result;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        const auto flags = interface.flags();
        const bool running = flags.testFlag(QNetworkInterface::IsUp)
                && flags.testFlag(QNetworkInterface::IsRunning);
        // An interface yields one entry per address, and one that is down is listed too, so that
        // ranking it is left to lanHubURL.
        for (const QNetworkAddressEntry &entry : interface.addressEntries())
            result.append({entry.ip().toString(), interface.name(), running});
    }
    return result;
}

QStringList HubAddresses::defaultRouteInterfaces()
{
    const auto read = [](const char *path) {
        QFile file(QString::fromLatin1(path));
        // A table that cannot be opened reads as empty and so contributes no interfaces.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    return defaultRouteInterfacesIn(read("/proc/net/route"), read("/proc/net/ipv6_route"));
}

QStringList HubAddresses::defaultRouteInterfacesIn(const QByteArray &ipv4Routes,
                                                   const QByteArray &ipv6Routes)
{
    constexpr uint routeUp = 0x1;
    constexpr uint routeReject = 0x200;
    struct Route {
        uint metric;
        QString interfaceName;
    };
    const auto ordered = [](QList<Route> routes) {
        std::stable_sort(routes.begin(), routes.end(),
                         [](const Route &a, const Route &b) { return a.metric < b.metric; });
        return routes;
    };
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ..., after a heading line.
    QList<Route> ipv4;
    const QList<QByteArray> ipv4Lines = ipv4Routes.split('\n');
    for (qsizetype i = 1; i < ipv4Lines.size(); ++i) {
        // simplified() turns tabs and padding into single spaces, so the column numbers hold.
        const QList<QByteArray> columns = ipv4Lines[i].simplified().split(' ');
        if (columns.size() < 8 || columns[1] != "00000000" || columns[7] != "00000000")
            continue;
        bool ok = false;
        if (!(columns[3].toUInt(&ok, 16) & routeUp) || !ok)
            continue;
        ipv4.append({columns[6].toUInt(), QString::fromUtf8(columns[0])});
    }
    // Destination, its prefix length, source, its length, next hop, Metric, RefCnt, Use, Flags,
    // Iface; no heading.
    QList<Route> ipv6;
    for (const QByteArray &line : ipv6Routes.split('\n')) {
        const QList<QByteArray> columns = line.simplified().split(' ');
        // Thirty-two zero digits with prefix length 00 are ::/0, the IPv6 default route.
        if (columns.size() < 10 || columns[0] != QByteArray(32, '0') || columns[1] != "00")
            continue;
        bool ok = false;
        const uint flags = columns[8].toUInt(&ok, 16);
        if (!ok || !(flags & routeUp) || (flags & routeReject) || columns[9] == "lo")
            continue;
        // The metric is hexadecimal in this table and decimal in the IPv4 one: "00000400" here
        // means 1024.
        ipv6.append({columns[5].toUInt(nullptr, 16), QString::fromUtf8(columns[9])});
    }
    QStringList names;
    // Each table is sorted by itself, so metrics are not compared across the two. An interface in
    // both appears once, at its IPv4 place.
    for (const Route &route : ordered(ipv4) + ordered(ipv6)) {
        if (!names.contains(route.interfaceName))
            names.append(route.interfaceName);
    }
    return names;
}

} // namespace nimbra
