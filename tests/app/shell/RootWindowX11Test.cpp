// The root window on a real X server: its size and place outlive it; its sheets and dialogs
// have a title and a close button, as the window manager reads their hints.
#include "app/shell/ShellHarness.h"

#include "account/ui/AccountAuthenticationSheet.h"
#include "app/shell/SheetHost.h"
#include "chat/ConversationListModel.h"

#include <QDialog>
#include <QTest>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>

using namespace nimbra;

TEST(RootWindowX11Test, TheNextWindowOpensWhereTheLastOneWasAndAsLarge)
{
    test::ShellHarness harness;
    RootWindow *first = harness.makeWindow();
    first->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(first));
    EXPECT_EQ(first->size(), QSize(1100, 720)) << "the first time";

    const QRect moved(130, 90, 960, 680);
    first->setGeometry(moved);
    ASSERT_TRUE(test::waitUntil([&] { return first->geometry() == moved; }));
    first->close();
    EXPECT_TRUE(harness.defaults.contains(RootWindow::geometryKey));

    RootWindow *second = harness.makeWindow();
    second->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(second));
    EXPECT_TRUE(test::waitUntil([&] { return second->geometry() == moved; }))
            << second->geometry().x() << "," << second->geometry().y() << " " << second->width()
            << "x" << second->height();
}

namespace {

xcb_connection_t *connection()
{
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// A property of a window as the window manager reads it from the server.
QByteArray property(QWidget *window, const char *name)
{
    xcb_connection_t *c = connection();
    auto *atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(qstrlen(name)), name),
                                       nullptr);
    if (!atom)
        return {};
    auto *reply = xcb_get_property_reply(c,
                                         xcb_get_property(c, 0, xcb_window_t(window->winId()),
                                                          atom->atom, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                                          1024),
                                         nullptr);
    std::free(atom);
    QByteArray value;
    if (reply) {
        value = QByteArray(static_cast<const char *>(xcb_get_property_value(reply)),
                           xcb_get_property_value_length(reply));
        std::free(reply);
    }
    return value;
}

// _MOTIF_WM_HINTS: flags, functions, decorations, input mode, status.
enum : uint32_t {
    hintsFunctions = 1,
    hintsDecorations = 2,
    functionAll = 1,
    functionMinimize = 8,
    functionMaximize = 16,
    functionClose = 32,
    decorationAll = 1,
    decorationTitle = 8,
    decorationMinimize = 32,
    decorationMaximize = 64,
};

} // namespace

TEST(RootWindowX11Test, SheetsAndDialogsHaveATitleAndACloseButtonOnly)
{
    ASSERT_NE(connection(), nullptr) << "needs the xcb platform and an X server";
    // As the application names itself: the title bar adds the name to each title.
    const QString displayName = QGuiApplication::applicationDisplayName();
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Nimbra"));
    test::ShellHarness harness;
    RootWindow *window = harness.makeWindow();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    WindowState *state = window->windowState();
    ChatController *chat = window->controller();
    const auto sheet = [window](const char *name) -> QWidget * {
        return window->sheets()->currentName() == QLatin1StringView(name)
                ? window->sheets()->currentDialog()
                : nullptr;
    };
    QPointer<QDialog> signIn;
    const auto rename = [window]() -> QWidget * {
        const auto dialogs = window->findChildren<QDialog *>(QStringLiteral("renameDialog"));
        return dialogs.isEmpty() ? nullptr : dialogs.first();
    };
    struct Case {
        const char *name;
        std::function<void()> open;
        std::function<QWidget *()> dialog;
        std::function<void()> close;
    };
    const Case cases[] = {
            {"settings", [&] { state->setIsShowingSettings(true); },
             [&] { return sheet("settings"); }, [&] { state->setIsShowingSettings(false); }},
            {"voice call", [&] { state->setIsShowingVoiceCall(true); },
             [&] { return sheet("voiceCall"); }, [&] { state->setIsShowingVoiceCall(false); }},
            {"camera", [&] { state->setIsShowingCamera(true); }, [&] { return sheet("camera"); },
             [&] { state->setIsShowingCamera(false); }},
            {"rename",
             [&] {
                 ConversationListModel &list = chat->conversationList();
                 list.setRenamingConversationID(list.selectedConversationID());
             },
             rename, [&] { chat->conversationList().setRenamingConversationID(std::nullopt); }},
            {"sign-in",
             [&] {
                 signIn = new AccountAuthenticationSheet(chat->accountController(), nullptr, {},
                                                         window);
                 signIn->open();
             },
             [&]() -> QWidget * { return signIn; }, [&] { delete signIn.data(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.open();
        QWidget *dialog = nullptr;
        ASSERT_TRUE(test::waitUntil([&] { return (dialog = c.dialog()) && dialog->isVisible(); }));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
        const QByteArray raw = property(dialog, "_MOTIF_WM_HINTS");
        ASSERT_GE(raw.size(), int(3 * sizeof(uint32_t)));
        const auto *hints = reinterpret_cast<const uint32_t *>(raw.constData());
        EXPECT_TRUE(hints[0] & hintsFunctions);
        EXPECT_TRUE(hints[0] & hintsDecorations);
        EXPECT_EQ(hints[1] & (functionAll | functionMinimize | functionMaximize), 0u);
        EXPECT_TRUE(hints[1] & functionClose);
        EXPECT_EQ(hints[2] & (decorationAll | decorationMinimize | decorationMaximize), 0u);
        EXPECT_TRUE(hints[2] & decorationTitle);
        // The title bar names the product once.
        const QString title = QString::fromUtf8(property(dialog, "_NET_WM_NAME"));
        EXPECT_EQ(title.count(QStringLiteral("Nimbra")), 1) << title.toStdString();
        c.close();
        EXPECT_TRUE(test::waitUntil([&] { return !c.dialog() || !c.dialog()->isVisible(); }));
    }
    QGuiApplication::setApplicationDisplayName(displayName);
}
