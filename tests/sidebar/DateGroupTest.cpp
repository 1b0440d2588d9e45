// The date groups at their day and week boundaries, and the texts the sidebar builds.
#include "SidebarHarness.h"
#include "sidebar/ConversationDateGroup.h"
#include "sidebar/SidebarTexts.h"

#include <QTimeZone>

#include <gtest/gtest.h>

using namespace nimbra;
using namespace nimbra::test;

namespace {

using Group = ConversationDateGroup;

struct Case {
    const char *name;
    QDateTime updatedAt;
    Group expected;
};

// Gives a date and time in the process's local zone. The instant it stands for depends on the zone
// in force, so the tests set up their FixedTimeZone before the first call.
QDateTime local(int y, int m, int d, int h, int min, int s = 0)
{
    return {QDate(y, m, d), QTime(h, min, s)};
}

} // namespace

TEST(DateGroups, LocalCalendarDaysAndTheWeekBoundary)
{
    FixedTimeZone zone("Asia/Shanghai");
    const QDateTime now = local(2026, 3, 12, 10, 0);
    // Now is 12 March 10:00. Today and yesterday go by calendar day, but the week ends at the same
    // clock time seven days back: 5 March 10:00:00 is still in, 09:59:59 is out. Future times that
    // are not today land in the last seven days, as they lie after that limit.
    const Case cases[] = {
            {"start of today", local(2026, 3, 12, 0, 0), Group::today},
            {"later today", local(2026, 3, 12, 23, 59, 59), Group::today},
            {"end of yesterday", local(2026, 3, 11, 23, 59, 59), Group::yesterday},
            {"start of yesterday", local(2026, 3, 11, 0, 0), Group::yesterday},
            {"two days ago", local(2026, 3, 10, 18, 0), Group::lastSevenDays},
            {"seven days ago, same time", local(2026, 3, 5, 10, 0), Group::lastSevenDays},
            {"seven days ago, a second earlier", local(2026, 3, 5, 9, 59, 59), Group::earlier},
            {"tomorrow", local(2026, 3, 13, 8, 0), Group::lastSevenDays},
            {"next year", local(2027, 1, 1, 8, 0), Group::lastSevenDays},
            {"last year", local(2025, 3, 12, 10, 0), Group::earlier},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(conversationDateGroup::of(dateOf(c.updatedAt), now), c.expected) << c.name;
    }
}

TEST(DateGroups, TheWeekCountsCalendarDaysAcrossAClockChange)
{
    // Summer time began on 8 March 2026 in New York: seven calendar days back from noon are one
    // hour short of 7 × 24 h.
    FixedTimeZone zone("America/New_York");
    const QDateTime now = local(2026, 3, 10, 12, 0);
    // Noon on 3 March to noon on 10 March is 7 × 86400 − 3600 = 601200 seconds, as one hour was
    // skipped. The boundary itself belongs to the week, one second before it does not.
    const Date boundary = dateOf(now) - 601200;
    EXPECT_EQ(conversationDateGroup::of(boundary, now), Group::lastSevenDays);
    EXPECT_EQ(conversationDateGroup::of(boundary - 1, now), Group::earlier);
    // 604799 seconds back is less than 7 × 24 h, yet 3599 seconds before the boundary. A group
    // computed from a fixed 604800 seconds would keep it in the week and fail here.
    EXPECT_EQ(conversationDateGroup::of(dateOf(now) - 604800 + 1, now), Group::earlier);
}

TEST(DateGroups, DaysAreThoseOfTheClocksTimeZone)
{
    // 23:30 UTC on 11 March is already 12 March in Tokyo.
    const QDateTime instant(QDate(2026, 3, 11), QTime(23, 30), Qt::UTC);
    // The zone comes with the clock argument, so no FixedTimeZone is needed. The instant is 08:30
    // on 12 March in Tokyo but 23:30 on 11 March in London, which is on Greenwich time at that
    // date.
    const QDateTime tokyo = QDateTime(QDate(2026, 3, 12), QTime(9, 0), QTimeZone("Asia/Tokyo"));
    const QDateTime london = QDateTime(QDate(2026, 3, 12), QTime(9, 0), QTimeZone("Europe/London"));
    EXPECT_EQ(conversationDateGroup::of(dateOf(instant), tokyo), Group::today);
    EXPECT_EQ(conversationDateGroup::of(dateOf(instant), london), Group::yesterday);
}

TEST(DateGroups, TitlesInDisplayOrder)
{
    QStringList titles;
    for (Group group : {Group::today, Group::yesterday, Group::lastSevenDays, Group::earlier})
        titles.append(conversationDateGroup::title(group));
    EXPECT_EQ(titles,
              (QStringList{QStringLiteral("今天"), QStringLiteral("昨天"),
                           QStringLiteral("最近 7 天"), QStringLiteral("更早")}));
}

TEST(SidebarTexts, RowLabelsAndCountsUseUngroupedDigits)
{
    struct Label {
        QString title;
        qsizetype messages;
        bool unread;
        QString expected;
    };
    // An empty title keeps the comma in front of the count, and 1234 is written without a
    // thousands separator. The unread note comes last.
    const Label labels[] = {
            {QStringLiteral("旅行计划"), 3, true, QStringLiteral("旅行计划，3 条消息，有新回答")},
            {QStringLiteral("旅行计划"), 3, false, QStringLiteral("旅行计划，3 条消息")},
            {QString(), 0, false, QStringLiteral("，0 条消息")},
            {QStringLiteral("长谈"), 1234, false, QStringLiteral("长谈，1234 条消息")},
    };
    for (const Label &label : labels)
        EXPECT_EQ(sidebarText::rowAccessibleLabel(label.title, label.messages, label.unread),
                  label.expected);
    EXPECT_EQ(sidebarText::messageCount(1234), QStringLiteral("1234 条"));
    EXPECT_EQ(sidebarText::selectionCount(0), QStringLiteral("已选 0 项"));
    // Zero phones has a wording of its own instead of a count.
    EXPECT_EQ(sidebarText::phoneCount(0), QStringLiteral("未连接"));
    EXPECT_EQ(sidebarText::phoneCount(1), QStringLiteral("1 台"));
    EXPECT_EQ(sidebarText::phoneCount(12), QStringLiteral("12 台"));
    EXPECT_EQ(sidebarText::deleteConfirmationTitle(QStringLiteral("周报")),
              QStringLiteral("删除“周报”？"));
    EXPECT_TRUE(sidebarText::inviteText().startsWith(QStringLiteral("来试试 Nimbra：https://")));
    EXPECT_TRUE(sidebarText::inviteText().endsWith(u'/'));
}
