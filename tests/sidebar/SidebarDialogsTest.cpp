// The rename dialog and the delete confirmation: opened from a row's context menu or from
// elsewhere in the window through the conversation list, answered, and always ending the request.
#include "SidebarHarness.h"
#include "sidebar/ui/SidebarDialogs.h"

#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace nimbra;
using namespace nimbra::test;

namespace {

// Stored oldest first: index 0 is two days old, 1 an hour, 2 a minute. The tests pick
// conversations by these indexes, so another order or other ages would change what they check.
QList<ConversationThread> three(const QDateTime &now)
{
    return {thread(QStringLiteral("周报"), now.addDays(-2)),
            thread(QStringLiteral("旅行计划"), now.addSecs(-3600)),
            thread(QStringLiteral("刚才"), now.addSecs(-60))};
}

// Runs the context menu's action of a row.
void chooseFromMenu(SidebarHarness &harness, const QString &title, const char *action)
{
    ConversationListView &view = harness.view();
    // The menu is asked for at the row's own text, converted to screen coordinates because a menu
    // is a window of its own.
    QMenu *menu = view.showContextMenu(harness.rowOf(title),
                                       view.viewport()->mapToGlobal(harness.textPoint(title)));
    ASSERT_NE(menu, nullptr);
    auto *chosen = menu->findChild<QAction *>(QLatin1StringView(action));
    ASSERT_NE(chosen, nullptr);
    chosen->trigger();
    // Triggering the action from code does not close the menu as a click would, so it is closed
    // here before the caller looks at the dialog.
    menu->close();
}

// Finds a dialog's button by object name, at any depth. A null dialog or an unknown name records a
// failure with that name and yields null.
template<typename Button>
Button *button(QWidget *dialog, const char *name)
{
    auto *found = dialog ? dialog->findChild<Button *>(QLatin1StringView(name)) : nullptr;
    EXPECT_NE(found, nullptr) << name;
    return found;
}

} // namespace

TEST(SidebarDialogs, RenameFromTheContextMenuSavesTheTrimmedName)
{
    SidebarHarness harness;
    harness.make(three(harness.now));
    ConversationListModel &list = harness.list();

    // Another row than the open one: its own title fills the field.
    chooseFromMenu(harness, QStringLiteral("周报"), "renameAction");
    RenameConversationDialog *dialog = harness.sidebar->renameDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->field()->text(), QStringLiteral("周报"));
    EXPECT_EQ(dialog->field()->placeholderText(), QStringLiteral("对话名称"));

    // With the old title selected the typing replaces it instead of adding to it.
    dialog->field()->selectAll();
    typeText(dialog->field(), QStringLiteral("  季度总结  "));
    // What is typed reaches the list's draft with its spaces; the trimming shows in the title once
    // it is saved.
    EXPECT_EQ(list.renameDraft(), QStringLiteral("  季度总结  "));
    button<QPushButton>(dialog, "renameSaveButton")->click();
    EXPECT_EQ(list.conversations().at(0).title, QStringLiteral("季度总结"));
    EXPECT_FALSE(list.renamingConversationID().has_value());
    // The dialog goes away through the event loop, so pending events run before the pointer is
    // expected to be null.
    QCoreApplication::processEvents();
    EXPECT_EQ(harness.sidebar->renameDialog(), nullptr);
    // Renamed means changed now: it heads the list (today, by the real clock).
    harness.settle();
    EXPECT_EQ(harness.titles().first(), QStringLiteral("季度总结"));
}

TEST(SidebarDialogs, RenameCancelledOrBlankChangesNothing)
{
    struct Case {
        const char *name;
        QString typed;
        const char *button;
    };
    // Cancelling drops a usable name; saving a name made of spaces and a line break is taken as no
    // name at all. Either way the request must end.
    const Case cases[] = {
            {"cancelled", QStringLiteral("别的名字"), "renameCancelButton"},
            {"blank", QStringLiteral(" \n "), "renameSaveButton"},
    };
    for (const Case &c : cases) {
        SidebarHarness harness;
        harness.make(three(harness.now));
        ConversationListModel &list = harness.list();
        const ConversationThread before = list.conversations().at(1);
        chooseFromMenu(harness, QStringLiteral("旅行计划"), "renameAction");
        RenameConversationDialog *dialog = harness.sidebar->renameDialog();
        ASSERT_NE(dialog, nullptr) << c.name;
        // The draft is set on the list rather than typed, which checks the other direction: the
        // open field takes over the draft.
        list.setRenameDraft(c.typed);
        EXPECT_EQ(dialog->field()->text(), c.typed) << c.name;
        button<QPushButton>(dialog, c.button)->click();
        EXPECT_EQ(list.conversations().at(1), before) << c.name;
        EXPECT_FALSE(list.renamingConversationID().has_value()) << c.name;
    }
}

TEST(SidebarDialogs, DeleteAsksFirstAndNamesTheConversation)
{
    SidebarHarness harness;
    harness.make(three(harness.now));
    ConversationListModel &list = harness.list();

    chooseFromMenu(harness, QStringLiteral("周报"), "deleteAction");
    QMessageBox *box = harness.sidebar->deleteConfirmation();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->text(), QStringLiteral("删除“周报”？"));
    EXPECT_EQ(box->informativeText(), QStringLiteral("此操作无法撤销。"));
    EXPECT_EQ(list.conversations().size(), 3); // nothing deleted by asking
    button<QPushButton>(box, "deleteCancelButton")->click();
    EXPECT_EQ(list.conversations().size(), 3);
    EXPECT_FALSE(list.deletingConversationID().has_value());

    // Asked a second time after a refusal; the box is fetched again because the earlier pointer
    // may belong to a box that is gone.
    chooseFromMenu(harness, QStringLiteral("周报"), "deleteAction");
    box = harness.sidebar->deleteConfirmation();
    ASSERT_NE(box, nullptr);
    button<QPushButton>(box, "deleteConfirmButton")->click();
    EXPECT_EQ(list.conversations().size(), 2);
    // The remaining rows have moved up by one: the lookup by id must agree with the new position,
    // and 旅行计划 goes from index 1 to 0.
    EXPECT_EQ(list.rowOf(list.conversations().at(0).id), 0);
    EXPECT_EQ(list.conversations().at(0).title, QStringLiteral("旅行计划"));
    EXPECT_FALSE(list.deletingConversationID().has_value());
}

TEST(SidebarDialogs, TheOpenDeleteConfirmationNamesTheConversationAsItIsNow)
{
    SidebarHarness harness;
    harness.make(three(harness.now));
    ConversationListModel &list = harness.list();
    const QUuid id = list.conversations().at(0).id;
    chooseFromMenu(harness, QStringLiteral("周报"), "deleteAction");
    QMessageBox *box = harness.sidebar->deleteConfirmation();
    ASSERT_NE(box, nullptr);

    // Renamed meanwhile (from the chat pane, or by a sync), then gone.
    list.renameConversation(id, QStringLiteral("月报"));
    EXPECT_EQ(box->text(), QStringLiteral("删除“月报”？"));
    list.deleteConversation(id);
    // With no title left to name, the question falls back to a general wording, and the same box
    // stays open until it is answered.
    EXPECT_EQ(box->text(), QStringLiteral("删除“这段对话”？"));
    ASSERT_EQ(harness.sidebar->deleteConfirmation(), box);
    button<QPushButton>(box, "deleteCancelButton")->click();
    EXPECT_FALSE(list.deletingConversationID().has_value());
}

TEST(SidebarDialogs, RequestsFromElsewhereAreAnsweredWhileTheColumnIsHidden)
{
    SidebarHarness harness;
    // The sidebar as a column of a window that hides it.
    QWidget window;
    window.resize(700, 500);
    ChatController &controller = harness.chat.make();
    ConversationListModel &list = controller.conversationList();
    const QList<ConversationThread> conversations = three(harness.now);
    list.restore(conversations, conversations.last().id);
    // Declared after the window, so it is destroyed first and leaves its parent; the window would
    // otherwise try to delete an object on the stack.
    ConversationSidebar sidebar(controller, nullptr, harness.chat.defaults, {}, &window);
    window.show();
    sidebar.hide();

    // The chat pane's toolbar: rename the open conversation, then delete one that went away.
    list.beginRenamingActiveConversation();
    ASSERT_NE(sidebar.renameDialog(), nullptr);
    EXPECT_TRUE(sidebar.renameDialog()->isVisible());
    // The dialog belongs to the window and not to the hidden sidebar, whose state must not keep it
    // from showing.
    EXPECT_EQ(sidebar.renameDialog()->parentWidget(), &window);
    EXPECT_EQ(sidebar.renameDialog()->field()->text(), QStringLiteral("刚才"));
    // The request withdrawn: the dialog closes.
    list.setRenamingConversationID(std::nullopt);
    // Both outcomes count as closed: the dialog already gone, or still there but hidden.
    EXPECT_FALSE(sidebar.renameDialog() && sidebar.renameDialog()->isVisible());

    // A fresh id matches none of the three conversations. The question is still asked, and
    // confirming it deletes nothing but ends the request.
    list.setDeletingConversationID(QUuid::createUuid());
    ASSERT_NE(sidebar.deleteConfirmation(), nullptr);
    EXPECT_EQ(sidebar.deleteConfirmation()->text(), QStringLiteral("删除“这段对话”？"));
    button<QPushButton>(sidebar.deleteConfirmation(), "deleteConfirmButton")->click();
    EXPECT_EQ(list.conversations().size(), 3);
    EXPECT_FALSE(list.deletingConversationID().has_value());
}

TEST(SidebarDialogs, DeletingTheOnlyConversationLeavesABlankOne)
{
    SidebarHarness harness;
    harness.make({thread(QStringLiteral("唯一"), harness.now)});
    ConversationListModel &list = harness.list();
    list.setDeletingConversationID(list.conversations().at(0).id);
    button<QPushButton>(harness.sidebar->deleteConfirmation(), "deleteConfirmButton")->click();
    // The list does not stay empty: a blank conversation takes the deleted one's place and becomes
    // the selected one.
    ASSERT_EQ(list.conversations().size(), 1);
    EXPECT_EQ(list.conversations().at(0).title, QStringLiteral("新对话"));
    EXPECT_EQ(list.selectedConversationID(), list.conversations().at(0).id);
}

TEST(SidebarDialogs, FocusSearchMovesFocusIntoTheField)
{
    SidebarHarness harness;
    harness.make(three(harness.now));
    // Focus starts in the list so that the move is real. The window's focus widget is checked
    // instead of hasFocus(), which would also need the window to be active.
    harness.view().setFocus();
    harness.sidebar->focusSearch();
    EXPECT_EQ(harness.sidebar->window()->focusWidget(), harness.sidebar->searchField());
}
