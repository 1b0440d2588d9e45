#pragma once

#include "platform/Codecs.h"

#include <QDateTime>
#include <QString>

#include <functional>

namespace nimbra {

// The four sections of the sidebar's list, in display order.
enum class ConversationDateGroup { today, yesterday, lastSevenDays, earlier };

// What the sidebar takes as "now". Its time zone (local time, or a given zone) is the one whose
// calendar days the groups and the row dates count in.
using SidebarClock = std::function<QDateTime()>;

namespace conversationDateGroup {

// "今天", "昨天", "最近 7 天", "更早".
QString title(ConversationDateGroup group);

// The group of a conversation last changed at `updatedAt`: today and yesterday are calendar days
// in `now`'s time zone; the week boundary is now minus seven calendar days at the same wall-clock
// time (so 7 × 24 h only where no clock change lies between), and a date on or after it that is
// neither today nor yesterday, a future one included, is in the last seven days.
ConversationDateGroup of(Date updatedAt, const QDateTime &now);

// A stored date as a calendar can hold it: far outside (beyond some 300,000 years) it is clamped,
// not wrapped; a date that is no number at all stands at 1970-01-01. The groups and the row's date
// text both read a date through it.
Date clamped(Date date);

// `date`, clamped, in `now`'s time zone.
QDateTime inZoneOf(Date date, const QDateTime &now);

// The system clock in local time.
QDateTime systemNow();

} // namespace conversationDateGroup

} // namespace nimbra
