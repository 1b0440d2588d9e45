/*
 * Runs tables of addresses through the HubAddresses functions: reducing a typed URL to its base,
 * telling loopback and private hosts from others, choosing the LAN URL to show and finding the
 * interfaces with a default route. The LAN choice gets its interfaces, routes and listeners as
 * plain values, so its rows do not depend on the machine that runs them. The last test opens real
 * sockets and checks what HubSocketOwner reports for their ports, in the same form the LAN choice
 * takes as input.
 */
#include "account/HubAddresses.h"

#include "support/TestSupport.h"

#include <QTcpServer>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace nimbra {
namespace {

using Kind = AccountSyncError::Kind;

TEST(HubAddressesTest, ValidatedBaseUrlKeepsSchemeHostAndPortOnly)
{
    struct Case {
        QString input;
        QString result; // empty when it fails
        Kind error = Kind::invalidAddress;
    };
    const QList<Case> cases = {
            {u"  http://192.168.1.20:8766/ \n"_s, u"http://192.168.1.20:8766"_s},
            // QUrl lower-cases the host; hosts compare without regard to case anyway.
            {u"HTTPS://Hub.Example.COM/path/x?q=1#frag"_s, u"https://hub.example.com"_s},
            {u"http://10.0.0.5"_s, u"http://10.0.0.5"_s},
            {u"http://127.0.0.1:8766"_s, u"http://127.0.0.1:8766"_s},
            {u"http://nimbra-desk.local:8766/v1"_s, u"http://nimbra-desk.local:8766"_s},
            {u"http://[::1]:8766"_s, u"http://[::1]:8766"_s},
            {u"http://[fd12::3]:8766"_s, u"http://[fd12::3]:8766"_s},
            {u"https://203.0.113.7:8766"_s, u"https://203.0.113.7:8766"_s},
            {u"http://203.0.113.7:8766"_s, {}, Kind::insecureAddress},
            {u"http://example.com"_s, {}, Kind::insecureAddress},
            {u"http://100.64.0.1"_s, {}, Kind::insecureAddress},
            {u"http://0.0.0.0:8766"_s, {}, Kind::insecureAddress},
            {u"http://user@192.168.1.2"_s, {}},
            {u"http://user:pw@192.168.1.2"_s, {}},
            {u"https://:pw@example.com"_s, {}},
            {u"ftp://192.168.1.2"_s, {}},
            {u"192.168.1.2:8766"_s, {}},
            {u"localhost:8766"_s, {}},
            {u"http:///v1"_s, {}},
            {u""_s, {}},
            {u"  \n"_s, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input.toStdString());
        const auto url = HubAddresses::validatedBaseURL(c.input);
        if (c.result.isEmpty()) {
            ASSERT_FALSE(url);
            EXPECT_EQ(url.error().kind, c.error);
        } else {
            ASSERT_TRUE(url);
            EXPECT_EQ(url->toString(), c.result);
        }
    }
    // The default URL must come back unchanged; the comparison also fails if validation returns an
    // error.
    EXPECT_EQ(HubAddresses::validatedBaseURL(HubAddresses::defaultHubURL().toString()),
              HubAddresses::defaultHubURL());
}

TEST(HubAddressesTest, LoopbackHosts)
{
    struct Case {
        QString host;
        bool loopback;
    };
    // Brackets, empty parts and leading zeros are dropped, so "127..0.0.1" still yields 127, 0, 0
    // and 1. What remains must be four decimal parts of at most 255: three or five parts, hex, a
    // sign and 256 fail. An IPv4 address wrapped in IPv6 form does not count either.
    const QList<Case> cases = {
            {u"LOCALHOST"_s, true},     {u"[::1]"_s, true},
            {u"::1"_s, true},           {u"127.255.0.9"_s, true},
            {u"127.0.0.1."_s, true},    {u"127..0.0.1"_s, true},
            {u"0127.0.0.1"_s, true},    {u"[[127.0.0.1]]"_s, true},
            {u"fe80::1%lo0"_s, false},  {u"256.0.0.1"_s, false},
            {u"127.0.0"_s, false},      {u"0x7f.0.0.1"_s, false},
            {u"0.0.0.0"_s, false},      {u"::ffff:127.0.0.1"_s, false},
            {u"my.localhost"_s, false}, {u"127.0.0.1.5"_s, false},
            {u"+127.0.0.1"_s, false},   {u""_s, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(HubAddresses::isLoopbackHost(c.host), c.loopback) << c.host.toStdString();
}

TEST(HubAddressesTest, PrivateHosts)
{
    struct Case {
        QString host;
        bool isPrivate;
    };
    const QList<Case> cases = {
            {u"localhost"_s, true},    {u"desk.local"_s, true},
            {u"DESK.LOCAL"_s, true},   {u".local"_s, false},
            {u"fd12::3"_s, true},      {u"FE80::1%en0"_s, true},
            {u"[fe9a::1]"_s, true},    {u"feb0::1"_s, true},
            {u"fec0::1"_s, false},     {u"fdhost.example"_s, false},
            {u"fe80"_s, false},        {u"::1"_s, true},
            {u"2001:db8::1"_s, false}, {u"::ffff:192.168.1.1"_s, false},
            {u"10.1.2.3"_s, true},     {u"010.1.1.1"_s, true},
            {u"127.0.0.1"_s, true},    {u"172.15.0.1"_s, false},
            {u"172.16.0.1"_s, true},   {u"172.31.255.255"_s, true},
            {u"172.32.0.1"_s, false},  {u"169.254.10.1"_s, true},
            {u"169.253.0.1"_s, false}, {u"192.168.0.1"_s, true},
            {u"192.169.0.1"_s, false}, {u"100.64.0.1"_s, false},
            {u"0.0.0.0"_s, false},     {u"8.8.8.8"_s, false},
            {u"example.com"_s, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(HubAddresses::isPrivateHost(c.host), c.isPrivate) << c.host.toStdString();
}

TEST(HubAddressesTest, LanHubUrlShowsAnAddressTheServiceListensOnByTheDefaultRoute)
{
    using Addresses = QList<HostAddress>;
    // An interface counts as running by default, so a row passes the flag just for one that is
    // down, such as enp0s31f6.
    const auto on = [](const char *address, const char *interfaceName, bool running = true) {
        return HostAddress{QLatin1StringView(address), QLatin1StringView(interfaceName), running};
    };
    const QList<HubListener> ipv4Only = {{u"0.0.0.0"_s}};
    const QList<HubListener> dualStack = {{u"::"_s, false}};
    const QList<HubListener> ipv6Only = {{u"::"_s, true}};
    const QString none = u"未找到可用的局域网地址"_s;
    struct Case {
        const char *name;
        Addresses addresses;
        QStringList routed; // interfaces that hold a default route
        QList<HubListener> listeners;
        QString result;
    };
    const QList<Case> cases = {
            {"the first private IPv4 address",
             {on("127.0.0.1", "lo"), on("::1", "lo"), on("192.168.1.23", "eth0")},
             {},
             ipv4Only,
             u"http://192.168.1.23:8766"_s},
            {"a bridge listed first loses to the default route",
             {on("172.17.0.1", "docker0"), on("192.168.122.1", "virbr0"),
              on("192.168.1.5", "wlp2s0")},
             {u"wlp2s0"_s},
             ipv4Only,
             u"http://192.168.1.5:8766"_s},
            {"without a default route, bridges and dead interfaces come last",
             {on("172.17.0.1", "docker0"), on("10.0.0.5", "enp0s31f6", false),
              on("192.168.1.9", "wlan0")},
             {},
             ipv4Only,
             u"http://192.168.1.9:8766"_s},
            {"a bridge when nothing else is there",
             {on("127.0.0.1", "lo"), on("172.17.0.1", "docker0")},
             {},
             ipv4Only,
             u"http://172.17.0.1:8766"_s},
            {"no IPv6 address for a service on IPv4 alone",
             {on("fd00::2", "eth0"), on("fe80::1%eth0", "eth0"), on("172.17.0.1", "docker0")},
             {u"eth0"_s},
             ipv4Only,
             u"http://172.17.0.1:8766"_s},
            {"only IPv6 on IPv4 alone: none",
             {on("fd00::2", "eth0"), on("fe80::1%eth0", "eth0")},
             {u"eth0"_s},
             ipv4Only,
             none},
            {"IPv6 of the default route before a bridge's IPv4, both listened on",
             {on("172.17.0.1", "docker0"), on("fd00::2", "eth0")},
             {u"eth0"_s},
             dualStack,
             u"http://[fd00::2]:8766"_s},
            {"IPv4 before IPv6 on one interface",
             {on("fe80::1%eth0", "eth0"), on("192.168.1.2", "eth0")},
             {u"eth0"_s},
             dualStack,
             u"http://192.168.1.2:8766"_s},
            {"the zone stays in brackets",
             {on("127.0.0.1", "lo"), on("::1", "lo"), on("fe80::1%eth0", "eth0")},
             {},
             dualStack,
             u"http://[fe80::1%eth0]:8766"_s},
            {"no IPv4 address for an IPv6-only listener",
             {on("192.168.1.2", "eth0"), on("fd00::2", "eth0")},
             {u"eth0"_s},
             ipv6Only,
             u"http://[fd00::2]:8766"_s},
            {"a service on one address shows that one",
             {on("192.168.1.2", "eth0"), on("10.8.0.2", "eth1")},
             {u"eth0"_s},
             {{u"10.8.0.2"_s}},
             u"http://10.8.0.2:8766"_s},
            {"a service on loopback alone: none",
             {on("127.0.0.1", "lo"), on("192.168.1.2", "eth0")},
             {u"eth0"_s},
             {{u"127.0.0.1"_s}},
             none},
            {"public addresses: none",
             {on("127.0.0.1", "lo"), on("203.0.113.9", "eth0"), on("2001:db8::1", "eth0")},
             {u"eth0"_s},
             dualStack,
             none},
            {"nothing", {}, {}, ipv4Only, none},
    };
    for (const Case &c : cases)
        EXPECT_EQ(HubAddresses::lanHubURL(c.addresses, c.routed, c.listeners), c.result) << c.name;
    EXPECT_EQ(HubAddresses::lanHubURL({on("192.168.1.2", "eth0")}, {}, ipv4Only, 9000),
              u"http://192.168.1.2:9000");
}

TEST(HubAddressesTest, DefaultRouteInterfacesFromTheKernelsTables)
{
    // A default route has a zero destination and mask, and the lowest flag bit marks it as up.
    // docker0 has a destination and down0 lacks that bit, so both drop out, although down0 has the
    // lowest metric. eth0 with metric 100 then precedes wlan0 with 600, though the table lists
    // wlan0 first.
    const QByteArray ipv4 = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU"
                            "\tWindow\tIRTT\n"
                            "docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
                            "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                            "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                            "down0\t00000000\t0100000A\t0002\t0\t0\t50\t00000000\t0\t0\t0\n";
    const QByteArray zero(32, '0');
    const auto ipv6Line
            = [&](const char *metric, const char *flags, const char *interfaceName) -> QByteArray {
        return zero + " 00 " + zero + " 00 " + zero + ' ' + metric + " 00000001 00000000 " + flags
                + "     " + interfaceName + '\n';
    };
    // Numbers in the IPv6 table are hex, so wlan1 has metric 1024. lo lacks the up bit and eth2
    // has a prefix other than zero, so neither counts.
    const QByteArray ipv6 = ipv6Line("00000400", "00000003", "wlan1")
            + ipv6Line("ffffffff", "00200200", "lo") + "fd000000000000000000000000000000 40 " + zero
            + " 00 " + zero + " 00000100 00000001 00000000 00000001     eth2\n";
    EXPECT_EQ(HubAddresses::defaultRouteInterfacesIn(ipv4, ipv6),
              QStringList({u"eth0"_s, u"wlan0"_s, u"wlan1"_s}));
    EXPECT_TRUE(HubAddresses::defaultRouteInterfacesIn({}, {}).isEmpty());
}

// What listens on a port, as the kernel reports it.
TEST(HubAddressesTest, ListenersOfAPort)
{
    QTcpServer ipv4;
    // Port 0 lets the system choose a free port, so the test does not clash with one in use;
    // serverPort then tells which it was.
    ASSERT_TRUE(ipv4.listen(QHostAddress::LocalHost, 0));
    EXPECT_EQ(HubSocketOwner::listeners(ipv4.serverPort()),
              QList<HubListener>({{u"127.0.0.1"_s, false}}));
    QTcpServer any;
    ASSERT_TRUE(any.listen(QHostAddress::AnyIPv4, 0));
    EXPECT_EQ(HubSocketOwner::listeners(any.serverPort()),
              QList<HubListener>({{u"0.0.0.0"_s, false}}));
    // Read before close, because serverPort returns 0 once the server no longer listens.
    const quint16 closed = ipv4.serverPort();
    ipv4.close();
    EXPECT_TRUE(HubSocketOwner::listeners(closed).isEmpty());
}

} // namespace
} // namespace nimbra
