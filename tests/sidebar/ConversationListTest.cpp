// The conversation list: date groups, the unread dot, selection, multi-select by double click
// and check box, the search, and what a screen reader reads.
#include "SidebarHarness.h"
#include "design/DisplayTexts.h"
#include "design/Theme.h"
#include "sidebar/SidebarTexts.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>
#include <limits>

using namespace nimbra;
using namespace nimbra::test;

namespace {

// Stored oldest first, the reverse of the order the list draws. The tests pick conversations by
// position in this list: 1 is "周报", 2 is "昨晚", 3 is "早上". Moving or inserting an entry changes
// which conversation they mark or tick.
QList<ConversationThread> week(const QDateTime &now)
{
    // 23:59 yesterday and 00:00:01 today lie 61 seconds apart yet belong to different groups, so
    // grouping by elapsed hours would fail. "刚才" is a minute before `now`, so `now` has to be
    // later than 00:01:01 for it to sort above "早上" on the same day.
    return {
            thread(QStringLiteral("更早的事"), now.addDays(-9)),
            thread(QStringLiteral("周报"), now.addDays(-3), {QStringLiteral("本周进度")}),
            thread(QStringLiteral("昨晚"), QDateTime(now.date().addDays(-1), QTime(23, 59))),
            thread(QStringLiteral("早上"), QDateTime(now.date(), QTime(0, 0, 1)),
                   {QStringLiteral("Cafe\u0301 au lait"), QStringLiteral("早餐")}),
            thread(QStringLiteral("刚才"), now.addSecs(-60)),
    };
}

} // namespace

TEST(ConversationList, GroupsByLocalDayNewestFirst)
{
    SidebarHarness harness;
    harness.make(week(harness.now));
    ConversationListView &view = harness.view();
    EXPECT_EQ(harness.titles(),
              (QStringList{QStringLiteral("刚才"), QStringLiteral("早上"), QStringLiteral("昨晚"),
                           QStringLiteral("周报"), QStringLiteral("更早的事")}));
    // The titles drawn above rows: one per group, above its first row.
    QStringList headers;
    // Walks the rows in the order they are drawn. Five rows give four titles because "刚才" and "早上"
    // share today; a title repeated within a group or left out would change the list compared
    // below.
    for (int row = 0; row < view.model()->rowCount(); ++row) {
        const QModelIndex index = view.model()->index(row, 0);
        if (view.startsGroup(index))
            headers.append(conversationDateGroup::title(view.groupOf(index)));
    }
    EXPECT_EQ(headers,
              (QStringList{QStringLiteral("今天"), QStringLiteral("昨天"),
                           QStringLiteral("最近 7 天"), QStringLiteral("更早")}));
    // A group's title takes room above its first row only.
    EXPECT_GT(view.visualRect(harness.rowOf(QStringLiteral("刚才"))).height(),
              view.visualRect(harness.rowOf(QStringLiteral("早上"))).height());

    // The day moves on without a redraw; the next layout follows it.
    harness.now = harness.now.addDays(1);
    // groupOf() still answers with the time of the last layout, although the harness's clock is
    // already a day ahead.
    EXPECT_EQ(view.groupOf(harness.rowOf(QStringLiteral("刚才"))), ConversationDateGroup::today);
    // The new layout takes up the moved clock: a conversation one minute older than the old `now`
    // now falls on the day before.
    view.doItemsLayout();
    EXPECT_EQ(view.groupOf(harness.rowOf(QStringLiteral("刚才"))),
              ConversationDateGroup::yesterday);
}

TEST(ConversationList, UnreadRowsCarryTheDotAndSayIt)
{
    SidebarHarness harness;
    harness.make(week(harness.now));
    EXPECT_EQ(harness.accessibleRow(QStringLiteral("早上")), QStringLiteral("早上，2 条消息"));
    // Position 3 in stored order is "早上". "更早的事", at position 0, is read below as the row that
    // must stay without the unread words.
    harness.list().markUnread(harness.list().conversations().at(3).id);
    harness.settle();
    EXPECT_EQ(harness.accessibleRow(QStringLiteral("早上")),
              QStringLiteral("早上，2 条消息，有新回答"));
    EXPECT_EQ(harness.accessibleRow(QStringLiteral("更早的事")),
              QStringLiteral("更早的事，0 条消息"));

    // The dot sits at the row's trailing end in the accent colour; a read row has none there.
    ConversationListView &view = harness.view();
    // One picture serves both rows, so their colours come from the same painting, taken after the
    // unread mark has settled.
    const QImage image = view.viewport()->grab().toImage();
    // Samples one pixel, 10 in from the row's right edge and halfway down. The rectangle is in
    // logical pixels and the image in device pixels, hence the multiplication: at a ratio of 2,
    // the point (190, 20) is read at (380, 40).
    const auto dotColor = [&](const QString &title) {
        const QRect row = view.rowRect(harness.rowOf(title));
        const QPoint centre(row.right() - 10, row.center().y());
        return image.pixelColor(centre * image.devicePixelRatio());
    };
    const QColor accent = Theme::shared().accent();
    const QColor unread = dotColor(QStringLiteral("早上"));
    // Adds up the differences of the three channels, which leaves some room for how the dot is
    // painted: 9 off in each channel makes 27 and passes, 10 in each makes 30 and fails.
    EXPECT_LT(std::abs(unread.red() - accent.red()) + std::abs(unread.green() - accent.green())
                      + std::abs(unread.blue() - accent.blue()),
              30);
    EXPECT_NE(dotColor(QStringLiteral("周报")), unread);

    // Opening it reads it.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {},
                      harness.textPoint(QStringLiteral("早上")));
    EXPECT_EQ(harness.accessibleRow(QStringLiteral("早上")), QStringLiteral("早上，2 条消息"));
}

TEST(ConversationList, AClickOpensAConversationAndNeverClosesTheOpenOne)
{
    SidebarHarness harness;
    harness.make(week(harness.now));
    ConversationListView &view = harness.view();
    ConversationListModel &list = harness.list();
    Composer &composer = harness.chat.controller->composer();

    // Mouse events go to the viewport, where a scroll area receives them; the key press further
    // down goes to the view itself.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {},
                      harness.textPoint(QStringLiteral("周报")));
    EXPECT_EQ(list.activeConversation().title, QStringLiteral("周报"));

    // Clicking the open conversation again keeps the draft; a modifier-click cannot deselect it.
    composer.setDraft(QStringLiteral("写到一半"));
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {},
                      harness.textPoint(QStringLiteral("周报")));
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::ControlModifier,
                      harness.textPoint(QStringLiteral("周报")));
    // The draft stands in for "nothing was reopened": had either click switched conversations or
    // started this one afresh, the half-written text would be at risk.
    EXPECT_EQ(composer.draft(), QStringLiteral("写到一半"));
    EXPECT_EQ(list.activeConversation().title, QStringLiteral("周报"));
    // Current row and selected row are separate in Qt. A Ctrl-click can drop the selection and
    // leave the current index where it was, so both are checked.
    EXPECT_EQ(view.currentIndex(), harness.rowOf(QStringLiteral("周报")));
    EXPECT_TRUE(view.selectionModel()->isSelected(harness.rowOf(QStringLiteral("周报"))));

    // The keyboard moves through the list.
    view.setFocus();
    // Rows are drawn newest first, so Down goes to the next older conversation, from "周报" to
    // "更早的事", and opens it without a press of Enter.
    QTest::keyClick(&view, Qt::Key_Down);
    EXPECT_EQ(list.activeConversation().title, QStringLiteral("更早的事"));
}

TEST(ConversationList, DoubleClickStartsMultiSelectAndTheCheckBoxesTick)
{
    SidebarHarness harness;
    harness.make(week(harness.now));
    ConversationListView &view = harness.view();
    ConversationListModel &list = harness.list();
    // Ids rather than row indexes are kept, because the ticked set and the open conversation are
    // both reported as ids.
    const QUuid report = list.conversations().at(1).id;
    const QUuid evening = list.conversations().at(2).id;

    QTest::mouseDClick(view.viewport(), Qt::LeftButton, {},
                       harness.textPoint(QStringLiteral("周报")));
    EXPECT_TRUE(list.isSelectingConversations());
    // Two names differ by one letter here: selectedConversationIDs() is the set of ticked
    // conversations, selectedConversationID() the single open one. The rest of the test holds them
    // apart.
    EXPECT_EQ(list.selectedConversationIDs(), QSet<QUuid>{report});
    harness.settle();
    // Fatal on failure, since the clicks below aim at the centres of such boxes and an invalid
    // rectangle has no useful centre.
    ASSERT_TRUE(view.checkBoxRect(harness.rowOf(QStringLiteral("周报"))).isValid());

    // A second double click ticks, never unticks.
    QTest::mouseDClick(view.viewport(), Qt::LeftButton, {},
                       harness.textPoint(QStringLiteral("周报")));
    EXPECT_EQ(list.selectedConversationIDs(), QSet<QUuid>{report});

    // The check box ticks and unticks without opening anything.
    const QUuid open = list.selectedConversationID();
    const QPoint eveningBox = view.checkBoxRect(harness.rowOf(QStringLiteral("昨晚"))).center();
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, eveningBox);
    // The ticked set goes from {周报} to {周报, 昨晚} with this click and to {昨晚} with the next, so one
    // box is seen to tick and another to untick.
    EXPECT_EQ(list.selectedConversationIDs(), (QSet<QUuid>{report, evening}));
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {},
                      view.checkBoxRect(harness.rowOf(QStringLiteral("周报"))).center());
    EXPECT_EQ(list.selectedConversationIDs(), QSet<QUuid>{evening});
    EXPECT_EQ(list.selectedConversationID(), open);

    // A click on a row's text opens it and leaves its tick as it was.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {},
                      harness.textPoint(QStringLiteral("周报")));
    EXPECT_EQ(list.selectedConversationID(), report);
    // Opening and ticking are independent: "周报" is now open but unticked, while "昨晚" is ticked but
    // not open.
    EXPECT_EQ(list.selectedConversationIDs(), QSet<QUuid>{evening});

    // "选择" ends the mode and unticks everything; pressed again it starts it with nothing ticked.
    auto *select = harness.sidebar->findChild<QAbstractButton *>(QStringLiteral("selectButton"));
    ASSERT_NE(select, nullptr);
    select->click();
    EXPECT_FALSE(list.isSelectingConversations());
    EXPECT_TRUE(list.selectedConversationIDs().isEmpty());
    select->click();
    EXPECT_TRUE(list.isSelectingConversations());
    EXPECT_TRUE(list.selectedConversationIDs().isEmpty());
}

TEST(ConversationList, SearchFiltersRowByRowAndShowsTheNoticeWhenNothingMatches)
{
    SidebarHarness harness;
    harness.make(week(harness.now));
    QLineEdit *field = harness.sidebar->searchField();
    auto *clear
            = harness.sidebar->findChild<QAbstractButton *>(QStringLiteral("clearSearchButton"));
    ASSERT_NE(clear, nullptr);
    EXPECT_FALSE(clear->isVisible());

    QAbstractItemModel *rows = harness.view().model();
    // The spies are attached after make() has filled the list, so they count just what the search
    // does to the rows.
    QSignalSpy removed(rows, &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(rows, &QAbstractItemModel::rowsInserted);
    QSignalSpy reset(rows, &QAbstractItemModel::modelReset);
    QSignalSpy relaid(rows, &QAbstractItemModel::layoutChanged);

    // A message's text matches in any case and either composed form: the message has e + U+0301,
    // the query É.
    field->setFocus();
    typeText(field, QStringLiteral("CAF\u00C9"));
    EXPECT_EQ(harness.list().searchText(), QStringLiteral("CAF\u00C9"));
    EXPECT_EQ(harness.titles(), QStringList{QStringLiteral("早上")});
    EXPECT_TRUE(clear->isVisible());
    // Keystrokes only took away the rows that stopped matching: nothing was rebuilt.
    qsizetype removedRows = 0;
    // rowsRemoved carries the parent, the first row and the last row, both ends included, hence
    // the + 1. Rows 2 to 4 leaving in one signal count as 4 - 2 + 1 = 3, and row 0 leaving adds 1.
    // The sum is 4 however the removals are split into signals.
    for (const auto &arguments : removed)
        removedRows += arguments.at(2).toInt() - arguments.at(1).toInt() + 1;
    EXPECT_EQ(removedRows, 4);
    // A filter that emptied the list and put the match back would show the same single title, but
    // it would be caught by one of these three counts.
    EXPECT_EQ(inserted.count(), 0);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(relaid.count(), 0);
    EXPECT_FALSE(harness.sidebar->noResultsNotice()->isVisible());

    typeText(field, QStringLiteral("x"));
    EXPECT_TRUE(harness.titles().isEmpty());
    EXPECT_TRUE(harness.sidebar->noResultsNotice()->isVisible());

    // Blanks alone list everything, with the clear button shown.
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    typeText(field, QStringLiteral("  "));
    // No title or message contains two blanks in a row, so a search that took the blanks literally
    // would list nothing here instead of all five.
    EXPECT_EQ(harness.titles().size(), 5);
    // The button goes by what the field holds, not by whether the search filters anything.
    EXPECT_TRUE(clear->isVisible());
    EXPECT_FALSE(harness.sidebar->noResultsNotice()->isVisible());

    typeText(field, QStringLiteral("周报"));
    EXPECT_EQ(harness.titles(), QStringList{QStringLiteral("周报")});
    clear->click();
    // Clearing has to reach both the field and the filter; the field's text alone would not show
    // that the rows came back.
    EXPECT_EQ(field->text(), QString());
    EXPECT_EQ(harness.titles().size(), 5);
    EXPECT_FALSE(clear->isVisible());
}

TEST(ConversationList, TheSearchHidingTheOpenConversationLeavesItOpen)
{
    SidebarHarness harness;
    harness.make(week(harness.now));
    ConversationListModel &list = harness.list();
    const QUuid open = list.selectedConversationID();
    list.setSearchText(QStringLiteral("周报"));
    harness.settle();
    EXPECT_EQ(list.selectedConversationID(), open);
    // This relies on make() leaving some conversation other than "周报" open. Its row is filtered
    // out, so the view has nothing to select, while the list still remembers the id.
    EXPECT_TRUE(harness.view().selectionModel()->selectedIndexes().isEmpty());
    list.setSearchText(QString());
    harness.settle();
    // The row is looked up again from the id, because a model index taken before the search would
    // not outlast the removal of its row.
    EXPECT_EQ(harness.view().currentIndex(), harness.view().indexOf(open));
}

TEST(ConversationList, ControlsCarryTheirAccessibleNames)
{
    SidebarHarness harness;
    harness.make(week(harness.now));
    // Gives a control's accessible name and description. A missing widget is recorded as a failure
    // and yields two empty strings, so the remaining controls are still checked.
    const auto named = [&](const char *objectName) {
        QWidget *widget = harness.sidebar->findChild<QWidget *>(QLatin1StringView(objectName));
        EXPECT_NE(widget, nullptr) << objectName;
        QAccessibleInterface *face
                = widget ? QAccessible::queryAccessibleInterface(widget) : nullptr;
        return face ? std::pair(face->text(QAccessible::Name), face->text(QAccessible::Description))
                    : std::pair(QString(), QString());
    };
    EXPECT_EQ(named("searchField").first, QStringLiteral("搜索对话"));
    EXPECT_EQ(named("clearSearchButton").first, QStringLiteral("清除搜索"));
    EXPECT_EQ(named("newConversationButton"),
              std::pair(QStringLiteral("新对话"), QStringLiteral("创建一段空白对话")));
    EXPECT_EQ(named("selectButton").first, QStringLiteral("选择"));
    EXPECT_EQ(named("helpButton").first, QStringLiteral("帮助与使用说明"));
    EXPECT_EQ(named("voiceButton").first, QStringLiteral("语音"));
    EXPECT_EQ(named("capabilityRow").second, QStringLiteral("打开本地能力状态"));

    // "新对话" adds a blank conversation at the top of "今天" and opens it.
    auto *create = harness.sidebar->findChild<QAbstractButton *>(
            QStringLiteral("newConversationButton"));
    create->click();
    harness.settle();
    EXPECT_EQ(harness.list().activeConversation().title, QStringLiteral("新对话"));
    // The five conversations of week() plus the new one.
    EXPECT_EQ(harness.list().conversations().size(), 6);
}

TEST(ConversationList, TheSearchPlaceholderFollowsTheAppearance)
{
    SidebarHarness harness;
    harness.make(week(harness.now));
    QLineEdit *field = harness.sidebar->searchField();
    // Theme::shared() outlives this test, so the appearance applied last, light, stays in force
    // afterwards.
    for (const AppAppearance appearance : {AppAppearance::dark, AppAppearance::light}) {
        SCOPED_TRACE(int(appearance));
        Theme::shared().apply(appearance);
        QCoreApplication::processEvents();
        // The dereference needs colorScheme() to give a value, so an appearance without a scheme
        // of its own cannot simply be added to the loop.
        const QPalette expected
                = Theme::palette(*appAppearance::colorScheme(appearance), Theme::shared().accent());
        EXPECT_EQ(field->palette().color(QPalette::PlaceholderText),
                  expected.color(QPalette::PlaceholderText));
        EXPECT_EQ(field->palette().color(QPalette::Text), expected.color(QPalette::Text));
    }
}

TEST(ConversationList, AScreenReaderHearsGroupHeadingsTicksAndAnEmptySearch)
{
    SidebarHarness harness;
    harness.make(week(harness.now));
    ConversationListView &view = harness.view();
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(&view);
    ASSERT_NE(list, nullptr);
    // Finds a row by the start of its accessible name, such as "早上，2 条消息". Including the comma
    // keeps a title from matching a longer one that begins with it. Each call searches again, so
    // callers see the rows as they are after the latest change.
    const auto row = [&](const QString &title) -> QAccessibleInterface * {
        for (int i = 0; i < list->childCount(); ++i) {
            QAccessibleInterface *child = list->child(i);
            if (child && child->text(QAccessible::Name).startsWith(title + QStringLiteral("，")))
                return child;
        }
        // ADD_FAILURE rather than FAIL, because gtest's fatal macros return nothing and cannot be
        // used in a lambda that returns a value.
        ADD_FAILURE() << title.toStdString();
        return nullptr;
    };

    // Each group's heading is heard on its first row, as it is drawn above that row.
    struct Heading {
        QString title;
        // Empty for a row that is not the first of its group.
        QString heading;
    };
    const Heading headings[] = {{QStringLiteral("刚才"), QStringLiteral("今天")},
                                {QStringLiteral("早上"), QString()},
                                {QStringLiteral("昨晚"), QStringLiteral("昨天")},
                                {QStringLiteral("周报"), QStringLiteral("最近 7 天")},
                                {QStringLiteral("更早的事"), QStringLiteral("更早")}};
    for (const Heading &h : headings) {
        QAccessibleInterface *face = row(h.title);
        ASSERT_NE(face, nullptr);
        EXPECT_EQ(face->text(QAccessible::Description), h.heading) << h.title.toStdString();
    }

    // Outside multi-select mode a row has no check state; in it, ticked and unticked rows differ.
    EXPECT_FALSE(row(QStringLiteral("周报"))->state().checkable);
    const QUuid report = harness.list().conversations().at(1).id;
    // Starts multi-select with this conversation already ticked, which gives one ticked row and
    // four unticked ones to compare.
    harness.list().beginConversationSelection(report);
    harness.settle();
    EXPECT_TRUE(row(QStringLiteral("周报"))->state().checkable);
    EXPECT_TRUE(row(QStringLiteral("周报"))->state().checked);
    EXPECT_TRUE(row(QStringLiteral("刚才"))->state().checkable);
    EXPECT_FALSE(row(QStringLiteral("刚才"))->state().checked);
    // Checked through the row itself, as assistive technology does, it is unticked.
    view.model()->setData(harness.rowOf(QStringLiteral("周报")), Qt::Unchecked, Qt::CheckStateRole);
    // Checked on both sides: writing the check state through the view's model has to change the
    // list's ticked set as well as what the row reports.
    EXPECT_FALSE(harness.list().selectedConversationIDs().contains(report));
    EXPECT_FALSE(row(QStringLiteral("周报"))->state().checked);

    // A search that finds nothing: the notice's two lines are heard, and the list says it too.
    QLineEdit *field = harness.sidebar->searchField();
    field->setFocus();
    typeText(field, QStringLiteral("没有这样的对话"));
    harness.settle();
    ASSERT_TRUE(harness.sidebar->noResultsNotice()->isVisible());
    QStringList heard;
    // A std::function, because the lambda calls itself and an `auto` variable cannot be used in
    // its own initializer.
    std::function<void(QAccessibleInterface *)> walk = [&](QAccessibleInterface *face) {
        // Stops at an invisible element together with everything below it, so a notice that exists
        // but is hidden does not count as heard.
        if (!face || face->state().invisible)
            return;
        heard.append(face->text(QAccessible::Name));
        for (int i = 0; i < face->childCount(); ++i)
            walk(face->child(i));
    };
    walk(QAccessible::queryAccessibleInterface(harness.sidebar.get()));
    EXPECT_TRUE(heard.contains(QStringLiteral("没有找到对话"))) << heard.join(u'|').toStdString();
    EXPECT_TRUE(heard.contains(QStringLiteral("换一个关键词试试。")));
    // The list's description joins the notice's two lines into one text, with a full stop added
    // after the first.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&view)->text(QAccessible::Description),
              QStringLiteral("没有找到对话。换一个关键词试试。"));
}

TEST(ConversationList, ADateNoCalendarHoldsReadsAsTheDayItsGroupCounts)
{
    // The row's date text takes the date through the same clamp as the groups: far beyond any
    // calendar it is the clamp's day, and no number at all is 1970-01-01 — never a wrapped date.
    SidebarHarness harness;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // In milliseconds this is 1.0e16, which fits a signed 64-bit count (about 9.2e18). The 1.0e17
    // seconds among the cases would be 1.0e20 milliseconds and would not fit.
    const double bound = 1.0e13; // seconds from 1970, the clamp
    struct Case {
        // Also the conversation's title, by which its row is found again whatever order the dates
        // sort into.
        const char *what;
        Date stored;
        Date shownAs;
        ConversationDateGroup group;
    };
    // Large finite dates stop at the bound on their own side, but infinity is treated like "not a
    // number" and becomes 1970, hence "earlier". A date far ahead is neither today nor yesterday
    // and not older than a week, so it lands in the last seven days.
    const Case cases[] = {
            {"far future", 1.0e300, codec::fromUnixSeconds(bound),
             ConversationDateGroup::lastSevenDays},
            {"far past", -1.0e300, codec::fromUnixSeconds(-bound), ConversationDateGroup::earlier},
            {"beyond a 64-bit millisecond count", 1.0e17, codec::fromUnixSeconds(bound),
             ConversationDateGroup::lastSevenDays},
            {"infinite", inf, codec::fromUnixSeconds(0), ConversationDateGroup::earlier},
            {"not a number", nan, codec::fromUnixSeconds(0), ConversationDateGroup::earlier},
    };
    QList<ConversationThread> conversations;
    for (const Case &c : cases) {
        // Built with an ordinary date first and then overwritten, since the helper is given a
        // QDateTime, which cannot carry values such as infinity.
        ConversationThread conversation = thread(QString::fromUtf8(c.what), harness.now);
        conversation.updatedAt = c.stored;
        conversations.append(conversation);
    }
    harness.make(conversations);
    ConversationListView &view = harness.view();
    for (const Case &c : cases) {
        const QModelIndex index = harness.rowOf(QString::fromUtf8(c.what));
        ASSERT_TRUE(index.isValid()) << c.what;
        EXPECT_EQ(view.groupOf(index), c.group) << c.what;
        // The expected text is computed from layoutNow(), the time the view laid itself out with,
        // so the clock moving on between layout and check cannot make the two differ.
        EXPECT_EQ(view.detailText(index),
                  conversationRelativeText(c.shownAs, view.layoutNow(), QLocale::system())
                          + QStringLiteral(" · 0 条"))
                << c.what;
    }
}
