#include "app/shell/SheetPlacement.h"

#include "design/Xcb.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>
#include <QWidget>

#include <array>
#include <cstring>

namespace nimbra::sheetPlacement {

namespace {

using xcb::atom;
using xcb::connection;
using xcb::Reply;

xcb_window_t rootOf(xcb_connection_t *c)
{
    return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

// The native window of a top-level that is on the screen; 0 otherwise (creating one here would
// change what the toolkit does when it shows the window).
xcb_window_t nativeWindow(const QWidget *window)
{
    if (!window || !window->isWindow() || !window->testAttribute(Qt::WA_WState_Created)
        || !window->isVisible())
        return 0;
    return xcb_window_t(window->internalWinId());
}

// The ancestor of `window` just below the root.
xcb_window_t topAncestor(xcb_connection_t *c, xcb_window_t window)
{
    const xcb_window_t root = rootOf(c);
    for (;;) {
        const Reply<xcb_query_tree_reply_t> tree(
                xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
        if (!tree)
            return 0;
        if (tree->parent == root || tree->parent == XCB_WINDOW_NONE)
            return window;
        window = tree->parent;
    }
}

// _MOTIF_WM_HINTS: flags, functions, decorations, input mode, status.
enum : uint32_t {
    motifHintsFunctions = 1,
    motifFunctionAll = 1,
    motifFunctionResize = 2,
    motifFunctionMove = 4,
    motifFunctionMinimize = 8,
    motifFunctionMaximize = 16,
    motifFunctionClose = 32,
};

} // namespace

QPoint frameOrigin(const QRect &content, const QSize &frameSize)
{
    return {content.x() + (content.width() - frameSize.width()) / 2, content.y()};
}

std::optional<QRect> placeOnScreen(const QWidget *widget)
{
    xcb_connection_t *c = connection();
    const xcb_window_t window = widget ? nativeWindow(widget->window()) : 0;
    if (!c || !window)
        return std::nullopt;
    // The server counts device pixels.
    const qreal scale = widget->devicePixelRatioF();
    const QPoint inWindow = widget->mapTo(widget->window(), QPoint(0, 0)) * scale;
    const Reply<xcb_translate_coordinates_reply_t> reply(xcb_translate_coordinates_reply(
            c,
            xcb_translate_coordinates(c, window, rootOf(c), int16_t(inWindow.x()),
                                      int16_t(inWindow.y())),
            nullptr));
    if (!reply)
        return std::nullopt;
    return QRect(QPoint(reply->dst_x, reply->dst_y), widget->size() * scale);
}

std::optional<QRect> frameOnScreen(const QWidget *window)
{
    xcb_connection_t *c = connection();
    const xcb_window_t native = nativeWindow(window);
    if (!c || !native)
        return std::nullopt;
    const xcb_window_t frame = topAncestor(c, native);
    if (!frame)
        return std::nullopt;
    const Reply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(c, xcb_get_geometry(c, frame), nullptr));
    if (!geometry)
        return std::nullopt;
    return QRect(geometry->x, geometry->y, geometry->width + 2 * geometry->border_width,
                 geometry->height + 2 * geometry->border_width);
}

void moveFrame(const QWidget *window, const QRect &frame, QPoint origin)
{
    xcb_connection_t *c = connection();
    const xcb_window_t native = nativeWindow(window);
    if (!c || !native)
        return;
    const xcb_window_t root = rootOf(c);
    if (topAncestor(c, native) == native) {
        // Nobody frames it: the server moves it as asked (a window manager that does not
        // reparent gets this as a request, the frame's corner by the window's gravity).
        const std::array<uint32_t, 2> values = {uint32_t(origin.x()), uint32_t(origin.y())};
        xcb_configure_window(c, native, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values.data());
        xcb_flush(c);
        return;
    }
    // A framed window is moved by its window manager (EWMH _NET_MOVERESIZE_WINDOW), given where
    // the window itself goes: the frame keeps its offset to it.
    const Reply<xcb_translate_coordinates_reply_t> client(xcb_translate_coordinates_reply(
            c, xcb_translate_coordinates(c, native, root, 0, 0), nullptr));
    if (!client)
        return;
    const QPoint offset = QPoint(client->dst_x, client->dst_y) - frame.topLeft();
    constexpr uint32_t staticGravity = 10;
    constexpr uint32_t givenX = 1 << 8, givenY = 1 << 9;
    constexpr uint32_t fromApplication = 1 << 12;
    xcb_client_message_event_t event = {};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = native;
    event.type = atom(c, "_NET_MOVERESIZE_WINDOW");
    event.data.data32[0] = staticGravity | givenX | givenY | fromApplication;
    event.data.data32[1] = uint32_t(origin.x() + offset.x());
    event.data.data32[2] = uint32_t(origin.y() + offset.y());
    xcb_send_event(c, 0, root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&event));
    xcb_flush(c);
}

void keepInPlace(const QWidget *window)
{
    xcb_connection_t *c = connection();
    if (!c || !window || !window->testAttribute(Qt::WA_WState_Created))
        return;
    const auto native = xcb_window_t(window->internalWinId());
    const xcb_atom_t hintsAtom = atom(c, "_MOTIF_WM_HINTS");
    if (!native || hintsAtom == XCB_ATOM_NONE)
        return;
    std::array<uint32_t, 5> hints = {};
    const Reply<xcb_get_property_reply_t> current(xcb_get_property_reply(
            c, xcb_get_property(c, 0, native, hintsAtom, hintsAtom, 0, 5), nullptr));
    if (current && current->format == 32
        && xcb_get_property_value_length(current.get()) >= int(sizeof(hints)))
        std::memcpy(hints.data(), xcb_get_property_value(current.get()), sizeof(hints));
    uint32_t functions = hints[0] & motifHintsFunctions ? hints[1] : motifFunctionAll;
    if (functions & motifFunctionAll)
        functions = motifFunctionResize | motifFunctionMove | motifFunctionMinimize
                | motifFunctionMaximize | motifFunctionClose;
    // Window managers that keep the maximise button whatever the hints say (openbox) still drop
    // it from a window the user cannot move.
    hints[0] |= motifHintsFunctions;
    hints[1] = functions & ~(motifFunctionMove | motifFunctionMaximize);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, native, hintsAtom, hintsAtom, 32,
                        uint32_t(hints.size()), hints.data());
    xcb_flush(c);
}

FrameWatch::FrameWatch(std::function<bool(quintptr)> isWatched, std::function<void()> changed)
    : m_isWatched(std::move(isWatched)), m_changed(std::move(changed))
{
    if (connection()) {
        QCoreApplication::instance()->installNativeEventFilter(this);
        m_installed = true;
    }
}

FrameWatch::~FrameWatch()
{
    if (m_installed && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool FrameWatch::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    // A window manager's report is sent (the high bit set), the server's own is not.
    if ((event->response_type & 0x7f) != XCB_CONFIGURE_NOTIFY)
        return false;
    const auto *configure = reinterpret_cast<const xcb_configure_notify_event_t *>(event);
    if (configure->window == configure->event && m_isWatched(configure->window)) {
        // After the toolkit has taken the event in.
        QTimer::singleShot(0, QCoreApplication::instance(), m_changed);
    }
    return false;
}

} // namespace nimbra::sheetPlacement
