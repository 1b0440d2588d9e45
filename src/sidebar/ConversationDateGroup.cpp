/*
 * Turns a stored date into one of the sidebar's four sections relative to a given moment. A date
 * first passes through clamped() and inZoneOf(), so the comparisons in of() see it in the time
 * zone of that moment.
 */
#include "sidebar/ConversationDateGroup.h"

#include <QTimeZone>

#include <cmath>

namespace nimbra::conversationDateGroup {

QString title(ConversationDateGroup group)
{
    switch (group) {
    case ConversationDateGroup::today: return QStringLiteral("今天");
    case ConversationDateGroup::yesterday: return QStringLiteral("昨天");
    case ConversationDateGroup::lastSevenDays: return QStringLiteral("最近 7 天");
    case ConversationDateGroup::earlier: return QStringLiteral("更早");
    }
    return {};
}

Date clamped(Date date)
{
    const double unix = codec::toUnixSeconds(date);
    // Finiteness is tested first, since std::clamp would let NaN through; an infinity also becomes
    // 0 rather than a bound.
    return codec::fromUnixSeconds(std::isfinite(unix) ? std::clamp(unix, -1.0e13, 1.0e13) : 0.0);
}

QDateTime inZoneOf(Date date, const QDateTime &now)
{
    const double unix = codec::toUnixSeconds(clamped(date));
    // Floor keeps dates before 1970 from rounding up: -0.0005 s becomes -1 ms, not 0.
    const QDateTime utc
            = QDateTime::fromMSecsSinceEpoch(qint64(std::floor(unix * 1000.0)), Qt::UTC);
    return now.timeSpec() == Qt::TimeZone ? utc.toTimeZone(now.timeZone()) : utc.toLocalTime();
}

ConversationDateGroup of(Date updatedAt, const QDateTime &now)
{
    const QDateTime at = inZoneOf(updatedAt, now);
    const QDate today = now.date();
    if (at.date() == today)
        return ConversationDateGroup::today;
    if (at.date() == today.addDays(-1))
        return ConversationDateGroup::yesterday;
    // With now at 10:00 on the 15th, the 8th at 10:00 still counts, 09:59 does not.
    QDateTime boundary = now.addDays(-7);
    if (!boundary.isValid())
        boundary = now;
    return at >= boundary ? ConversationDateGroup::lastSevenDays : ConversationDateGroup::earlier;
}

QDateTime systemNow()
{
    return QDateTime::currentDateTime();
}

} // namespace nimbra::conversationDateGroup
