// The sidebar's search over folded copies of the texts: it matches exactly what the conversation
// list's own search matches, and a conversation that changes is searched in its new form.
#include "SidebarHarness.h"
#include "sidebar/SidebarSearchModel.h"

#include <gtest/gtest.h>

using namespace nimbra;
using namespace nimbra::test;

namespace {

QStringList listed(const QAbstractItemModel &rows)
{
    QStringList titles;
    for (int row = 0; row < rows.rowCount(); ++row)
        titles.append(rows.index(row, 0).data(ConversationListModel::TitleRole).toString());
    return titles;
}

} // namespace

TEST(SidebarSearch, MatchesWhatTheConversationListMatches)
{
    const QDateTime now(QDate(2026, 3, 12), QTime(10, 0));
    const QList<ConversationThread> threads = {
            thread(QStringLiteral("Straße"), now.addDays(-3), {QStringLiteral("Ὀδυσσεύς")}),
            thread(QStringLiteral("早上"), now.addDays(-2),
                   {QStringLiteral("Cafe\u0301 au lait"), QStringLiteral("早餐")}),
            thread(QStringLiteral("ÅNGSTRÖM"), now.addDays(-1), {QStringLiteral("tab\there")}),
            thread(QStringLiteral("空"), now),
    };
    ConversationListModel list;
    list.restore(threads, threads.last().id);
    SidebarSearchModel search(&list);
    const QString queries[] = {
            QStringLiteral(""),
            QStringLiteral("   "),
            QStringLiteral("CAF\u00C9"),
            QStringLiteral("café"),
            QStringLiteral("cafe"),
            QStringLiteral("straße"),
            QStringLiteral("STRASSE"),
            QStringLiteral("ὈΔΥΣΣΕΎΣ"),
            QStringLiteral("ångström"),
            QStringLiteral("A\u030Angstr"),
            QStringLiteral(" 早 "),
            QStringLiteral("\there"),
            QStringLiteral("nothing"),
            // Typed on and taken back: what is known for one query is reused for the next.
            QStringLiteral("c"),
            QStringLiteral("ca"),
            QStringLiteral("cafe"),
            QStringLiteral("cafe\u0301"),
            QStringLiteral("café au"),
            QStringLiteral("caf"),
            QStringLiteral("a"),
            QStringLiteral("an"),
            QStringLiteral("a"),
            QStringLiteral("ß"),
            QStringLiteral("s"),
    };
    for (const QString &query : queries) {
        list.setSearchText(query);
        QStringList expected;
        for (const ConversationThread &conversation : list.filteredConversations())
            expected.append(conversation.title);
        EXPECT_EQ(listed(search), expected) << query.toStdString();
    }
}

TEST(SidebarSearch, AChangedConversationIsSearchedAnew)
{
    const QDateTime now(QDate(2026, 3, 12), QTime(10, 0));
    const QList<ConversationThread> threads = {thread(QStringLiteral("周报"), now.addDays(-1)),
                                               thread(QStringLiteral("旅行"), now)};
    ConversationListModel list;
    list.restore(threads, threads.last().id);
    SidebarSearchModel search(&list);
    list.setSearchText(QStringLiteral("杭州"));
    EXPECT_TRUE(listed(search).isEmpty());

    // A message arrives that matches, then is edited away; a rename matches.
    WorkspaceMessage message;
    message.text = QStringLiteral("去杭州");
    list.appendMessage(message, threads.at(0).id);
    EXPECT_EQ(listed(search), QStringList{QStringLiteral("周报")});
    message.text = QStringLiteral("去苏州");
    ASSERT_TRUE(list.updateMessage(message, threads.at(0).id));
    EXPECT_TRUE(listed(search).isEmpty());
    list.renameConversation(threads.at(1).id, QStringLiteral("杭州旅行"));
    EXPECT_EQ(listed(search), QStringList{QStringLiteral("杭州旅行")});
    // Flags of a row change nothing of what matches.
    list.markUnread(threads.at(0).id);
    EXPECT_EQ(listed(search), QStringList{QStringLiteral("杭州旅行")});
}
