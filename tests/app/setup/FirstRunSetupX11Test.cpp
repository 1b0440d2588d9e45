// The first-run sheet over the real window on an X server with a window manager: it sits over its
// window under the menu bar once the window is shown, and goes along when the window moves.
#include "app/setup/FirstRunSetupView.h"
#include "app/shell/ShellHarness.h"

#include "assistant/X11Fixtures.h"

#include <QGuiApplication>
#include <QMenuBar>
#include <QTest>

#include <gtest/gtest.h>

using namespace nimbra;

namespace {

// The sheet's frame inside the window's frame, under the menu bar, centred across the window.
testing::AssertionResult sitsOver(const QDialog *sheet, const RootWindow *window)
{
    const QRect sheetFrame = sheet->frameGeometry();
    const QRect windowFrame = window->frameGeometry();
    const QMenuBar *menu = window->menuBar();
    const int menuBottom = menu->mapToGlobal(QPoint(0, menu->height())).y();
    const int windowMiddle = window->mapToGlobal(window->rect().center()).x();
    if (windowFrame.contains(sheetFrame) && sheetFrame.top() >= menuBottom
        && std::abs(sheetFrame.center().x() - windowMiddle) <= 2)
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
            << "sheet frame " << sheetFrame.x() << ',' << sheetFrame.y() << ' '
            << sheetFrame.width() << 'x' << sheetFrame.height() << ", window frame "
            << windowFrame.x() << ',' << windowFrame.y() << ' ' << windowFrame.width() << 'x'
            << windowFrame.height() << ", menu bar bottom " << menuBottom;
}

} // namespace

TEST(FirstRunSetupX11Test, TheSheetSitsOverItsWindowUnderTheMenuBar)
{
    if (QGuiApplication::platformName() != QLatin1StringView("xcb"))
        GTEST_SKIP() << "needs the xcb platform";
    test::WindowManager windowManager;
    ASSERT_TRUE(windowManager.isReady()) << "openbox did not take the screen";
    test::ShellHarness harness;
    RootWindow *window = harness.makeWindow();
    window->resize(1100, 720);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    ASSERT_TRUE(harness.signIn(window));

    FirstRunSetupView *sheet = nullptr;
    ASSERT_TRUE(test::waitUntil(
            [&] {
                sheet = window->findChild<FirstRunSetupView *>();
                return sheet && sheet->isVisible();
            },
            test::patience));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    EXPECT_TRUE(test::waitUntil([&] { return bool(sitsOver(sheet, window)); }, test::patience))
            << sitsOver(sheet, window).message();

    // The user moves the window: the sheet goes along.
    window->move(window->pos() + QPoint(60, 40));
    EXPECT_TRUE(test::waitUntil([&] { return bool(sitsOver(sheet, window)); }, test::patience))
            << sitsOver(sheet, window).message();
}
