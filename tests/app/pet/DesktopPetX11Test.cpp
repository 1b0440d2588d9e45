// The pet's real window on an X server (Xvfb): its hints as the window manager reads them, that
// it never takes the focus, and a drag that stops at the screen's edges.
#include "PetFixture.h"
#include "support/WindowManager.h"

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

using namespace nimbra;
using nimbra::test::PetFixture;
using nimbra::test::waitUntil;

namespace {

using test::x11Atom;
using test::x11Connection;

// A 32-bit property of a window as the server holds it.
QList<uint32_t> property(xcb_window_t window, const char *name)
{
    // Asks the server rather than Qt, so the tests see what another client would read. The list is
    // empty if the request fails, the property is not set or its format is not 32 bits.
    xcb_connection_t *c = x11Connection();
    auto *reply = xcb_get_property_reply(
            c, xcb_get_property(c, 0, window, x11Atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
            nullptr);
    QList<uint32_t> values;
    if (reply && reply->format == 32) {
        const auto *data = static_cast<const uint32_t *>(xcb_get_property_value(reply));
        // The length comes in bytes, so a quarter of it is the number of values: 16 bytes make
        // four. They are copied here because the reply is freed below. The 1024 in the request
        // counts 32-bit units as well.
        values = QList<uint32_t>(data, data + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return values;
}

xcb_window_t rootWindow()
{
    // The root of the first screen, the one the tests work on.
    return xcb_setup_roots_iterator(xcb_get_setup(x11Connection())).data->root;
}

// Where the server has the window's top-left corner.
QPoint serverPosition(xcb_window_t window)
{
    xcb_connection_t *c = x11Connection();
    // Maps the window's own (0, 0) into root coordinates. This also holds when a window manager
    // has put the window into a frame, where its plain geometry would be relative to that frame. A
    // failed request gives (-1, -1).
    auto *reply = xcb_translate_coordinates_reply(
            c, xcb_translate_coordinates(c, window, rootWindow(), 0, 0), nullptr);
    const QPoint result = reply ? QPoint(reply->dst_x, reply->dst_y) : QPoint(-1, -1);
    std::free(reply);
    return result;
}

xcb_window_t inputFocus()
{
    xcb_connection_t *c = x11Connection();
    // The window that receives keys according to the server, which need not agree with Qt's own
    // idea of the focus window.
    auto *reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    const xcb_window_t result = reply ? reply->focus : xcb_window_t(XCB_NONE);
    std::free(reply);
    return result;
}

// Puts an ordinary window on the screen and waits until it is active before a test begins. Without
// a window that has the focus, a panel that never takes it could not be told from one that does.
class DesktopPetX11Test : public PetFixture {
protected:
    void SetUp() override
    {
        ASSERT_NE(x11Connection(), nullptr) << "needs the xcb platform and an X server";
        m_main.setWindowTitle(QStringLiteral("main"));
        m_main.resize(400, 300);
        m_main.show();
        m_main.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&m_main));
    }

    // A left click as the X server delivers it, at a point of the window.
    void clickThroughTheServer(QWidget *window, QPoint local)
    {
        // The event carries the point twice: relative to the root and relative to the window.
        const QPoint global = window->mapToGlobal(local);
        for (const uint8_t type : {uint8_t(XCB_BUTTON_PRESS), uint8_t(XCB_BUTTON_RELEASE)}) {
            xcb_button_press_event_t event = {};
            event.response_type = type;
            event.detail = 1;
            // Times rise by 1000 ms with each event, as in a slow click, and keep rising over
            // several calls.
            event.time = (m_time += 1000);
            event.root = rootWindow();
            event.event = xcb_window_t(window->winId());
            event.root_x = int16_t(global.x());
            event.root_y = int16_t(global.y());
            event.event_x = int16_t(local.x());
            event.event_y = int16_t(local.y());
            // The state describes the buttons just before the event: none at the press, the left
            // one at the release.
            event.state = type == XCB_BUTTON_RELEASE ? XCB_BUTTON_MASK_1 : 0;
            event.same_screen = 1;
            // With an empty event mask the server hands the event to the client that created the
            // window, here the test process itself. It then arrives through Qt's normal X11 input
            // path.
            xcb_send_event(x11Connection(), 0, event.event, XCB_EVENT_MASK_NO_EVENT,
                           reinterpret_cast<const char *>(&event));
        }
        xcb_flush(x11Connection());
    }

    // Defined further down, after the screen helpers it uses.
    void expectCornersShowTheDesktop();

    QWidget m_main;
    uint32_t m_time = 100000;
};

TEST_F(DesktopPetX11Test, PanelIsAStickyToolWindowThatNeverTakesTheFocus)
{
    DesktopPetController &controller = makeController();
    controller.start();
    DesktopPetPanel *panel = controller.panel();
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    const auto id = xcb_window_t(panel->winId());

    const Qt::WindowFlags flags = panel->windowFlags();
    // The window type is a value within the flags and not a single bit, so it is compared under
    // its mask.
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
    for (const Qt::WindowType flag :
         {Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint, Qt::WindowDoesNotAcceptFocus})
        EXPECT_TRUE(flags.testFlag(flag)) << flag;
    for (const Qt::WidgetAttribute attribute :
         {Qt::WA_TranslucentBackground, Qt::WA_ShowWithoutActivating, Qt::WA_X11DoNotAcceptFocus})
        EXPECT_TRUE(panel->testAttribute(attribute)) << attribute;

    // What a window manager reads when the window is mapped.
    const auto checkHints = [&] {
        const QList<uint32_t> states = property(id, "_NET_WM_STATE");
        for (const char *state : {"_NET_WM_STATE_STICKY", "_NET_WM_STATE_ABOVE",
                                  "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
            EXPECT_TRUE(states.contains(x11Atom(state))) << state;
        // All bits set means "on all desktops"; together with the sticky state this keeps the pet
        // in view when the user changes workspace.
        EXPECT_EQ(property(id, "_NET_WM_DESKTOP"), QList<uint32_t>{0xFFFFFFFF});
        EXPECT_TRUE(property(id, "_NET_WM_WINDOW_TYPE")
                            .contains(x11Atom("_NET_WM_WINDOW_TYPE_UTILITY")));
        // WM_HINTS: the input hint is set and says "no keyboard input".
        const QList<uint32_t> hints = property(id, "WM_HINTS");
        // The first word holds the flags, whose lowest bit says that the input field is valid; the
        // second is that field. An ASSERT here leaves only the lambda.
        ASSERT_GE(hints.size(), 2);
        EXPECT_TRUE(hints[0] & 1u);
        EXPECT_EQ(hints[1], 0u);
    };
    checkHints();

    // Shown, and clicked through the server: the main window keeps the focus.
    const xcb_window_t mainId = xcb_window_t(m_main.winId());
    EXPECT_EQ(QGuiApplication::focusWindow(), m_main.windowHandle());
    EXPECT_EQ(inputFocus(), mainId);
    clickThroughTheServer(panel, panel->view()->geometry().center());
    // Waits for the activation first. Without it, an unchanged focus could simply mean that the
    // click had not arrived.
    ASSERT_TRUE(waitUntil([&] { return m_activations == 1; }));
    // Leaves time for a late focus change to come in before the focus is read again.
    QTest::qWait(50);
    EXPECT_EQ(QGuiApplication::focusWindow(), m_main.windowHandle());
    EXPECT_EQ(inputFocus(), mainId);

    // Hidden and shown again: the hints are there again for the next mapping.
    m_defaults->setValue(DesktopPetController::showsPetKey, false);
    ASSERT_TRUE(waitUntil([&] { return !panel->isVisible(); }));
    m_defaults->setValue(DesktopPetController::showsPetKey, true);
    ASSERT_TRUE(waitUntil([&] { return panel->isVisible(); }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    // A window manager may remove the state and desktop properties when a window is withdrawn, so
    // setting them once at creation would not be enough.
    checkHints();
    EXPECT_EQ(inputFocus(), mainId);

    // Without a compositor the window is cut to the card, so no black corners show.
    if (!panel->isTranslucent()) {
        // The mask must leave out the corner at (3, 3) but keep the middle, so neither a missing
        // mask nor an empty one passes.
        EXPECT_FALSE(panel->mask().isEmpty());
        EXPECT_FALSE(panel->mask().contains(QPoint(3, 3)));
        EXPECT_TRUE(panel->mask().contains(panel->rect().center()));
    }
}

// What the screen shows in a rectangle of the root window, composed by the server.
QImage screenImage(const QRect &rect)
{
    xcb_connection_t *c = x11Connection();
    auto *reply = xcb_get_image_reply(
            c,
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, rootWindow(), int16_t(rect.x()),
                          int16_t(rect.y()), uint16_t(rect.width()), uint16_t(rect.height()), ~0u),
            nullptr);
    QImage image;
    // Accepts only four bytes per pixel without padding, which is the layout the QImage below
    // assumes. Otherwise the image stays null, and callers have to check for that.
    if (reply && xcb_get_image_data_length(reply) == rect.width() * rect.height() * 4)
        image = QImage(xcb_get_image_data(reply), rect.width(), rect.height(), QImage::Format_RGB32)
                        .copy();
    std::free(reply);
    return image;
}

// The root window in one colour while the test runs, the server's own pattern after it.
class DesktopBackground {
public:
    explicit DesktopBackground(QRgb color)
    {
        // qRgb() sets the alpha byte, which is no part of the server's pixel: 0xff339966 becomes
        // 0x339966.
        const uint32_t pixel = color & 0xffffff;
        xcb_change_window_attributes(x11Connection(), rootWindow(), XCB_CW_BACK_PIXEL, &pixel);
        // A new background shows only where the window is cleared. A width and height of 0 reach
        // to the far edges, so this repaints the whole root.
        xcb_clear_area(x11Connection(), 0, rootWindow(), 0, 0, 0, 0);
        xcb_flush(x11Connection());
    }
    ~DesktopBackground()
    {
        // On a root window, no pixmap means the server's default background.
        const uint32_t none = XCB_BACK_PIXMAP_NONE;
        xcb_change_window_attributes(x11Connection(), rootWindow(), XCB_CW_BACK_PIXMAP, &none);
        xcb_clear_area(x11Connection(), 0, rootWindow(), 0, 0, 0, 0);
        xcb_flush(x11Connection());
    }
};

TEST_F(DesktopPetX11Test, WithoutACompositorTheCornersShowTheDesktop)
{
    // Bare, and framed by a window manager, which must carry the window's shape to its frame.
    for (const bool managed : {false, true}) {
        SCOPED_TRACE(managed ? "openbox" : "no window manager");
        // Lives for one round. The controller is reset at the end of the body, so the panel is
        // gone before the window manager stops.
        std::optional<test::Openbox> windowManager;
        if (managed) {
            windowManager.emplace();
            ASSERT_TRUE(windowManager->isReady());
        }
        expectCornersShowTheDesktop();
        m_controller.reset();
    }
}

void DesktopPetX11Test::expectCornersShowTheDesktop()
{
    const QRgb desktop = qRgb(0x33, 0x99, 0x66);
    // In place before the panel appears and until the function returns, so whatever the window
    // leaves uncovered has a known colour.
    const DesktopBackground background(desktop);
    DesktopPetController &controller = makeController();
    controller.start();
    DesktopPetPanel *panel = controller.panel();
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    ASSERT_FALSE(panel->isTranslucent()) << "Xvfb runs no compositor";

    const QRect card = panel->view()->geometry();
    // The position comes from the server, since a window manager may have placed the window
    // elsewhere than Qt asked.
    const QRect onScreen(QPoint(serverPosition(xcb_window_t(panel->winId()))), panel->size());
    QImage shown;
    // Painted: the card's middle is no longer the desktop.
    ASSERT_TRUE(waitUntil([&] {
        // The snapshot is kept outside the lambda: the one that ended the wait is the one examined
        // below.
        shown = screenImage(onScreen);
        return !shown.isNull() && shown.pixel(card.center()) != desktop;
    }));

    // Every pixel clearly outside the card's rounded shape shows the desktop.
    const qreal radius = DesktopPetView::cornerRadius;
    // The card less one radius on each side. A pixel belongs to the rounded shape if it lies
    // within one radius of this rectangle, which covers the straight edges and the corners with
    // one rule.
    const QRectF inner = QRectF(card).adjusted(radius, radius, -radius, -radius);
    int wrong = 0;
    QPoint first;
    for (int y = 0; y < shown.height(); ++y) {
        for (int x = 0; x < shown.width(); ++x) {
            const QPointF centre(x + 0.5, y + 0.5);
            const QPointF nearest(std::clamp(centre.x(), inner.left(), inner.right()),
                                  std::clamp(centre.y(), inner.top(), inner.bottom()));
            const QPointF away = centre - nearest;
            // For a radius of 20 and a card at (0, 0), pixel (0, 0) has its centre about 27.6 from
            // (20, 20) and is outside; one at the middle of the top edge is 19.5 away and inside.
            // The extra 1.5 px leaves out the smoothed edge, where either colour is acceptable.
            const bool outside = std::hypot(away.x(), away.y()) > radius + 1.5;
            // The count goes up only for a wrong pixel, and the first one is remembered for the
            // message.
            if (outside && shown.pixel(x, y) != desktop && wrong++ == 0)
                first = QPoint(x, y);
        }
    }
    EXPECT_EQ(wrong, 0) << "first at " << first.x() << "," << first.y() << ": "
                        << QColor(shown.pixel(first)).name().toStdString();
}

TEST_F(DesktopPetX11Test, DragStopsAtTheEdgesOfTheScreen)
{
    DesktopPetController &controller = makeController();
    controller.start();
    DesktopPetPanel *panel = controller.panel();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    const auto id = xcb_window_t(panel->winId());
    const QRect area = panel->screen()->availableGeometry();
    EXPECT_EQ(serverPosition(id), DesktopPetController::defaultOrigin(area));

    // The pointer (warped on the server) leaves the screen's corners; the panel stops at them.
    struct Step {
        const char *name;
        QPoint pointer;
        QPoint expected;
    };
    const QPoint start = panel->view()->mapToGlobal(QPoint(86, 100));
    // right() and bottom() name the last pixel of the area, so the pointer stays on the screen.
    const QPoint farCorner(area.right(), area.bottom());
    // The first step is 4 px, enough to start the drag; it takes the grip and leaves the panel
    // where it is. At the two corners the grip would carry the panel outside, so it stops at the
    // edge. Back in the middle it must sit under the pointer at the original grip again, which
    // shows that stopping at an edge does not shift the grip. The expected places are worked out
    // before the drag begins.
    const std::vector<Step> steps = {
            {"grip", start + QPoint(4, 0), panel->pos()},
            {"bottom right", farCorner,
             QPoint(area.x() + area.width() - 178, area.y() + area.height() - 214)},
            {"top left", area.topLeft(), area.topLeft()},
            {"middle", area.center(), area.center() - (start + QPoint(4, 0) - panel->pos())},
    };
    mouse(QEvent::MouseButtonPress, start, Qt::LeftButton);
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        mouse(QEvent::MouseMove, step.pointer, Qt::LeftButton);
        // Confirms that the pointer really moved on the server and not just in the event.
        EXPECT_EQ(QCursor::pos(), step.pointer);
        // The move reaches the server some time after the event was handled, hence the wait.
        EXPECT_TRUE(waitUntil([&] { return serverPosition(id) == step.expected; }))
                << serverPosition(id).x() << "," << serverPosition(id).y();
    }
    mouse(QEvent::MouseButtonRelease, area.center(), Qt::NoButton);
    EXPECT_EQ(m_activations, 0) << "a drag is no click";
}

} // namespace
