/*
 * Builds the addresses that are asked for the newest release and reads build numbers strictly. The
 * host names and the running build number are macros fixed at compile time; a missing host leaves
 * its addresses out of the list.
 */
#include "updates/UpdateFeed.h"

#include <limits>

namespace nimbra {

UpdateFeed UpdateFeed::standard()
{
    return UpdateFeed{QStringLiteral(NIMBRA_UPDATE_SITE),
                      QStringLiteral(NIMBRA_UPDATE_SECOND_HOST)};
}

bool UpdateFeed::isConfigured() const
{
    return !platform.isEmpty() && !endpoints().isEmpty();
}

QList<QUrl> UpdateFeed::endpoints() const
{
    const QString query = QStringLiteral("?platform=") + platform;
    QList<QUrl> addresses;
    if (!site.isEmpty())
        addresses.append(QUrl(QStringLiteral("https://") + site
                              + QStringLiteral("/api/v1/releases/latest") + query));
    if (!secondHost.isEmpty())
        addresses.append(QUrl(QStringLiteral("https://") + secondHost
                              + QStringLiteral("/v1/releases/latest") + query));
    if (!site.isEmpty())
        addresses.append(QUrl(QStringLiteral("https://") + site
                              + QStringLiteral("/legacy/downloads/release-manifest.json")));
    return addresses;
}

std::optional<qint64> buildNumber::parse(QStringView text)
{
    bool negative = false;
    if (!text.isEmpty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        text = text.mid(1);
    }
    if (text.isEmpty())
        return std::nullopt;
    // Accumulated toward the negative side, which holds one value more.
    constexpr qint64 lowest = std::numeric_limits<qint64>::min();
    qint64 value = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c.unicode() - u'0';
        // Tests before multiplying, since signed overflow is undefined. With -922337203685477580
        // so far, a digit 8 gives exactly `lowest` and passes; for a digit 9 the bound is
        // -922337203685477579, so the text is refused.
        if (value < (lowest + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    // Reached without a minus sign: 9223372036854775808 is one more than qint64 holds, and
    // negating `lowest` would overflow.
    if (value == lowest)
        return std::nullopt;
    return -value;
}

QString buildNumber::runningText()
{
    return QStringLiteral(NIMBRA_BUILD_NUMBER);
}

} // namespace nimbra
