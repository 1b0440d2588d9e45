// The conversation list's row signals: one conversation changed is one row told, never a reset.
#include "chat/ConversationListModel.h"
#include "storage/WorkspacePersistenceStore.h"

#include <QPersistentModelIndex>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>

using namespace nimbra;
using namespace Qt::StringLiterals;

namespace {

using MessageChange = ConversationListModel::MessageChange;

// Everything a view of the model hears, row by row.
struct Heard {
    // The spies connect as they are constructed, so nothing the model emitted earlier is recorded.
    // Tests build a Heard after restore(), which keeps the signals of the first fill out of their
    // checks.
    explicit Heard(QAbstractItemModel *model)
        : changed(model, &QAbstractItemModel::dataChanged),
          inserted(model, &QAbstractItemModel::rowsInserted),
          removed(model, &QAbstractItemModel::rowsRemoved),
          moved(model, &QAbstractItemModel::rowsMoved),
          reset(model, &QAbstractItemModel::modelReset),
          layout(model, &QAbstractItemModel::layoutChanged)
    { }

    // The rows dataChanged named, each once per signal.
    QList<int> changedRows() const
    {
        // A signal for rows 1 to 3 adds 1, 2 and 3, and two signals for row 2 add it twice.
        // Comparing with a one-row list therefore also proves that a single signal came.
        QList<int> rows;
        for (const auto &signal : changed) {
            const auto top = signal[0].value<QModelIndex>(),
                       bottom = signal[1].value<QModelIndex>();
            for (int row = top.row(); row <= bottom.row(); ++row)
                rows.append(row);
        }
        return rows;
    }
    // [first, last] of each insertion or removal.
    static QList<std::pair<int, int>> spans(const QSignalSpy &spy)
    {
        // Argument 0 is the parent index; 1 and 2 are the first and last row. Rows 1 and 2 removed
        // together give one entry, {1, 2}; removed one by one they would give two.
        QList<std::pair<int, int>> result;
        for (const auto &signal : spy)
            result.append({signal[1].toInt(), signal[2].toInt()});
        return result;
    }
    void clear()
    {
        // Listed by address because a QSignalSpy cannot be copied. A spy added to the struct has
        // to be added here too, or signals of one step would be counted in the next.
        for (QSignalSpy *spy : {&changed, &inserted, &removed, &moved, &reset, &layout})
            spy->clear();
    }

    QSignalSpy changed, inserted, removed, moved, reset, layout;
};

// One messagesChanged signal as a plain value; the defaulted operator== lets a whole list of them
// be compared at once.
struct Told {
    QUuid conversation;
    MessageChange change;
    QList<QUuid> messages;
    bool operator==(const Told &) const = default;
};

QList<Told> told(const QSignalSpy &spy)
{
    QList<Told> result;
    for (const auto &signal : spy)
        result.append({signal[0].toUuid(), signal[1].value<MessageChange>(),
                       signal[2].value<QList<QUuid>>()});
    return result;
}

WorkspaceMessage message(const QString &text)
{
    return WorkspaceMessage{.text = text};
}

// Five conversations of three messages each; the seed is replaced.
QList<ConversationThread> fiveConversations()
{
    // The search test leans on these texts: 苹 and Apple each occur in one conversation only, while
    // the numbering from 0 to 2 puts "第 2" in the last message of every conversation.
    const QString titles[] = {u"旅行计划"_s, u"苹果派"_s, u"周报"_s, u"Apple 笔记"_s, u"读书"_s};
    QList<ConversationThread> conversations;
    for (const QString &title : titles) {
        ConversationThread conversation = ConversationListModel::freshConversation();
        conversation.title = title;
        for (int i = 0; i < 3; ++i)
            conversation.messages.append(message(title + u" 第 %1 条"_s.arg(i)));
        conversations.append(conversation);
    }
    return conversations;
}

TEST(ConversationListModel, RestoreMaySelectByAnIDOfTheListItReplaces)
{
    ConversationListModel model;
    model.restore(fiveConversations(), {});
    const QList<ConversationThread> next = fiveConversations();
    // The argument may refer into the very list that restore() replaces, so restore() has to be
    // done with the ID, or hold its own copy, before the old conversations go.
    model.restore(next, model.conversations().at(0).id);
    // Not one of the new conversations: the newest is selected.
    EXPECT_EQ(model.selectedConversationID(), next.last().id);
}

TEST(ConversationListModel, AMessageChangeInOneConversationIsThatRowOnly)
{
    ConversationListModel model;
    const QList<ConversationThread> start = fiveConversations();
    // Row 0 is selected while the changes below hit row 2, so a signal meant for the selected row
    // cannot pass for the right one.
    model.restore(start, start[0].id);
    Heard heard(&model);
    QSignalSpy messages(&model, &ConversationListModel::messagesChanged);

    struct Case {
        const char *name;
        std::function<void()> change;
        Told expected;
    };
    // This refers to the test's own list, not the model's, so its IDs and messages stay put while
    // the model changes.
    const ConversationThread &third = start[2];
    // The copy keeps the message's ID, which is how updateMessage() can tell which message to
    // replace.
    WorkspaceMessage edited = third.messages.last();
    edited.text = u"改过的回答"_s;
    const WorkspaceMessage appended = message(u"新的一条"_s);
    // The cases run in this order on one model: the third conversation goes from three messages to
    // four and back to three, so the total is again 5 × 3 = 15 and the appended message is still
    // the last.
    const Case cases[] = {
            {"edited",
             [&] { EXPECT_TRUE(model.updateMessage(edited, third.id)); },
             {third.id, MessageChange::edited, {edited.id}}},
            {"appended",
             [&] { model.appendMessage(appended, third.id); },
             {third.id, MessageChange::appended, {appended.id}}},
            {"removed",
             [&] { EXPECT_TRUE(model.removeMessage(third.messages[0].id, third.id)); },
             {third.id, MessageChange::removed, {third.messages[0].id}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        heard.clear();
        messages.clear();
        c.change();
        // A signal spanning the whole list would give 0 to 4 here, and a repeated one 2 twice;
        // both fail.
        EXPECT_EQ(heard.changedRows(), QList<int>{2});
        EXPECT_EQ(heard.reset.size(), 0);
        EXPECT_EQ(heard.layout.size(), 0);
        EXPECT_EQ(heard.inserted.size() + heard.removed.size() + heard.moved.size(), 0);
        EXPECT_EQ(told(messages), QList<Told>{c.expected});
    }
    EXPECT_EQ(model.conversations()[2].messages.last().text, u"新的一条"_s);
    EXPECT_EQ(model.messageCount(), 15);

    // The same message again, or one that is not there: nothing is told.
    heard.clear();
    messages.clear();
    // The result says whether the message was found, not whether anything changed: an identical
    // message gives true without a signal, an unknown one gives false.
    EXPECT_TRUE(model.updateMessage(model.conversations()[2].messages.last(), third.id));
    EXPECT_FALSE(model.updateMessage(message(u"x"_s), third.id));
    EXPECT_FALSE(model.removeMessage(codec::newUuid(), third.id));
    EXPECT_TRUE(heard.changed.isEmpty());
    EXPECT_TRUE(messages.isEmpty());
}

TEST(ConversationListModel, NewDeleteAndSyncAreInsertsRemovesAndRowChanges)
{
    ConversationListModel model;
    const QList<ConversationThread> start = fiveConversations();
    model.restore(start, start[0].id);
    Heard heard(&model);
    QSignalSpy messages(&model, &ConversationListModel::messagesChanged);

    model.newConversation();
    // The inner parentheses keep the preprocessor from splitting the macro's arguments at the
    // commas of the list.
    EXPECT_EQ(Heard::spans(heard.inserted), (QList<std::pair<int, int>>{{5, 5}}));
    // The selection moves: the old row and the new one flip their mark.
    EXPECT_EQ(heard.changedRows(), (QList<int>{0, 5}));
    heard.clear();

    // The new conversation holds the selection, so removing this one leaves no other row with
    // anything to report.
    model.deleteConversation(start[1].id);
    EXPECT_EQ(Heard::spans(heard.removed), (QList<std::pair<int, int>>{{1, 1}}));
    EXPECT_TRUE(heard.changed.isEmpty());
    heard.clear();

    // Ticked conversations go in runs: rows 1 and 2 at once, then row 0 stays.
    model.setSelectedConversationIDs({start[2].id, start[3].id});
    // Ticking changes rows as well; those signals are dropped so that only the deletion is looked
    // at.
    heard.clear();
    model.deleteSelectedConversations();
    EXPECT_EQ(Heard::spans(heard.removed), (QList<std::pair<int, int>>{{1, 2}}));
    // Six after the new conversation, five after the first deletion, and now three: start[0],
    // start[4] and the new one.
    EXPECT_EQ(model.conversations().size(), 3);
    heard.clear();

    // A merge from the account service: one conversation edited, one new, one gone; the
    // untouched row hears nothing.
    QList<ConversationThread> target = model.conversations();
    const QUuid untouched = target[0].id;
    target[1].messages.append(message(u"来自手机"_s));
    // This is the conversation newConversation() made and selected, so the merge also has to move
    // the selection, here to the untouched row.
    const QUuid gone = target[2].id;
    target.removeAt(2);
    ConversationThread fresh = ConversationListModel::freshConversation();
    fresh.messages.append(message(u"手机上的新对话"_s));
    target.append(fresh);
    messages.clear();
    model.replaceConversations(target, untouched);

    EXPECT_EQ(heard.reset.size(), 0);
    // The spans also fix the order of the steps: the new conversation goes in at row 3 while the
    // gone one still holds row 2. Removing first would have put it in at row 2.
    EXPECT_EQ(Heard::spans(heard.inserted), (QList<std::pair<int, int>>{{3, 3}}));
    EXPECT_EQ(Heard::spans(heard.removed), (QList<std::pair<int, int>>{{2, 2}}));
    // Row 0 hears only that it is selected now; row 1 that it changed.
    for (const auto &signal : heard.changed) {
        // The untouched conversation is at row 0 before and after the merge, so the row number
        // kept in the signal still finds it.
        const int row = signal[0].value<QModelIndex>().row();
        if (model.index(row).data(ConversationListModel::IdRole).toUuid() == untouched) {
            // The roles must be named: an empty list means that any role may have changed, and
            // views would refresh the whole row.
            EXPECT_EQ(signal[2].value<QList<int>>(),
                      QList<int>{ConversationListModel::IsSelectedRole});
        }
    }
    EXPECT_TRUE(heard.changedRows().contains(1));
    // The added and the dropped conversation are told as rows only; messagesChanged is for the one
    // that stayed and grew. The test stops here on a mismatch because the next lines read entry 0.
    ASSERT_EQ(told(messages).size(), 1);
    EXPECT_EQ(told(messages)[0].change, MessageChange::appended);
    EXPECT_EQ(told(messages)[0].messages, QList<QUuid>{target[1].messages.last().id});
    EXPECT_FALSE(model.contains(gone));
    EXPECT_EQ(model.conversations(), target);
}

TEST(ConversationListModel, ASearchKeystrokeFiltersWithoutRebuildingTheRows)
{
    ConversationListModel model;
    const QList<ConversationThread> start = fiveConversations();
    model.restore(start, start[0].id);
    ConversationSearchModel search(&model);
    ASSERT_EQ(search.rowCount(), 5);
    // A view's hold on every row it shows.
    QList<QPersistentModelIndex> shown;
    // A persistent index follows its row when others come and go, and turns invalid when its row
    // is removed or the model is reset.
    for (int row = 0; row < search.rowCount(); ++row)
        shown.append(QPersistentModelIndex(search.index(row, 0)));
    Heard heard(&search);

    const auto titles = [&] {
        QStringList result;
        for (int row = 0; row < search.rowCount(); ++row)
            result.append(search.index(row, 0).data(ConversationListModel::TitleRole).toString());
        return result;
    };

    // "苹": the title 苹果派 and nothing else; "APPLE" in any case: Apple 笔记.
    model.setSearchText(u"  苹"_s);
    // Spaces around the text do not count: no title or message contains two spaces before 苹.
    EXPECT_EQ(titles(), QStringList{u"苹果派"_s});
    EXPECT_EQ(heard.reset.size(), 0);
    EXPECT_EQ(heard.layout.size(), 0);
    EXPECT_TRUE(heard.inserted.isEmpty());
    // Rows 0 and 2 to 4 must go, but in how many signals is left open.
    EXPECT_EQ(heard.removed.size() > 0, true);
    // The row that still matches is the same row, not one made again.
    int kept = 0;
    for (const QPersistentModelIndex &index : shown)
        kept += index.isValid() ? 1 : 0;
    // A filter that rebuilt its rows would leave none of the five holds valid, even with the right
    // title showing.
    EXPECT_EQ(kept, 1);
    heard.clear();

    // Typing on within the same match removes nothing and inserts nothing.
    model.setSearchText(u"  苹果"_s);
    EXPECT_EQ(titles(), QStringList{u"苹果派"_s});
    EXPECT_TRUE(heard.inserted.isEmpty());
    EXPECT_TRUE(heard.removed.isEmpty());
    EXPECT_EQ(heard.reset.size(), 0);

    // A message's text matches too.
    model.setSearchText(u"第 2"_s);
    EXPECT_EQ(titles().size(), 5);
    model.setSearchText(u"apple"_s);
    EXPECT_EQ(titles(), QStringList{u"Apple 笔记"_s});
    heard.clear();

    // Clearing brings the others back as insertions.
    model.setSearchText(QString());
    EXPECT_EQ(titles().size(), 5);
    EXPECT_EQ(heard.reset.size(), 0);
    EXPECT_FALSE(heard.inserted.isEmpty());
    EXPECT_TRUE(heard.removed.isEmpty());
}

} // namespace

TEST(ConversationListModel, AConversationThatGoesTakesItsTickAndUnreadMarkWithIt)
{
    // Every way a conversation leaves the list; the ticks and marks of the others stay.
    struct Case {
        const char *how;
        // Takes the conversation at goneRow off the list; the second argument is the list the
        // model was restored from.
        std::function<void(ConversationListModel &, const QList<ConversationThread> &)> remove;
        int goneRow; // of the five
    };
    const Case cases[] = {
            {"deleted",
             [](auto &model, const auto &start) { model.deleteConversation(start[1].id); }, 1},
            {"dropped by the limit",
             [](auto &model, const auto &) {
                 // A full list: the next new conversation drops the one at the front.
                 while (model.conversations().size()
                        < WorkspacePersistenceStore::maximumConversations)
                     model.newConversation();
                 // The loop stops at the limit with row 0 still there, so it is this one call that
                 // pushes it out.
                 model.newConversation();
             },
             0},
            {"gone in a merge",
             [](auto &model, const auto &start) {
                 QList<ConversationThread> target = model.conversations();
                 target.removeAt(2);
                 model.replaceConversations(target, start[0].id);
             },
             2},
            {"gone in a restore",
             [](auto &model, const auto &start) {
                 QList<ConversationThread> kept = start;
                 kept.removeAt(3);
                 model.restore(kept, start[0].id);
             },
             3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.how);
        ConversationListModel model;
        const QList<ConversationThread> start = fiveConversations();
        // No case takes away the last conversation, so the selected one always survives.
        model.restore(start, start[4].id);
        const QUuid gone = start[c.goneRow].id;
        // Row 0 is the survivor, except when row 0 itself goes; then it is row 1.
        const QUuid stays = start[c.goneRow == 0 ? 1 : 0].id;
        model.beginConversationSelection(gone);
        model.toggleConversationSelection(stays);
        model.markUnread(gone);
        model.markUnread(stays);
        // Created after the ticks are set, so it counts only what the removal causes: one signal,
        // however the conversation left.
        QSignalSpy ticks(&model, &ConversationListModel::selectedConversationIDsChanged);

        c.remove(model, start);
        ASSERT_FALSE(model.contains(gone));
        EXPECT_EQ(model.selectedConversationIDs(), QSet<QUuid>{stays});
        EXPECT_EQ(model.unreadConversationIDs(), QSet<QUuid>{stays});
        EXPECT_EQ(ticks.size(), 1);
        // One tick is left, and losing the other must not end the selecting mode.
        EXPECT_TRUE(model.isSelectingConversations());
    }
}
