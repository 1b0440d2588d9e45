#include "account/MacHubAddresses.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace nimbra {
namespace {

using Kind = MacAccountSyncError::Kind;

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
        const auto url = MacHubAddresses::validatedBaseURL(c.input);
        if (c.result.isEmpty()) {
            ASSERT_FALSE(url);
            EXPECT_EQ(url.error().kind, c.error);
        } else {
            ASSERT_TRUE(url);
            EXPECT_EQ(url->toString(), c.result);
        }
    }
    EXPECT_EQ(MacHubAddresses::validatedBaseURL(MacHubAddresses::defaultHubURL().toString()),
              MacHubAddresses::defaultHubURL());
}

TEST(HubAddressesTest, LoopbackHosts)
{
    struct Case {
        QString host;
        bool loopback;
    };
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
        EXPECT_EQ(MacHubAddresses::isLoopbackHost(c.host), c.loopback) << c.host.toStdString();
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
        EXPECT_EQ(MacHubAddresses::isPrivateHost(c.host), c.isPrivate) << c.host.toStdString();
}

TEST(HubAddressesTest, LanHubUrlPrefersTheFirstPrivateIPv4Address)
{
    struct Case {
        QStringList addresses;
        QString result;
    };
    const QString none = u"未找到可用的局域网地址"_s;
    const QList<Case> cases = {
            {{u"127.0.0.1"_s, u"::1"_s, u"192.168.1.23"_s}, u"http://192.168.1.23:8766"_s},
            {{u"127.0.0.1"_s, u"::1"_s, u"fe80::1%eth0"_s}, u"http://[fe80::1%eth0]:8766"_s},
            {{u"127.0.0.2"_s, u"::1"_s}, none},
            {{u"fe80::1%eth0"_s, u"8.8.8.8"_s}, u"http://[fe80::1%eth0]:8766"_s},
            {{u"fd00::5"_s, u"10.0.0.2"_s, u"192.168.1.2"_s}, u"http://10.0.0.2:8766"_s},
            {{u"127.0.0.1"_s, u"203.0.113.9"_s, u"2001:db8::1"_s}, none},
            {{}, none},
    };
    for (const Case &c : cases)
        EXPECT_EQ(MacHubAddresses::lanHubURL(c.addresses), c.result)
                << c.addresses.join(u' ').toStdString();

    // The system's own list gives either an address in that form or the message.
    const QString own = MacHubAddresses::lanHubURL();
    EXPECT_TRUE(own == none || (own.startsWith(u"http://"_s) && own.endsWith(u":8766"_s)))
            << own.toStdString();
}

} // namespace
} // namespace nimbra
