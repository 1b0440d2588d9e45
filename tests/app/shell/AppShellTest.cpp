// The shell around the window: the quit sequence, and a window made again for a later launch's
// "activate" or link, or a click on the pet, after the last one was closed.
#include "app/pet/DesktopPetController.h"
#include "app/shell/AppShell.h"
#include "app/shell/ShellHarness.h"
#include "app/shell/SingleInstance.h"
#include "attachments/PhotoSessionStore.h"

#include <QDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace nimbra;

namespace {

class AppShellTest : public ::testing::Test {
protected:
    AppShell::Options options()
    {
        return {.instancePath = harness.home.filePath(QStringLiteral("instance")),
                .saves = &harness.saves,
                .photos = &photos,
                .makeWindow = [this] { return harness.makeWindow(); }};
    }

    test::ShellHarness harness;
    PhotoSessionStore photos{harness.home.filePath(QStringLiteral("tmp"))};
};

} // namespace

TEST_F(AppShellTest, QuittingWritesTheQueuedSavesAndRemovesThisRunsPhotos)
{
    AppShell shell(options());
    ASSERT_TRUE(photos.prepareSession());
    test::writeAll(photos.directory() + QStringLiteral("/photo.jpg"), "jpeg");

    RootWindow *window = shell.showWindow();
    ChatController *controller = window->controller();
    // A change right before quitting: a large one, so its save is still queued.
    for (int i = 0; i < 30; ++i) {
        controller->newConversation();
        WorkspaceMessage message;
        message.text = QStringLiteral("照片说明").repeated(1000);
        controller->appendMessage(message, controller->selectedConversationID());
    }
    const QUuid last = controller->selectedConversationID();
    shell.runQuitSequence();

    const auto saved = WorkspacePersistenceStore(harness.home.dataFolder()).load();
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ((*saved)->selectedConversationID, last);
    EXPECT_EQ((*saved)->conversations.size(), controller->conversations().size());
    EXPECT_FALSE(QDir(photos.directory()).exists());
    // Quitting stops nothing else: the window and its controllers are still there.
    EXPECT_NE(shell.window(), nullptr);
}

TEST_F(AppShellTest, ALaterLaunchBringsBackAClosedWindowAndItsLink)
{
    AppShell shell(options());
    ASSERT_TRUE(shell.claimInstance({QStringLiteral("nimbra")}));
    RootWindow *first = shell.showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(first));

    // The window open: "activate" keeps it.
    SingleInstance later(harness.home.filePath(QStringLiteral("instance")));
    ASSERT_EQ(later.claim(SingleInstance::activateMessage()), SingleInstance::Outcome::forwarded);
    QTest::qWait(50);
    EXPECT_EQ(shell.window(), first);

    // Closed, the process runs on without a window until a later launch asks for one.
    first->close();
    ASSERT_TRUE(test::waitUntil([&] { return shell.window() == nullptr; }));
    ASSERT_EQ(SingleInstance(harness.home.filePath(QStringLiteral("instance")))
                      .claim(QStringLiteral("nimbra://WeChat-Analyze")),
              SingleInstance::Outcome::forwarded);
    ASSERT_TRUE(test::waitUntil([&] { return shell.window() != nullptr; }));
    RootWindow *second = shell.window();
    EXPECT_TRUE(second->isVisible());
    EXPECT_EQ(harness.weChatAnalyses, 1);
    EXPECT_EQ(second->controller()->settingsSection(), SettingsSection::connections);
    EXPECT_TRUE(second->controller()->isShowingSettings());
}

TEST_F(AppShellTest, AClickOnThePetBringsTheWindowBackAndOpensOneWhenNoneIsOpen)
{
    AppShell shell(options());
    ASSERT_TRUE(shell.claimInstance({QStringLiteral("nimbra")}));
    shell.launch();
    RootWindow *first = shell.window();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(first));
    DesktopPetController &pet = DesktopPetController::shared();
    // The pet starts, with its click wired, right after the window's first frame.
    ASSERT_TRUE(test::waitUntil([&] { return pet.panel() != nullptr; }));

    first->showMinimized();
    pet.openApplication();
    EXPECT_EQ(shell.window(), first);
    EXPECT_FALSE(first->isMinimized());

    // Closed, the process runs on without a window: the pet is the way back to one.
    first->close();
    ASSERT_TRUE(test::waitUntil([&] { return shell.window() == nullptr; }));
    pet.openApplication();
    ASSERT_NE(shell.window(), nullptr);
    EXPECT_TRUE(shell.window()->isVisible());
}
