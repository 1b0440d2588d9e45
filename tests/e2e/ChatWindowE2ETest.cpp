// The whole road on a real display: the real window with its pane and sidebar, the stand-in
// runtime answering as a child process, and an owner signed in to a real account service. The
// prompt is typed and sent with the keyboard, as a person would.

#include "../app/shell/ShellHarness.h"

#include "chat/ConversationListModel.h"
#include "chat/Generation.h"
#include "sidebar/ui/ConversationListView.h"
#include "sidebar/ui/ConversationSidebar.h"
#include "sidebar/ui/SidebarDialogs.h"
#include "workspace/ComposerPanel.h"
#include "workspace/GenerationStatusCard.h"
#include "workspace/MessageRow.h"
#include "workspace/MessageTimeline.h"
#include "workspace/WorkspacePane.h"

#include <QAbstractButton>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTest>

#include <gtest/gtest.h>

namespace nimbra::test {
namespace {

constexpr auto standInReply = "这是离线替身运行时的固定回答";

// Chinese text arrives as an input method's commit, as it does when a person types it.
void typeText(QWidget *widget, const QString &text)
{
    QInputMethodEvent commit;
    commit.setCommitString(text);
    QCoreApplication::sendEvent(widget, &commit);
}

class ChatWindowE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness.defaults.setValue(RootWindow::firstRunSetupKey, true);
        window = harness.makeWindow();
        ASSERT_TRUE(harness.signIn(window));
        window->resize(1100, 760);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        window->activateWindow();
        ASSERT_TRUE(waitUntil([&] { return window->isActiveWindow(); }, 10000));
        ASSERT_TRUE(window->isShowingWorkspace());
        timeline = window->findChild<MessageTimeline *>();
        editor = window->findChild<QPlainTextEdit *>(QStringLiteral("messageEditor"));
        ASSERT_NE(timeline, nullptr);
        ASSERT_NE(editor, nullptr);
    }

    void TearDown() override { qputenv("NIMBRA_STANDIN_DELAY", "0"); }

    Generation &generation() { return window->controller()->generation(); }
    ConversationListModel &conversations() { return window->controller()->conversationList(); }

    void typeAndSend(const QString &prompt)
    {
        editor->setFocus();
        ASSERT_TRUE(waitUntil([&] { return editor->hasFocus(); }, 10000));
        typeText(editor, prompt);
        ASSERT_EQ(editor->toPlainText(), prompt);
        QTest::keyClick(editor, Qt::Key_Return);
    }

    // The rows on screen, in order, as (role is assistant, text).
    QList<std::pair<bool, QString>> shownRows() const
    {
        QList<std::pair<bool, QString>> rows;
        for (const QUuid &id : timeline->messageIDs()) {
            MessageRow *row = timeline->rowFor(id);
            if (row && row->isVisible())
                rows.append({row->isAssistant(), row->message().text});
        }
        return rows;
    }

    ShellHarness harness;
    RootWindow *window = nullptr;
    MessageTimeline *timeline = nullptr;
    QPlainTextEdit *editor = nullptr;
};

TEST_F(ChatWindowE2E, APromptTypedAndSentShowsTheBubbleTheStatusCardAndTheStreamedReply)
{
    // Slow enough that the status card is seen before the reply ends.
    qputenv("NIMBRA_STANDIN_DELAY", "0.05");
    typeAndSend(QStringLiteral("你好，Nimbra"));

    // Return sends at once: the bubble and the card are there before any answer arrives.
    EXPECT_TRUE(generation().isGenerating());
    EXPECT_TRUE(editor->toPlainText().isEmpty());
    ASSERT_TRUE(waitUntil([&] { return timeline->showsStatusCard(); }, 10000));
    EXPECT_TRUE(timeline->statusCard()->isVisible());
    ASSERT_TRUE(waitUntil([&] { return !shownRows().isEmpty(); }, 10000));
    EXPECT_EQ(shownRows().first(), std::pair(false, QStringLiteral("你好，Nimbra")));

    ASSERT_TRUE(waitUntil([&] { return !generation().isGenerating(); }, 60000));
    ASSERT_TRUE(waitUntil([&] { return shownRows().size() == 2; }, 10000));
    const auto reply = shownRows().last();
    EXPECT_TRUE(reply.first);
    EXPECT_TRUE(reply.second.contains(QString::fromUtf8(standInReply)))
            << reply.second.toStdString();
    EXPECT_FALSE(timeline->showsStatusCard());
    EXPECT_FALSE(generation().errorMessage().has_value());
}

TEST_F(ChatWindowE2E, StopDuringASlowReplyLeavesNoLateText)
{
    // The stand-in writes one piece, then waits until it is ended.
    qputenv("NIMBRA_STANDIN_HANG", "1");
    typeAndSend(QStringLiteral("写一首很长的诗"));
    ASSERT_TRUE(generation().isGenerating());

    auto *stop = window->findChild<QAbstractButton *>(QStringLiteral("stopButton"));
    ASSERT_NE(stop, nullptr);
    ASSERT_TRUE(waitUntil([&] { return stop->isVisible() && stop->isEnabled(); }, 10000));
    QTest::mouseClick(stop, Qt::LeftButton);
    qunsetenv("NIMBRA_STANDIN_HANG");

    EXPECT_FALSE(generation().isGenerating());
    // Everything the stopped run still does has ended and reached the window.
    ASSERT_TRUE(harness.jobs.waitForAll(std::chrono::minutes(1)));
    QTest::qWait(0);
    QCoreApplication::processEvents();

    ASSERT_EQ(shownRows().size(), 1);
    EXPECT_FALSE(shownRows().first().first);
    EXPECT_EQ(conversations().activeConversation().messages.size(), 1);
    EXPECT_FALSE(timeline->showsStatusCard());
    EXPECT_TRUE(generation().streamingThinkingText().isEmpty());
    EXPECT_FALSE(generation().errorMessage().has_value());

    // The next prompt is answered as usual.
    typeAndSend(QStringLiteral("再来一次"));
    ASSERT_TRUE(waitUntil([&] { return !generation().isGenerating(); }, 60000));
    ASSERT_TRUE(waitUntil([&] { return shownRows().size() == 3; }, 10000));
    EXPECT_TRUE(shownRows().last().second.contains(QString::fromUtf8(standInReply)));
}

TEST_F(ChatWindowE2E, ASecondConversationIsMadeSelectedFromTheSidebarRenamedAndFound)
{
    typeAndSend(QStringLiteral("第一段对话"));
    ASSERT_TRUE(waitUntil([&] { return !generation().isGenerating(); }, 60000));
    const QUuid first = conversations().selectedConversationID();

    auto *sidebar = window->findChild<ConversationSidebar *>();
    ASSERT_NE(sidebar, nullptr);
    auto *newButton
            = sidebar->findChild<QAbstractButton *>(QStringLiteral("newConversationButton"));
    ASSERT_NE(newButton, nullptr);
    QTest::mouseClick(newButton, Qt::LeftButton);
    const QUuid second = conversations().selectedConversationID();
    ASSERT_NE(second, first);
    ASSERT_TRUE(waitUntil([&] { return shownRows().isEmpty(); }, 10000));

    // Back to the first from the sidebar's list.
    ConversationListView *list = sidebar->list();
    QModelIndex row = list->indexOf(first);
    ASSERT_TRUE(row.isValid());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->rowRect(row).center());
    ASSERT_TRUE(
            waitUntil([&] { return conversations().selectedConversationID() == first; }, 10000));
    ASSERT_TRUE(waitUntil([&] { return shownRows().size() == 2; }, 10000));

    // Renamed through the row's context menu and the sidebar's dialog.
    row = list->indexOf(first);
    QMenu *menu = list->showContextMenu(row,
                                        list->viewport()->mapToGlobal(list->rowRect(row).center()));
    ASSERT_NE(menu, nullptr);
    auto *rename = menu->findChild<QAction *>(QStringLiteral("renameAction"));
    ASSERT_NE(rename, nullptr);
    rename->trigger();
    menu->close();
    ASSERT_TRUE(waitUntil(
            [&] { return sidebar->renameDialog() && sidebar->renameDialog()->isVisible(); },
            10000));
    auto *field = sidebar->renameDialog()->findChild<QLineEdit *>(QStringLiteral("renameField"));
    ASSERT_NE(field, nullptr);
    field->selectAll();
    typeText(field, QStringLiteral("旅行计划"));
    auto *save = sidebar->renameDialog()->findChild<QAbstractButton *>(
            QStringLiteral("renameSaveButton"));
    ASSERT_NE(save, nullptr);
    QTest::mouseClick(save, Qt::LeftButton);
    ASSERT_TRUE(waitUntil(
            [&] {
                return conversations().activeConversation().title == QStringLiteral("旅行计划");
            },
            10000));

    // Found by search; the other conversation is not.
    QLineEdit *search = sidebar->searchField();
    search->setFocus();
    typeText(search, QStringLiteral("旅行"));
    ASSERT_TRUE(waitUntil([&] { return list->model()->rowCount() == 1; }, 10000));
    EXPECT_TRUE(list->indexOf(first).isValid());
    EXPECT_FALSE(list->indexOf(second).isValid());
}

} // namespace
} // namespace nimbra::test
