// The root window on a real X server: its size and place outlive it; its sheets and dialogs
// have a title and a close button, as the window manager reads their hints.
#include "app/shell/ShellHarness.h"

#include "account/ui/AccountAuthenticationSheet.h"
#include "app/shell/SheetHost.h"
#include "chat/ConversationListModel.h"
#include "support/WindowManager.h"

#include <QDialog>
#include <QTest>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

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

using test::x11Atom;
using test::x11Connection;

// A property of a window as the window manager reads it from the server.
QByteArray property(QWidget *window, const char *name)
{
    xcb_connection_t *c = x11Connection();
    auto *reply = xcb_get_property_reply(c,
                                         xcb_get_property(c, 0, xcb_window_t(window->winId()),
                                                          x11Atom(name), XCB_GET_PROPERTY_TYPE_ANY,
                                                          0, 1024),
                                         nullptr);
    QByteArray value;
    if (reply) {
        value = QByteArray(static_cast<const char *>(xcb_get_property_value(reply)),
                           xcb_get_property_value_length(reply));
        std::free(reply);
    }
    return value;
}

// A property of 32-bit values (atoms, window ids).
QList<uint32_t> values(QWidget *window, const char *name)
{
    const QByteArray raw = property(window, name);
    const auto *data = reinterpret_cast<const uint32_t *>(raw.constData());
    return QList<uint32_t>(data, data + raw.size() / int(sizeof(uint32_t)));
}

// ICCCM's WM_STATE as the window manager sets it: 1 shown, 3 minimised.
constexpr uint32_t normalState = 1;
constexpr uint32_t iconicState = 3;

uint32_t wmState(QWidget *window)
{
    const QList<uint32_t> state = values(window, "WM_STATE");
    return state.isEmpty() ? 0 : state.first();
}

// A request to the window manager about a window, as a task bar or title bar sends it.
void sendToWindowManager(QWidget *window, const char *type, std::array<uint32_t, 5> data)
{
    xcb_connection_t *c = x11Connection();
    xcb_client_message_event_t event = {};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = xcb_window_t(window->winId());
    event.type = x11Atom(type);
    std::copy(data.cbegin(), data.cend(), event.data.data32);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_send_event(c, 0, root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&event));
    xcb_flush(c);
}

void changeState(QWidget *window, uint32_t state)
{
    sendToWindowManager(window, "WM_CHANGE_STATE", {state, 0, 0, 0, 0});
}

void activate(QWidget *window)
{
    sendToWindowManager(window, "_NET_ACTIVE_WINDOW", {2, 0, 0, 0, 0}); // 2: a pager asks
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

xcb_window_t rootWindow()
{
    return xcb_setup_roots_iterator(xcb_get_setup(x11Connection())).data->root;
}

// Where `widget` is on the screen as the X server has it, whatever Qt believes.
QRect onScreen(QWidget *widget)
{
    xcb_connection_t *c = x11Connection();
    const QPoint inWindow = widget->mapTo(widget->window(), QPoint(0, 0));
    auto *reply = xcb_translate_coordinates_reply(
            c,
            xcb_translate_coordinates(c, xcb_window_t(widget->window()->winId()), rootWindow(),
                                      int16_t(inWindow.x()), int16_t(inWindow.y())),
            nullptr);
    QRect place;
    if (reply) {
        place = QRect(QPoint(reply->dst_x, reply->dst_y), widget->size());
        std::free(reply);
    }
    return place;
}

// The window's frame as the X server has it: its ancestor just below the root (the window itself
// when no window manager frames it).
QRect frameOnScreen(QWidget *window)
{
    xcb_connection_t *c = x11Connection();
    xcb_window_t frame = xcb_window_t(window->winId());
    for (;;) {
        auto *tree = xcb_query_tree_reply(c, xcb_query_tree(c, frame), nullptr);
        if (!tree)
            return {};
        const xcb_window_t parent = tree->parent;
        std::free(tree);
        if (parent == rootWindow() || parent == XCB_WINDOW_NONE)
            break;
        frame = parent;
    }
    auto *geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, frame), nullptr);
    if (!geometry)
        return {};
    const QRect place(geometry->x, geometry->y, geometry->width + 2 * geometry->border_width,
                      geometry->height + 2 * geometry->border_width);
    std::free(geometry);
    return place;
}

} // namespace

// A sheet hangs from the top of its window's content, under the menu bar, in the middle: as the
// X server places it, with or without a window manager, however late the window was placed.
TEST(RootWindowX11Test, TheFirstRunSheetSitsOverItsWindowUnderTheMenuBar)
{
    ASSERT_NE(x11Connection(), nullptr) << "needs the xcb platform and an X server";
    for (const bool managed : {false, true}) {
        SCOPED_TRACE(managed ? "openbox" : "no window manager");
        std::optional<test::Openbox> windowManager;
        if (managed) {
            windowManager.emplace();
            ASSERT_TRUE(windowManager->isReady());
        }
        test::ShellHarness harness;
        RootWindow *window = harness.makeWindow();
        ASSERT_TRUE(harness.signIn(window));
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        QDialog *sheet = nullptr;
        ASSERT_TRUE(test::waitUntil([&] {
            sheet = window->sheets()->currentName() == u"firstRunSetup"
                    ? window->sheets()->currentDialog()
                    : nullptr;
            return sheet && sheet->isVisible();
        }));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet, 60000));
        QRect content, frame;
        const auto hangsFromTheContent = [&] {
            content = onScreen(window->centralWidget());
            frame = frameOnScreen(sheet);
            return std::abs(frame.center().x() - content.center().x()) <= 1
                    && frame.top() >= content.top() && frame.top() <= content.top() + 2;
        };
        const auto where = [&] {
            return QStringLiteral("content %1,%2 %3x%4, sheet's frame %5,%6 %7x%8")
                    .arg(content.x())
                    .arg(content.y())
                    .arg(content.width())
                    .arg(content.height())
                    .arg(frame.x())
                    .arg(frame.y())
                    .arg(frame.width())
                    .arg(frame.height())
                    .toStdString();
        };
        EXPECT_TRUE(test::waitUntil(hangsFromTheContent, 20000)) << where();
        EXPECT_GT(content.top(), onScreen(window).top()) << "under the menu bar";
        // The toolkit knows where the sheet went: its menus and tooltips open at their places.
        EXPECT_TRUE(test::waitUntil([&] {
            return sheet->mapToGlobal(QPoint(0, 0)) == onScreen(sheet).topLeft();
        })) << sheet->mapToGlobal(QPoint(0, 0)).y()
            << " " << onScreen(sheet).top();
        // It stays there.
        QTest::qWait(0);
        QCoreApplication::processEvents();
        EXPECT_TRUE(hangsFromTheContent()) << where();
        // And it follows its window.
        const QRect before = content;
        window->move(window->pos() + QPoint(60, 40));
        EXPECT_TRUE(test::waitUntil(
                [&] { return hangsFromTheContent() && content.topLeft() != before.topLeft(); },
                20000))
                << where();
        delete window;
    }
}

TEST(RootWindowX11Test, SheetsAndDialogsHaveATitleAndACloseButtonOnly)
{
    ASSERT_NE(x11Connection(), nullptr) << "needs the xcb platform and an X server";
    const test::Openbox windowManager;
    ASSERT_TRUE(windowManager.isReady());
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
        bool hosted = true; // one of the window's sheets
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
             rename, [&] { chat->conversationList().setRenamingConversationID(std::nullopt); },
             false},
            {"sign-in",
             [&] {
                 signIn = new AccountAuthenticationSheet(chat->accountController(), nullptr, {},
                                                         window);
                 signIn->open();
             },
             [&]() -> QWidget * { return signIn; }, [&] { delete signIn.data(); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.open();
        QWidget *dialog = nullptr;
        ASSERT_TRUE(test::waitUntil([&] { return (dialog = c.dialog()) && dialog->isVisible(); }));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog, 60000)); // framed by the window manager
        const QByteArray raw = property(dialog, "_MOTIF_WM_HINTS");
        ASSERT_GE(raw.size(), int(3 * sizeof(uint32_t)));
        const auto *hints = reinterpret_cast<const uint32_t *>(raw.constData());
        EXPECT_TRUE(hints[0] & hintsFunctions);
        EXPECT_TRUE(hints[0] & hintsDecorations);
        EXPECT_EQ(hints[1] & (functionAll | functionMinimize | functionMaximize), 0u);
        EXPECT_TRUE(hints[1] & functionClose);
        EXPECT_EQ(hints[2] & (decorationAll | decorationMinimize | decorationMaximize), 0u);
        EXPECT_TRUE(hints[2] & decorationTitle);
        // A dialog that belongs to its window, whose title bar offers closing only.
        EXPECT_EQ(values(dialog, "WM_TRANSIENT_FOR"), QList<uint32_t>{uint32_t(window->winId())});
        EXPECT_TRUE(values(dialog, "_NET_WM_WINDOW_TYPE")
                            .contains(x11Atom("_NET_WM_WINDOW_TYPE_DIALOG")));
        // Openbox keeps a minimise button on every dialog (it ignores the Motif bits for
        // minimising and maximising) but minimises a dialog together with the window it belongs
        // to, and brings both back together: the window never stays blocked behind a hidden sheet.
        ASSERT_TRUE(test::waitUntil([&] { return wmState(dialog) == normalState; }));
        changeState(dialog, iconicState);
        EXPECT_TRUE(test::waitUntil([&] {
            return wmState(dialog) == iconicState && wmState(window) == iconicState;
        })) << "the window is minimised with its sheet";
        activate(window);
        EXPECT_TRUE(test::waitUntil([&] {
            return wmState(dialog) == normalState && wmState(window) == normalState;
        })) << "and shown again with it";
        // A sheet hangs from its window: the window manager offers neither moving it apart nor
        // maximising it, whether or not it can be resized.
        if (c.hosted) {
            QList<uint32_t> allowed;
            ASSERT_TRUE(test::waitUntil([&] {
                allowed = values(dialog, "_NET_WM_ALLOWED_ACTIONS");
                return allowed.contains(x11Atom("_NET_WM_ACTION_CLOSE"));
            }));
            EXPECT_FALSE(allowed.contains(x11Atom("_NET_WM_ACTION_MAXIMIZE_HORZ")));
            EXPECT_FALSE(allowed.contains(x11Atom("_NET_WM_ACTION_MAXIMIZE_VERT")));
            EXPECT_FALSE(allowed.contains(x11Atom("_NET_WM_ACTION_MOVE")));
            EXPECT_EQ(allowed.contains(x11Atom("_NET_WM_ACTION_RESIZE")),
                      dialog->minimumSize() != dialog->maximumSize());
        }
        // The title bar names the product once.
        const QString title = QString::fromUtf8(property(dialog, "_NET_WM_NAME"));
        EXPECT_EQ(title.count(QStringLiteral("Nimbra")), 1) << title.toStdString();
        c.close();
        EXPECT_TRUE(test::waitUntil([&] { return !c.dialog() || !c.dialog()->isVisible(); }));
    }
    QGuiApplication::setApplicationDisplayName(displayName);
}
