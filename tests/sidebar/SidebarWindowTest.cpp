// The sidebar in the real window: its column, the window's search command and account-menu flag,
// sign-out closing the gate, the update card from the window's own update service, and the camera
// sheet presented for the camera flag.
#include "account/AccountHarness.h"
#include "app/shell/SheetHost.h"
#include "app/shell/ShellHarness.h"
#include "attachments/CameraCaptureController.h"
#include "attachments/ui/CameraCaptureSheet.h"
#include "sidebar/ui/AccountFooterMenu.h"
#include "sidebar/ui/ConversationSidebar.h"
#include "updates/UpdateHarness.h"
#include "updates/ui/SidebarUpdateCard.h"

#include <QLineEdit>
#include <QCameraDevice>
#include <QMediaDevices>
#include <QTest>

#include <gtest/gtest.h>

using namespace nimbra;
using namespace nimbra::test;

namespace {

RootWindow *showWindow(ShellHarness &harness, RootWindow::MakeUpdateService makeUpdates = {})
{
    harness.defaults.setValue(RootWindow::firstRunSetupKey, true);
    auto *window = new RootWindow(harness.services(harness.jobs), std::move(makeUpdates));
    harness.windows.append(window);
    EXPECT_TRUE(harness.jobs.waitForAll(std::chrono::minutes(1)));
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    return window;
}

} // namespace

TEST(SidebarInWindow, SearchCommandAccountMenuAndSignOut)
{
    ShellHarness harness;
    RootWindow *window = showWindow(harness);
    ConversationSidebar *sidebar = window->sidebar();
    ASSERT_NE(sidebar, nullptr);
    EXPECT_EQ(sidebar->parentWidget(), window->sidebarColumn());
    ASSERT_TRUE(harness.signIn(window));
    ASSERT_TRUE(window->isShowingWorkspace());
    EXPECT_TRUE(sidebar->isVisible());
    EXPECT_GE(sidebar->width(), ConversationSidebar::columnMinimumWidth);
    EXPECT_LE(sidebar->width(), ConversationSidebar::columnMaximumWidth);

    // The search command shows the column and focuses the field, then lowers its flag.
    window->toggleSidebar();
    EXPECT_FALSE(sidebar->isVisible());
    QApplication::setActiveWindow(window);
    window->searchConversations();
    EXPECT_TRUE(sidebar->isVisible());
    EXPECT_EQ(window->focusWidget(), sidebar->searchField());
    EXPECT_FALSE(window->windowState()->shouldFocusSearch());

    // The account menu's flag is the window's, both ways.
    WindowState *state = window->windowState();
    state->setIsShowingAccountMenu(true);
    QWidget *popover = sidebar->footer()->accountPopover();
    ASSERT_NE(popover, nullptr);
    EXPECT_TRUE(popover->isVisible());
    sidebar->setIsShowingAccountMenu(false);
    EXPECT_FALSE(state->isShowingAccountMenu());

    // Signing out from the menu closes the gate, and the popover with the column.
    state->setIsShowingAccountMenu(true);
    popover = sidebar->footer()->accountPopover();
    ASSERT_NE(popover, nullptr);
    popover->findChild<QAbstractButton *>(QStringLiteral("signOutRow"))->click();
    ASSERT_TRUE(waitUntil([&] { return !window->isShowingWorkspace(); }, 15000));
    EXPECT_FALSE(window->controller()->accountController()->isSignedIn());
    EXPECT_FALSE(state->isShowingAccountMenu());
}

TEST(SidebarInWindow, TheWindowsUpdateServiceFillsTheCardSlotOnceShown)
{
    UpdateHarness updates(QStringLiteral("100"), std::chrono::milliseconds(0));
    updates.announce(202);
    ShellHarness harness;
    QStringList opened;
    RootWindow *window = showWindow(harness, [&](QWidget *parent) {
        return new AppUpdateService(
                updates.jobs, updates.defaults, [&](const QString &path) { opened.append(path); },
                updates.settings, parent);
    });
    ASSERT_NE(window->updates(), nullptr);
    auto *card = window->sidebar()->updateSlot()->findChild<SidebarUpdateCard *>();
    ASSERT_NE(card, nullptr);
    // Polling started with the first showing.
    ASSERT_TRUE(waitUntil([&] { return window->updates()->visibleRelease().has_value(); }, 60000));
    EXPECT_TRUE(card->isVisibleTo(window->sidebar()));
    EXPECT_EQ(window->updates()->visibleRelease()->build, 202);
    delete window; // before the feed it polls
}

TEST(SidebarInWindow, TheCameraFlagPresentsTheCameraSheet)
{
    ShellHarness harness;
    RootWindow *window = showWindow(harness);
    WindowState *state = window->windowState();
    state->setIsShowingCamera(true);
    ASSERT_TRUE(waitUntil([&] { return window->sheets()->currentName() == u"camera"; }));
    auto *sheet = qobject_cast<CameraCaptureSheet *>(window->sheets()->currentDialog());
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->parentWidget(), window);
    if (QMediaDevices::videoInputs().isEmpty()) {
        // This machine has no camera: the sheet says so.
        EXPECT_TRUE(waitUntil(
                [&] { return sheet->camera().status() == CameraCaptureStatus::unavailable(); }));
    }
    // Closed by the user: the flag is lowered.
    sheet->reject();
    EXPECT_TRUE(waitUntil([&] { return !state->isShowingCamera(); }));
    EXPECT_TRUE(waitUntil([&] { return window->sheets()->currentDialog() == nullptr; }));
}

TEST(SidebarInWindow, APressThatClosesTheAccountMenuStillRefreshesTheDevices)
{
    ShellHarness harness;
    RootWindow *window = showWindow(harness);
    ConversationSidebar *sidebar = window->sidebar();
    ASSERT_TRUE(harness.signIn(window));
    AccountSyncController *account = window->controller()->accountController();
    // A phone pairs after the last refresh: the menu cannot know of it yet.
    bool created = false;
    account->createPairingCode([&] { created = true; });
    ASSERT_TRUE(waitUntil([&] { return created; }, 15000));
    ASSERT_TRUE(account->pairingCode().has_value());
    HubPeer phone(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(harness.port)));
    ASSERT_TRUE(phone.pair(account->pairingCode()->code));
    QTest::qWait(100);
    ASSERT_TRUE(account->iPhones().isEmpty());

    window->windowState()->setIsShowingAccountMenu(true);
    QWidget *popover = sidebar->footer()->accountPopover();
    ASSERT_NE(popover, nullptr);
    // While the popover is open, a press on the account button reaches the popover, which
    // closes; that press is the button's own, and refreshes the devices as any other does.
    auto *button = sidebar->findChild<QAbstractButton *>(QStringLiteral("accountButton"));
    QTest::mouseClick(popover, Qt::LeftButton, {},
                      popover->mapFromGlobal(button->mapToGlobal(button->rect().center())));
    EXPECT_FALSE(window->windowState()->isShowingAccountMenu());
    EXPECT_TRUE(waitUntil([&] { return account->iPhones().size() == 1; }, 15000));
}
