// The root window: the sign-in gate and the first-run sheet following a real account controller
// against the stand-in service, links, the split view's binding, the pet's status line, and a
// window made again after a close.
#include "app/pet/DesktopPetController.h"
#include "app/setup/FirstRunSetupView.h"
#include "app/shell/SheetHost.h"
#include "app/shell/ShellHarness.h"
#include "settings/ui/SettingsView.h"

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QPushButton>
#include <QSplitter>
#include <QTest>

#include <gtest/gtest.h>

using namespace nimbra;

namespace {

class RootWindowTest : public ::testing::Test {
protected:
    RootWindow *showWindow()
    {
        RootWindow *window = harness.makeWindow();
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
        return window;
    }

    static FirstRunSetupView *firstRunSheet(RootWindow *window)
    {
        return qobject_cast<FirstRunSetupView *>(window->sheets()->currentDialog());
    }

    test::ShellHarness harness;
};

} // namespace

TEST_F(RootWindowTest, TheGateAndTheFirstRunSheetFollowSignInAndSignOutAtOnce)
{
    RootWindow *window = showWindow();
    EXPECT_EQ(window->size(), QSize(1100, 720));
    EXPECT_EQ(window->minimumSize(), QSize(820, 620));
    AccountSyncController *account = window->controller()->accountController();
    EXPECT_FALSE(window->isShowingWorkspace());
    QTest::qWait(50);
    EXPECT_EQ(window->sheets()->currentDialog(), nullptr) << "no first-run sheet while signed out";

    // The gate has switched by the time anyone else hears of the new session.
    std::optional<bool> workspaceWhenSignedIn;
    QObject::connect(account, &AccountSyncController::sessionChanged, window, [&] {
        if (account->isSignedIn() && !workspaceWhenSignedIn)
            workspaceWhenSignedIn = window->isShowingWorkspace();
    });
    ASSERT_TRUE(harness.signIn(window));
    EXPECT_EQ(workspaceWhenSignedIn, true);
    EXPECT_TRUE(window->isShowingWorkspace());
    ASSERT_TRUE(test::waitUntil([&] { return firstRunSheet(window) != nullptr; }));
    EXPECT_EQ(firstRunSheet(window)->windowModality(), Qt::WindowModal);

    // Escape leaves the sheet where it is.
    QTest::keyClick(firstRunSheet(window), Qt::Key_Escape);
    QTest::qWait(20);
    EXPECT_NE(firstRunSheet(window), nullptr);

    // Signing out takes the sheet and the working layout away at once.
    ASSERT_TRUE(harness.signOut(window));
    EXPECT_FALSE(window->isShowingWorkspace());
    EXPECT_EQ(window->sheets()->currentDialog(), nullptr);

    // Signed in again: the sheet is back until "进入 Nimbra", then never again.
    ASSERT_TRUE(harness.signIn(window));
    ASSERT_TRUE(test::waitUntil([&] { return firstRunSheet(window) != nullptr; }));
    auto *finish = firstRunSheet(window)->findChild<QPushButton *>(QStringLiteral("finishButton"));
    ASSERT_NE(finish, nullptr);
    EXPECT_EQ(finish->text(), QStringLiteral("进入 Nimbra"));
    QTest::mouseClick(finish, Qt::LeftButton);
    EXPECT_TRUE(harness.defaults.boolean(RootWindow::firstRunSetupKey));
    EXPECT_EQ(window->sheets()->currentDialog(), nullptr);

    ASSERT_TRUE(harness.signOut(window));
    ASSERT_TRUE(harness.signIn(window));
    QTest::qWait(50);
    EXPECT_EQ(window->sheets()->currentDialog(), nullptr);

    // A new window finds the stored session and shows the working layout with no sheet.
    delete window;
    RootWindow *again = showWindow();
    EXPECT_TRUE(again->isShowingWorkspace());
    QTest::qWait(50);
    EXPECT_EQ(again->sheets()->currentDialog(), nullptr);
}

TEST_F(RootWindowTest, OnlyTheWeChatAnalyzeLinkDoesAnything)
{
    const struct {
        const char *url;
        bool handled;
    } cases[] = {
            {"nimbra://wechat-analyze", true},
            {"NIMBRA://WeChat-Analyze", true},
            {"nimbra://wechat-analyze/some/path?query=1#fragment", true},
            {"nimbra://user:secret@wechat-analyze:8080/x", true},
            {"nimbra://wechat-analyze.example", false},
            {"nimbra://other", false},
            {"nimbra:wechat-analyze", false},
            {"nimbra:///wechat-analyze", false},
            {"https://wechat-analyze", false},
            {"wechat-analyze", false},
            {"", false},
    };
    // Signed out: the link works above the sign-in screen all the same.
    RootWindow *window = showWindow();
    WindowState *state = window->windowState();
    for (const auto &c : cases) {
        state->setIsShowingSettings(false);
        state->setSettingsSection(SettingsSection::general);
        const int analyses = harness.weChatAnalyses;
        window->handleDeepLink(QUrl(QString::fromUtf8(c.url)));
        EXPECT_EQ(RootWindow::isWeChatAnalyzeLink(QUrl(QString::fromUtf8(c.url))), c.handled)
                << c.url;
        EXPECT_EQ(state->isShowingSettings(), c.handled) << c.url;
        EXPECT_EQ(state->settingsSection(),
                  c.handled ? SettingsSection::connections : SettingsSection::general)
                << c.url;
        EXPECT_EQ(harness.weChatAnalyses, analyses + (c.handled ? 1 : 0)) << c.url;
    }
}

TEST_F(RootWindowTest, TheSidebarColumnFollowsColumnVisibilityBothWays)
{
    RootWindow *window = showWindow();
    ASSERT_TRUE(harness.signIn(window));
    WindowState *state = window->windowState();
    QSplitter *split = window->splitView();
    ASSERT_TRUE(window->isShowingWorkspace());
    EXPECT_TRUE(window->sidebarColumn()->isVisible());

    window->toggleSidebar();
    EXPECT_EQ(state->columnVisibility(), ColumnVisibility::detailOnly);
    EXPECT_FALSE(window->sidebarColumn()->isVisible());
    state->setColumnVisibility(ColumnVisibility::all);
    EXPECT_TRUE(window->sidebarColumn()->isVisible());
    EXPECT_GT(split->sizes().value(0), 0);

    // Dragging the divider to the window's edge closes the sidebar; dragging it out opens it.
    const QPoint handle = split->handle(1)->rect().center();
    QTest::mousePress(split->handle(1), Qt::LeftButton, {}, handle);
    QTest::mouseMove(split->handle(1), handle - QPoint(split->sizes().value(0) + 20, 0));
    QTest::mouseRelease(split->handle(1), Qt::LeftButton, {},
                        handle - QPoint(split->sizes().value(0) + 20, 0));
    EXPECT_EQ(state->columnVisibility(), ColumnVisibility::detailOnly);
    const QPoint closed = split->handle(1)->rect().center();
    QTest::mousePress(split->handle(1), Qt::LeftButton, {}, closed);
    QTest::mouseMove(split->handle(1), closed + QPoint(200, 0));
    QTest::mouseRelease(split->handle(1), Qt::LeftButton, {}, closed + QPoint(200, 0));
    EXPECT_EQ(state->columnVisibility(), ColumnVisibility::all);
}

TEST_F(RootWindowTest, ThePetReadsTheBusyStates)
{
    // The image model's download is a child that waits for a gate file, so the test decides when
    // it ends; an answer ends when it is stopped.
    const QString gate = harness.home.filePath(QStringLiteral("gate"));
    const QString project = harness.home.filePath(QStringLiteral("gated-project"));
    QDir().mkpath(project + QStringLiteral("/.venv/bin"));
    const QString python = project + QStringLiteral("/.venv/bin/python");
    test::writeAll(python,
                   "#!/bin/sh\nwhile [ ! -e '" + QFile::encodeName(gate)
                           + "' ]; do sleep 0.02; done\nexit 1\n");
    QFile::setPermissions(python, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    harness.customize = [project](ChatServices &services) {
        services.projectRoot = [project] { return std::optional(project); };
    };
    const auto openGate = [&] { test::writeAll(gate, "open"); };
    const auto closeGate = [&] { QFile::remove(gate); };

    DesktopPetController &pet = DesktopPetController::shared();
    pet.setStatusText(QStringLiteral("something else"));
    RootWindow *window = harness.makeWindow();
    EXPECT_EQ(pet.statusText(), QStringLiteral("正在待命")) << "the current values at the start";
    ChatController *controller = window->controller();
    qputenv("NIMBRA_STANDIN_DELAY", "5");
    const auto installEnds = [&] {
        openGate();
        EXPECT_TRUE(test::waitUntil(
                [&] { return !controller->capabilities().isInstallingImageModel(); }));
        closeGate();
    };

    // The install starts during an answer; the answer ends first, then the install.
    closeGate();
    controller->generation().send(QStringLiteral("你好"));
    ASSERT_TRUE(controller->generation().isGenerating());
    EXPECT_EQ(pet.statusText(), QStringLiteral("正在思考与回答…"));
    controller->capabilities().installImageModel();
    ASSERT_TRUE(controller->capabilities().isInstallingImageModel());
    EXPECT_EQ(pet.statusText(), QStringLiteral("正在准备生图能力…"));
    controller->generation().cancelGeneration();
    EXPECT_EQ(pet.statusText(), QStringLiteral("正在待命")) << "although the install goes on";
    installEnds();
    EXPECT_EQ(pet.statusText(), QStringLiteral("正在待命"));

    // An install that ends during an answer leaves the answer's text.
    controller->capabilities().installImageModel();
    ASSERT_TRUE(controller->capabilities().isInstallingImageModel());
    controller->generation().send(QStringLiteral("再来一次"));
    ASSERT_TRUE(controller->generation().isGenerating());
    installEnds();
    EXPECT_EQ(pet.statusText(), QStringLiteral("正在思考与回答…"));
    controller->generation().cancelGeneration();
    EXPECT_EQ(pet.statusText(), QStringLiteral("正在待命"));
    openGate(); // for the capability probe, should it run the gated program
}

TEST_F(RootWindowTest, AWindowMadeAgainLoadsWhatTheClosedOneLastSaved)
{
    RootWindow *window = harness.makeWindow();
    ChatController *controller = window->controller();
    // Large enough that the save is still being written when the next window is made.
    for (int i = 0; i < 40; ++i) {
        controller->conversationList().newConversation();
        WorkspaceMessage message;
        message.text = QStringLiteral("长消息").repeated(1300);
        controller->conversationList().appendMessage(
                message, controller->conversationList().selectedConversationID());
    }
    const QList<ConversationThread> saved = controller->conversationList().conversations();
    window->show();
    window->close(); // deleted with its controller
    ASSERT_TRUE(test::waitUntil([&] { return harness.windows.first().isNull(); }));

    RootWindow *again = harness.makeWindow();
    EXPECT_EQ(again->controller()->conversationList().conversations().size(), saved.size());
    EXPECT_EQ(again->controller()->conversationList().conversations().last().id, saved.last().id);
}

// With NIMBRA_RENDER_DIR set, writes the window signed out, signed in under the first-run sheet,
// and the phone task sheet, in light and dark, as PNG files there.
TEST_F(RootWindowTest, Render)
{
    const QString folder = qEnvironmentVariable("NIMBRA_RENDER_DIR");
    if (folder.isEmpty())
        GTEST_SKIP() << "NIMBRA_RENDER_DIR not set";
    RootWindow *window = showWindow();
    ChatController *controller = window->controller();
    const auto render = [&](const QString &name) {
        for (const AppAppearance appearance : {AppAppearance::light, AppAppearance::dark}) {
            WorkspacePreferences preferences = controller->workspaceSettings().preferences();
            preferences.appearance = appearance;
            controller->workspaceSettings().setPreferences(preferences);
            QTest::qWait(50);
            const QString suffix = appearance == AppAppearance::light ? QStringLiteral("-light.png")
                                                                      : QStringLiteral("-dark.png");
            window->grab().save(folder + u'/' + name + suffix);
            if (QDialog *sheet = window->sheets()->currentDialog())
                sheet->grab().save(folder + u'/' + name + QStringLiteral("-sheet") + suffix);
        }
    };
    render(QStringLiteral("window-signed-out"));
    ASSERT_TRUE(harness.signIn(window));
    ASSERT_TRUE(test::waitUntil([&] { return firstRunSheet(window) != nullptr; }));
    render(QStringLiteral("window-first-run"));
    harness.defaults.setValue(RootWindow::firstRunSetupKey, true);
    DeviceTask task;
    task.id = QUuid::createUuid();
    task.payload.insert(QStringLiteral("applicationName"), QStringLiteral("Calculator"));
    task.sourceDeviceName = QStringLiteral("Lin 的 iPhone");
    controller->accountController()->setPendingComputerTask(task);
    ASSERT_TRUE(test::waitUntil([&] { return window->sheets()->currentDialog() != nullptr; }));
    render(QStringLiteral("window-phone-task"));
}

TEST_F(RootWindowTest, TheSettingsFlagPresentsTheSettingsAndItsClosingResetsIt)
{
    RootWindow *window = showWindow();
    WindowState *state = window->windowState();
    state->openSettings(SettingsSection::answers);
    ASSERT_TRUE(test::waitUntil([&] { return window->sheets()->currentName() == u"settings"; }));
    auto *view = qobject_cast<SettingsView *>(window->sheets()->currentDialog());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->section(), SettingsSection::answers);
    EXPECT_EQ(view->windowModality(), Qt::WindowModal);

    // The section follows the window state both ways.
    state->setSettingsSection(SettingsSection::data);
    EXPECT_EQ(view->section(), SettingsSection::data);
    auto *list = view->findChild<QListWidget *>(QStringLiteral("sectionList"));
    ASSERT_NE(list, nullptr);
    list->setCurrentRow(3);
    EXPECT_EQ(state->settingsSection(), SettingsSection::cloudAPI);

    QTest::keyClick(view, Qt::Key_Escape);
    EXPECT_FALSE(state->isShowingSettings());
    EXPECT_EQ(window->sheets()->currentDialog(), nullptr);
    delete window;
}

namespace {

// Counts how often dialogs are hidden while they are still wanted on screen.
class HideCounter : public QObject {
public:
    int hides = 0;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Hide && qobject_cast<QDialog *>(watched))
            ++hides;
        return false;
    }
};

} // namespace

// Changing the frame of a shown window unmaps it; a window manager may drop the map that
// follows, and the sheet never appears.
TEST(RootWindowSheetTest, ASheetIsShownOnceWithItsFrameAlreadySet)
{
    test::ShellHarness harness;
    RootWindow *window = harness.makeWindow();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    WindowState *state = window->windowState();
    ASSERT_TRUE(test::waitUntil([&] { return window->sheets()->currentName().isEmpty(); }));
    HideCounter counter;
    qApp->installEventFilter(&counter);
    state->setIsShowingCamera(true);
    ASSERT_TRUE(test::waitUntil([&] {
        return window->sheets()->currentName() == u"camera"
                && window->sheets()->currentDialog()->isVisible();
    }));
    QCoreApplication::processEvents();
    qApp->removeEventFilter(&counter);
    EXPECT_EQ(counter.hides, 0);
    state->setIsShowingCamera(false);
}
