/*
 * Decides which hub addresses are accepted and which address a phone is given. An entered address
 * is parsed strictly and reduced to scheme, host and port, and plain http passes only when the
 * host test finds it local. The host tests look at text alone, without a DNS lookup, after one
 * shared normalization. The phone's address comes from the same tests run over the system's
 * interface addresses, so a change to the private ranges alters both results.
 */
#include "account/MacHubAddresses.h"

#include "platform/Text.h"

#include <QHostAddress>
#include <QNetworkInterface>

#include <array>
#include <optional>

namespace nimbra {

namespace {

// Lower-cased, brackets stripped from both ends, the zone suffix cut off.
QString normalizedHost(const QString &host)
{
    // Brackets go before the zone is cut, so "[FE80::1%eth0]" ends as "fe80::1".
    QString text = host.toLower();
    qsizetype begin = 0, end = text.size();
    auto bracket = [](QChar c) { return c == u'[' || c == u']'; };
    while (begin < end && bracket(text[begin]))
        ++begin;
    while (end > begin && bracket(text[end - 1]))
        --end;
    text = text.sliced(begin, end - begin);
    if (const qsizetype zone = text.indexOf(u'%'); zone >= 0)
        text.truncate(zone);
    return text;
}

// Four decimal octets; empty pieces (a trailing or doubled dot) are skipped, leading zeros read.
std::optional<std::array<int, 4>> dottedQuad(const QString &host)
{
    const QStringList pieces = host.split(u'.', Qt::SkipEmptyParts);
    if (pieces.size() != 4)
        return std::nullopt;
    std::array<int, 4> octets{};
    for (int i = 0; i < 4; ++i) {
        int value = 0;
        for (const QChar c : pieces[i]) {
            if (c < u'0' || c > u'9')
                return std::nullopt;
            value = value * 10 + (c.unicode() - u'0');
            // Checked after each digit, so value never exceeds 2559 and a long run of digits
            // cannot overflow.
            if (value > 255)
                return std::nullopt;
        }
        octets[i] = value;
    }
    return octets;
}

} // namespace

QUrl MacHubAddresses::defaultHubURL()
{
    // The port is written out here as well as in hubPort; the two must change together.
    return QUrl(QStringLiteral("http://127.0.0.1:8766"));
}

tl::expected<QUrl, MacAccountSyncError> MacHubAddresses::validatedBaseURL(const QString &address)
{
    const QString text = text::trimmed(address);
    QUrl url(text, QUrl::StrictMode);
    if (text.isEmpty() || !url.isValid() || url.host().isEmpty() || url.scheme().isEmpty())
        return tl::unexpected(MacAccountSyncError::invalidAddress());
    const QString scheme = url.scheme().toLower();
    if (scheme != u"http" && scheme != u"https")
        return tl::unexpected(MacAccountSyncError::invalidAddress());
    // The authority check also refuses an "@" that leaves both user name and password empty.
    if (!url.userName().isEmpty() || !url.password().isEmpty() || url.authority().contains(u'@'))
        return tl::unexpected(MacAccountSyncError::invalidAddress());
    url.setScheme(scheme);
    url.setPath(QString());
    url.setQuery(QString()); // a null text removes the query, "?" included
    url.setFragment(QString());
    if (scheme == u"http" && !isPrivateHost(url.host()))
        return tl::unexpected(MacAccountSyncError::insecureAddress());
    if (!url.isValid())
        return tl::unexpected(MacAccountSyncError::invalidAddress());
    return url;
}

bool MacHubAddresses::isLoopbackHost(const QString &host)
{
    const QString text = normalizedHost(host);
    if (text == u"localhost" || text == u"::1")
        return true;
    const auto quad = dottedQuad(text);
    return quad && (*quad)[0] == 127;
}

bool MacHubAddresses::isPrivateHost(const QString &host)
{
    const QString text = normalizedHost(host);
    if (text == u"localhost")
        return true;
    // Settled before the IPv6 prefixes, so "fd.local" is private. A bare ".local" is exactly 6
    // characters long and is not.
    if (text.endsWith(u".local") && text.size() > 6)
        return true;
    // Leading hex digits of fc00::/7 and fe80::/10. The ten fixed bits of the latter span fe80 to
    // febf, hence four entries.
    static const std::array prefixes = {u"fc", u"fd", u"fe8", u"fe9", u"fea", u"feb"};
    const bool ipv6Like = text == u"::1"
            || std::any_of(prefixes.begin(), prefixes.end(),
                           [&](const char16_t *prefix) { return text.startsWith(prefix); });
    if (ipv6Like)
        return text.contains(u':'); // a host name that merely starts with "fd" is no address
    const auto quad = dottedQuad(text);
    if (!quad)
        return false;
    const auto [a, b, c, d] = *quad;
    Q_UNUSED(c);
    Q_UNUSED(d);
    return a == 10 || a == 127 || (a == 169 && b == 254) || (a == 192 && b == 168)
            || (a == 172 && b >= 16 && b <= 31);
}

QString MacHubAddresses::lanHubURL()
{
    return lanHubURL(systemAddresses());
}

QString MacHubAddresses::lanHubURL(const QStringList &addresses)
{
    QStringList kept;
    for (const QString &address : addresses) {
        // A loopback address is no use to a phone.
        if (!isLoopbackHost(address) && isPrivateHost(address))
            kept.append(address);
    }
    if (kept.isEmpty())
        return QStringLiteral("未找到可用的局域网地址");
    auto chosen = std::find_if(kept.cbegin(), kept.cend(),
                               [](const QString &address) { return !address.contains(u':'); });
    QString address = chosen != kept.cend() ? *chosen : kept.first();
    if (address.contains(u':'))
        address = u'[' + address + u']';
    return QStringLiteral("http://") + address + u':' + QString::number(hubPort);
}

QStringList MacHubAddresses::systemAddresses()
{
    QStringList texts;
    const QList<QHostAddress> addresses = QNetworkInterface::allAddresses();
    for (const QHostAddress &address : addresses)
        texts.append(address.toString());
    return texts;
}

} // namespace nimbra
