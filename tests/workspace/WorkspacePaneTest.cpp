// The chat pane: its column, the choice between the welcome and the timeline, and its place in
// the window.
#include "WorkspaceTestSupport.h"

#include "app/shell/RootWindow.h"
#include "app/shell/ShellHarness.h"
#include "design/GlassButton.h"
#include "workspace/ConversationEmptyState.h"
#include "workspace/WorkspacePane.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace nimbra {
namespace {

using test::ChatHarness;

WorkspaceMessage message(const QString &text)
{
    return WorkspaceMessage{.role = WorkspaceMessage::Role::user, .text = text};
}

struct PaneFixture {
    ChatHarness harness;
    ChatController &chat = harness.make();
    QWidget *timeline = new QWidget;
    QWidget *composer = new QWidget;
    WorkspacePane pane{chat, [](SettingsSection) {}, timeline, composer};

    PaneFixture()
    {
        composer->setMinimumHeight(120);
        pane.resize(900, 700);
        pane.show();
        QCoreApplication::processEvents();
    }
};

TEST(WorkspacePane, ToolbarHairlineContentAndComposerFromTopToBottom)
{
    PaneFixture f;
    const QWidget *toolbar = f.pane.toolbar();
    const QWidget *divider = f.pane.findChild<QWidget *>(u"toolbarDivider"_s);
    const QWidget *content = f.pane.findChild<QWidget *>(u"conversationContent"_s);
    ASSERT_TRUE(divider && content);
    EXPECT_EQ(toolbar->geometry(), QRect(0, 0, 900, 58));
    EXPECT_EQ(divider->geometry(), QRect(0, 58, 900, 1));
    EXPECT_EQ(content->y(), 59);
    EXPECT_EQ(f.composer->parentWidget(), &f.pane);
    EXPECT_EQ(f.composer->y(), content->y() + content->height());
    EXPECT_EQ(f.composer->y() + f.composer->height(), 700);
    EXPECT_EQ(f.composer->width(), 900);
}

TEST(WorkspacePane, TheWelcomeShowsExactlyWhileTheConversationShownIsEmpty)
{
    PaneFixture f;
    ConversationListModel &list = f.chat.conversationList();
    QSignalSpy entered(&f.pane, &WorkspacePane::timelineEntered);
    EXPECT_FALSE(f.pane.isShowingTimeline());
    EXPECT_TRUE(f.pane.emptyState()->isVisible());

    // The first message brings the timeline, once; later ones do not announce it again.
    const QUuid first = list.selectedConversationID();
    list.appendMessage(message(u"一"_s), first);
    EXPECT_TRUE(f.pane.isShowingTimeline());
    EXPECT_TRUE(f.timeline->isVisible());
    EXPECT_EQ(entered.size(), 1);
    list.appendMessage(message(u"二"_s), first);
    EXPECT_EQ(entered.size(), 1);

    // A new conversation is empty; a message elsewhere changes nothing here.
    list.newConversation();
    const QUuid second = list.selectedConversationID();
    EXPECT_FALSE(f.pane.isShowingTimeline());
    list.appendMessage(message(u"三"_s), first);
    EXPECT_FALSE(f.pane.isShowingTimeline());

    // Going back is a first showing of the timeline; so is going from one conversation with
    // messages to another.
    list.selectConversation(first);
    EXPECT_TRUE(f.pane.isShowingTimeline());
    EXPECT_EQ(entered.size(), 2);
    list.appendMessage(message(u"四"_s), second);
    list.selectConversation(second);
    EXPECT_TRUE(f.pane.isShowingTimeline());
    EXPECT_EQ(entered.size(), 3);

    // A synchronisation that empties the conversation shown brings the welcome back.
    QList<ConversationThread> synced = list.conversations();
    for (ConversationThread &conversation : synced) {
        if (conversation.id == second)
            conversation.messages.clear();
    }
    list.replaceConversations(synced, second);
    EXPECT_FALSE(f.pane.isShowingTimeline());

    // Deleting the conversation shown moves to another one.
    list.deleteConversation(second);
    EXPECT_EQ(list.activeConversation().id, first);
    EXPECT_TRUE(f.pane.isShowingTimeline());
    EXPECT_EQ(entered.size(), 4);
}

TEST(WorkspacePane, AnAnswerElsewhereLeavesThisConversationsWelcome)
{
    PaneFixture f;
    test::startEndlessAnswer(f.chat, u"问题"_s);
    EXPECT_TRUE(f.pane.isShowingTimeline());
    f.chat.conversationList().newConversation();
    EXPECT_FALSE(f.pane.isShowingTimeline());
    EXPECT_TRUE(f.pane.emptyState()->isVisible());
    EXPECT_TRUE(f.composer->isVisible());
    test::stopEndlessAnswer(f.harness);
    EXPECT_FALSE(f.pane.isShowingTimeline());
}

// The welcome says answers are made on this computer only while the local model gives them; the
// toolbar's "本地" and "保存在这台电脑" are about where the conversation is kept and stay.
TEST(WorkspacePane, TheWelcomeSaysThisComputerOnlyWhileTheLocalModelAnswers)
{
    PaneFixture f;
    const QLabel *subtitle = f.pane.emptyState()->findChild<QLabel *>(u"heroSubtitle"_s);
    ASSERT_TRUE(subtitle);
    const QString rest = u"你可以聊天、算题，或者发一张照片。"_s;
    struct Case {
        CloudAIProvider provider;
        QString subtitle;
    };
    const Case cases[] = {
            {CloudAIProvider::kimi, rest},
            {CloudAIProvider::deepSeek, rest},
            {CloudAIProvider::openAI, rest},
            {CloudAIProvider::local, u"Nimbra 在这台电脑上回答。"_s + rest},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(cloudAIProvider::displayName(c.provider).toStdString());
        f.chat.cloudSettings().selectCloudProvider(c.provider);
        EXPECT_EQ(subtitle->text(), c.subtitle);
        const QWidget *toolbar = f.pane.toolbar();
        EXPECT_EQ(toolbar->findChild<QLabel *>(u"conversationSubtitle"_s)->accessibleName(),
                  u"0 条消息 · 保存在这台电脑"_s);
    }
}

// In the window: the pane fills the detail column once the owner is signed in, and its settings
// buttons open the window's settings at their section.
TEST(WorkspacePaneInWindow, FillsTheDetailColumnAndOpensTheWindowsSettings)
{
    test::ShellHarness harness;
    harness.defaults.setValue(RootWindow::firstRunSetupKey, true);
    RootWindow *window = harness.makeWindow();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    WorkspacePane *pane = window->workspacePane();
    ASSERT_TRUE(pane);
    EXPECT_EQ(pane->parentWidget(), window->detailColumn());
    EXPECT_FALSE(pane->isVisible()) << "not before the owner signs in";

    ASSERT_TRUE(harness.signIn(window));
    ASSERT_TRUE(window->isShowingWorkspace());
    EXPECT_TRUE(pane->isVisible());
    EXPECT_EQ(pane->geometry(), window->detailColumn()->rect());

    auto *provider = pane->toolbar()->findChild<GlassButton *>(u"providerButton"_s);
    ASSERT_TRUE(provider);
    QTest::mouseClick(provider, Qt::LeftButton);
    EXPECT_TRUE(window->windowState()->isShowingSettings());
    EXPECT_EQ(window->windowState()->settingsSection(), SettingsSection::cloudAPI);
}

} // namespace
} // namespace nimbra
