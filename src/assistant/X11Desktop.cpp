/*
 * Talks to an X server over XCB to list, picture and activate other programs' windows and to press
 * keys in them. Each public call opens its own connection, makes its requests and closes it on
 * return, so calls share only the pixel ratio and the display name. The window numbers that
 * windows() reports are X window ids, the ones captureWindow() and activate() take. Key presses
 * name no window and go to whatever has the focus, so activation has to come before them. Helpers
 * ask for properties by atom and treat a missing reply as a missing value, since a window may
 * vanish between two requests.
 */
#include "assistant/AssistantLog.h"
#include "assistant/WindowSystem.h"

#include "platform/Text.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QRect>
#include <QSysInfo>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace nimbra {

namespace {

template<typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// XCB hands out replies from malloc, so they are released with free. Pointers taken from a reply,
// such as a child list or a property's bytes, are valid only while it lives.
template<typename T>
Reply<T> reply(T *raw)
{
    return Reply<T>(raw, &std::free);
}

// One connection of this call's own, closed when it goes.
class Connection {
public:
    explicit Connection(const QByteArray &display)
    {
        int screenNumber = 0;
        // An empty name becomes null, which makes XCB use the DISPLAY environment variable. The
        // connection object exists even after a failure and still has to be given to
        // xcb_disconnect.
        m_c = xcb_connect(display.isEmpty() ? nullptr : display.constData(), &screenNumber);
        if (xcb_connection_has_error(m_c))
            return;
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(m_c));
        // Steps to the screen that the display name chose: ":0.1" gives screen number 1, so the
        // iterator advances once.
        for (int i = 0; it.rem && i < screenNumber; ++i)
            xcb_screen_next(&it);
        m_screen = it.rem ? it.data : nullptr;
        m_screenNumber = screenNumber;
    }
    ~Connection() { xcb_disconnect(m_c); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // The screen stays null when connecting failed. root() dereferences it, so callers check this
    // first.
    bool isOpen() const { return m_screen && !xcb_connection_has_error(m_c); }
    xcb_connection_t *get() const { return m_c; }
    xcb_screen_t *screen() const { return m_screen; }
    xcb_window_t root() const { return m_screen->root; }
    int screenNumber() const { return m_screenNumber; }

    xcb_atom_t atom(const char *name)
    {
        const QByteArray key(name);
        if (const auto found = m_atoms.constFind(key); found != m_atoms.cend())
            return *found;
        // The 1 asks only for an atom that already exists. A name no client has used gives
        // XCB_ATOM_NONE, and that answer is cached too, for the life of this connection.
        const auto answer = reply(xcb_intern_atom_reply(
                m_c, xcb_intern_atom(m_c, 1, uint16_t(std::strlen(name)), name), nullptr));
        const xcb_atom_t atom = answer ? answer->atom : xcb_atom_t(XCB_ATOM_NONE);
        m_atoms.insert(key, atom);
        return atom;
    }

    // A property's bytes, with its format (8, 16 or 32); nothing when the window has none.
    std::optional<std::pair<QByteArray, int>> property(xcb_window_t window, xcb_atom_t name,
                                                       xcb_atom_t type)
    {
        // No window can carry a property whose name has no atom, so the round trip is saved.
        if (name == XCB_ATOM_NONE)
            return std::nullopt;
        // Up to 256 KiB: more than any list or name this reader uses.
        const auto answer = reply(xcb_get_property_reply(
                m_c, xcb_get_property(m_c, 0, window, name, type, 0, 65536), nullptr));
        if (!answer || answer->type == XCB_ATOM_NONE)
            return std::nullopt;
        const int length = xcb_get_property_value_length(answer.get());
        return std::pair{
                QByteArray(static_cast<const char *>(xcb_get_property_value(answer.get())), length),
                int(answer->format)};
    }

    // For lists of atoms, windows or numbers. A missing property, another format and an empty
    // value all give an empty list, so callers test only for that.
    QList<quint32> property32(xcb_window_t window, const char *name, xcb_atom_t type)
    {
        const auto value = property(window, atom(name), type);
        QList<quint32> result;
        if (!value || value->second != 32)
            return result;
        // Format 32 arrives as packed four-byte items: 12 bytes give 3 entries. The copy avoids
        // reading the byte array through a pointer of another type.
        const qsizetype count = value->first.size() / 4;
        if (count == 0)
            return result;
        result.resize(count);
        std::memcpy(result.data(), value->first.constData(), size_t(count) * 4);
        return result;
    }

    // Waits until the server has handled everything sent so far.
    bool sync()
    {
        // The focus itself is not wanted: this is a small request that has a reply, and the server
        // handles one client's requests in order. A true result means they were processed, not
        // that each succeeded.
        const auto answer
                = reply(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr));
        return answer != nullptr;
    }

private:
    xcb_connection_t *m_c = nullptr;
    xcb_screen_t *m_screen = nullptr;
    int m_screenNumber = 0;
    QHash<QByteArray, xcb_atom_t> m_atoms;
};

// Names come as UTF-8 or in an older encoding. Latin-1 accepts any byte, so the fallback cannot
// fail: a lone 0xE9 is not valid UTF-8 and becomes "é".
QString decodeName(const QByteArray &bytes)
{
    if (const auto utf8 = text::decodeUtf8Strict(bytes))
        return *utf8;
    return QString::fromLatin1(bytes);
}

// A process id means something only on the machine that issued it. For a client connected over the
// network, the same number in /proc here would name an unrelated process. Without a machine name
// the window counts as remote.
bool isLocalClient(Connection &connection, xcb_window_t window)
{
    const auto machine = connection.property(window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_ANY);
    if (!machine)
        return false;
    QByteArray name = machine->first;
    // The property may include a terminating zero, which would make the comparison below fail.
    if (const qsizetype end = name.indexOf('\0'); end >= 0)
        name.truncate(end);
    return !name.isEmpty() && name == QSysInfo::machineHostName().toUtf8();
}

// The window's class names and, for a client on this computer, its process's name: never its
// title, which any web page shown in any window chooses.
QString ownerName(Connection &connection, xcb_window_t window)
{
    QStringList names;
    if (const auto wmClass = connection.property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_ANY);
        wmClass && wmClass->second == 8) {
        // The property holds zero-terminated strings one after another: "a", 0, "B", 0 splits into
        // "a", "B" and an empty tail, which is dropped.
        for (const QByteArray &part : wmClass->first.split('\0')) {
            if (!part.isEmpty())
                names.append(decodeName(part));
        }
    }
    const QList<quint32> pid = connection.property32(window, "_NET_WM_PID", XCB_ATOM_CARDINAL);
    if (!pid.isEmpty() && pid.first() > 0 && isLocalClient(connection, window)) {
        // The kernel ends this file with a line feed, which trimmed() removes. If the process has
        // ended, the file does not open and the class names stand alone.
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid.first()));
        if (comm.open(QIODevice::ReadOnly))
            names.append(decodeName(comm.read(64).trimmed()));
    }
    // A line feed cannot occur in a name, so no name is found across two.
    return names.join(u'\n');
}

// 0 for what a user works in (ordinary windows and their dialogs), 1 for the rest (docks, menus,
// panels, the desktop).
qint64 layerOf(Connection &connection, xcb_window_t window)
{
    const QList<quint32> types
            = connection.property32(window, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM);
    // A window that declares no type counts as an ordinary one.
    if (types.isEmpty())
        return 0;
    // The property lists types in the client's order of preference, so only the first decides.
    const xcb_atom_t first = types.first();
    return first == connection.atom("_NET_WM_WINDOW_TYPE_NORMAL")
                    || first == connection.atom("_NET_WM_WINDOW_TYPE_DIALOG")
            ? 0
            : 1;
}

// The property spans the full 32-bit range: 0x7FFFFFFF gives about 0.5, and a window without it
// counts as opaque.
double opacityOf(Connection &connection, xcb_window_t window)
{
    const QList<quint32> opacity
            = connection.property32(window, "_NET_WM_WINDOW_OPACITY", XCB_ATOM_CARDINAL);
    return opacity.isEmpty() ? 1.0 : double(opacity.first()) / double(0xFFFFFFFFu);
}

// A window manager that follows the EWMH conventions sets this property on the root. The answer
// decides whether activation and focus go through the manager or straight to the server.
bool hasWindowManager(Connection &connection)
{
    return !connection.property32(connection.root(), "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW)
                    .isEmpty();
}

// The top-level windows from the bottom up: the window manager's stacking order, or without one
// the root's children.
QList<quint32> bottomToTop(Connection &connection)
{
    // Both sources list the bottom window first, so callers can treat them alike.
    QList<quint32> stacking = connection.property32(connection.root(), "_NET_CLIENT_LIST_STACKING",
                                                    XCB_ATOM_WINDOW);
    if (!stacking.isEmpty())
        return stacking;
    xcb_connection_t *c = connection.get();
    const auto tree = reply(xcb_query_tree_reply(c, xcb_query_tree(c, connection.root()), nullptr));
    if (!tree)
        return {};
    const xcb_window_t *children = xcb_query_tree_children(tree.get());
    return QList<quint32>(children, children + xcb_query_tree_children_length(tree.get()));
}

// A compositing manager keeps every window's contents apart from the others', so a picture of a
// window is its own even where another covers it.
bool hasCompositingManager(Connection &connection)
{
    // A compositing manager owns a selection named after its screen, _NET_WM_CM_S0 for screen 0.
    // If the atom does not exist, no client can own that selection.
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(connection.screenNumber());
    const xcb_atom_t selection = connection.atom(name.constData());
    if (selection == XCB_ATOM_NONE)
        return false;
    xcb_connection_t *c = connection.get();
    const auto owner = reply(
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
    return owner && owner->owner != XCB_WINDOW_NONE;
}

// Where the windows stacked above `window`'s top-level window lie on the root: without a
// compositing manager their pixels are what a picture of `window` shows there. Nothing when the
// window is gone.
std::optional<QList<QRect>> coveringRectangles(Connection &connection, xcb_window_t window)
{
    xcb_connection_t *c = connection.get();
    xcb_window_t topLevel = window;
    for (;;) {
        const auto tree = reply(xcb_query_tree_reply(c, xcb_query_tree(c, topLevel), nullptr));
        if (!tree)
            return std::nullopt;
        // A window manager may put a client inside a frame, and only the frame is stacked among
        // the root's children. For client, frame, root the first pass moves up to the frame and
        // the second stops there.
        if (tree->parent == connection.root() || tree->parent == XCB_WINDOW_NONE)
            break;
        topLevel = tree->parent;
    }
    const auto tree = reply(xcb_query_tree_reply(c, xcb_query_tree(c, connection.root()), nullptr));
    if (!tree)
        return std::nullopt;
    const xcb_window_t *children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    const auto self = std::find(children, children + count, topLevel);
    // Also the way out when `window` is the root itself, which is not among its own children.
    if (self == children + count)
        return std::nullopt;

    // Asked all at once, answered in order: one round trip for the lot.
    std::vector<std::pair<xcb_get_window_attributes_cookie_t, xcb_get_geometry_cookie_t>> asked;
    // Children come bottom first, so those after `self` lie above it.
    for (const xcb_window_t *above = self + 1; above != children + count; ++above)
        asked.emplace_back(xcb_get_window_attributes(c, *above), xcb_get_geometry(c, *above));
    QList<QRect> covering;
    for (const auto &[attributesCookie, geometryCookie] : asked) {
        const auto attributes
                = reply(xcb_get_window_attributes_reply(c, attributesCookie, nullptr));
        const auto geometry = reply(xcb_get_geometry_reply(c, geometryCookie, nullptr));
        // Unmapped and input-only windows show no pixels. Both replies have been collected by now,
        // so skipping an entry leaves none waiting.
        if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE
            || attributes->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT)
            continue;
        // The position is the outer corner of the border, while width and height exclude it: a
        // 100-pixel window with a border of 2 covers 104.
        covering.append(QRect(geometry->x, geometry->y,
                              geometry->width + 2 * geometry->border_width,
                              geometry->height + 2 * geometry->border_width));
    }
    return covering;
}

// Visuals are grouped under depths, hence the two loops. The result points into the connection's
// setup data and lasts only as long as the connection.
xcb_visualtype_t *visualOf(xcb_screen_t *screen, xcb_visualid_t id)
{
    for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem;
         xcb_depth_next(&depths)) {
        for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem;
             xcb_visualtype_next(&visuals)) {
            if (visuals.data->visual_id == id)
                return visuals.data;
        }
    }
    return nullptr;
}

// Depth counts the bits that carry colour, while the format says how many bits a pixel takes in
// transfer and how rows are padded.
const xcb_format_t *pixmapFormat(const xcb_setup_t *setup, uint8_t depth)
{
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem;
         xcb_format_next(&formats)) {
        if (formats.data->depth == depth)
            return formats.data;
    }
    return nullptr;
}

// Gives 0 when no key produces the symbol. Real keycodes start at 8, so 0 cannot be mistaken for
// one.
uint8_t keycodeFor(Connection &connection, xcb_keysym_t keysym)
{
    xcb_connection_t *c = connection.get();
    const xcb_setup_t *setup = xcb_get_setup(c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    const auto mapping = reply(xcb_get_keyboard_mapping_reply(
            c, xcb_get_keyboard_mapping(c, setup->min_keycode, uint8_t(count)), nullptr));
    if (!mapping || mapping->keysyms_per_keycode == 0)
        return 0;
    const xcb_keysym_t *keysyms = xcb_get_keyboard_mapping_keysyms(mapping.get());
    const int perKeycode = mapping->keysyms_per_keycode;
    const int total = xcb_get_keyboard_mapping_keysyms_length(mapping.get());
    // The key that gives the symbol without a modifier first, then any.
    for (int column = 0; column < perKeycode; ++column) {
        // The table holds one row of `perKeycode` symbols per key. With a first keycode of 8 and 7
        // symbols per key, index 3 in column 0 is entry 21 and returns keycode 11.
        for (int index = 0; index < count && index * perKeycode + column < total; ++index) {
            if (keysyms[index * perKeycode + column] == keysym)
                return uint8_t(setup->min_keycode + index);
        }
    }
    return 0;
}

bool hasXTest(Connection &connection)
{
    xcb_connection_t *c = connection.get();
    static constexpr char name[] = "XTEST";
    const auto answer = reply(
            xcb_query_extension_reply(c, xcb_query_extension(c, sizeof(name) - 1, name), nullptr));
    return answer && answer->present;
}

constexpr xcb_keysym_t keysymControl = 0xffe3;
// The lower-case letter, which layouts that have it usually give without a modifier.
constexpr xcb_keysym_t keysymV = 0x0076;
constexpr xcb_keysym_t keysymReturn = 0xff0d;

} // namespace

// windows() divides by the ratio, so zero, a negative value or NaN is replaced by 1.
X11Desktop::X11Desktop(double devicePixelRatio, QByteArray display)
    : m_devicePixelRatio(devicePixelRatio > 0 ? devicePixelRatio : 1.0),
      m_display(std::move(display))
{ }

// Nothing means the server could not be reached; an empty list means it was, but no window
// qualified.
std::optional<QList<WindowListEntry>> X11Desktop::windows() const
{
    Connection connection(m_display);
    if (!connection.isOpen())
        return std::nullopt;
    xcb_connection_t *c = connection.get();
    QList<quint32> order = bottomToTop(connection);
    // Turned round so that the frontmost window comes first.
    std::reverse(order.begin(), order.end());
    const xcb_atom_t hidden = connection.atom("_NET_WM_STATE_HIDDEN");

    QList<WindowListEntry> entries;
    for (const quint32 window : order) {
        const auto attributes = reply(
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
        // Only what is on screen, as the user sees it; menus and tooltips bypass the manager.
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE
            || attributes->override_redirect)
            continue;
        // A minimised window can stay mapped under some managers; this state tells it apart.
        if (connection.property32(window, "_NET_WM_STATE", XCB_ATOM_ATOM).contains(hidden))
            continue;
        const auto geometry
                = reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
        if (!geometry)
            continue;
        // The server counts device pixels: a width of 1600 at a ratio of 2 is reported as 800.
        entries.append(WindowListEntry{.ownerName = ownerName(connection, window),
                                       .layer = layerOf(connection, window),
                                       .alpha = opacityOf(connection, window),
                                       .bounds = QSizeF(geometry->width / m_devicePixelRatio,
                                                        geometry->height / m_devicePixelRatio),
                                       .windowNumber = window});
    }
    return entries;
}

// Gives a null image whenever the window cannot be pictured. Otherwise the picture covers the
// window's on-screen part, in device pixels.
QImage X11Desktop::captureWindow(quint32 window) const
{
    Connection connection(m_display);
    if (!connection.isOpen())
        return {};
    xcb_connection_t *c = connection.get();
    // The window's place, its picture and the stacking above it are of one moment.
    xcb_grab_server(c);
    // Declared after the connection, so it is destroyed first and the release goes out while the
    // connection is open, on each return path. The flush matters because XCB only buffers the
    // request. Until then other clients' requests wait.
    const struct Ungrab {
        xcb_connection_t *c;
        ~Ungrab()
        {
            xcb_ungrab_server(c);
            xcb_flush(c);
        }
    } ungrab{c};
    const auto attributes = reply(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
    const auto geometry = reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
    // The geometry's own position is relative to the parent, perhaps a frame, so the window's
    // origin is translated to the root instead.
    const auto position = reply(xcb_translate_coordinates_reply(
            c, xcb_translate_coordinates(c, window, connection.root(), 0, 0), nullptr));
    if (!attributes || !geometry || !position || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
        return {};

    // GetImage refuses a rectangle that reaches past the screen: only the part on it is taken.
    const QRect onRoot(position->dst_x, position->dst_y, geometry->width, geometry->height);
    const QRect visible = onRoot.intersected(QRect(0, 0, connection.screen()->width_in_pixels,
                                                   connection.screen()->height_in_pixels));
    if (visible.isEmpty())
        return {};
    // The same part in the window's own coordinates, which GetImage expects. An 800x600 window at
    // (-100, 50) on a 1920x1080 screen is visible as 700x600 at (0, 50), so the part starts at
    // (100, 0).
    const QRect local = visible.translated(-onRoot.topLeft());

    const xcb_setup_t *setup = xcb_get_setup(c);
    const xcb_format_t *format = pixmapFormat(setup, geometry->depth);
    const xcb_visualtype_t *visual = visualOf(connection.screen(), attributes->visual);
    // True colour in 32-bit pixels, as every current X server gives its windows.
    if (!format || !visual || format->bits_per_pixel != 32
        || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || visual->red_mask != 0xff0000
        || visual->green_mask != 0xff00 || visual->blue_mask != 0xff)
        return {};

    const bool composited = hasCompositingManager(connection);
    // An empty list means nothing needs blanking; no list means the stacking could not be read,
    // and then no picture is given.
    const auto covering = composited ? std::optional<QList<QRect>>(QList<QRect>{})
                                     : coveringRectangles(connection, window);
    if (!covering)
        return {};

    // Here the error is asked for, so that its code can be logged; it then belongs to this
    // function and has to be freed.
    xcb_generic_error_t *error = nullptr;
    const auto image = reply(xcb_get_image_reply(
            c,
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, int16_t(local.x()),
                          int16_t(local.y()), uint16_t(local.width()), uint16_t(local.height()),
                          ~0u),
            &error));
    if (error) {
        qCDebug(lcAssistant) << "window picture refused, error" << error->error_code;
        std::free(error);
        return {};
    }
    if (!image)
        return {};
    // Rows are rounded up to the server's scanline pad. At 32 bits, 701 pixels are 22432 bits; a
    // pad of 64 makes that 22464 bits, or 2808 bytes.
    const qsizetype stride
            = ((qsizetype(local.width()) * format->bits_per_pixel + format->scanline_pad - 1)
               / format->scanline_pad)
            * format->scanline_pad / 8;
    const qsizetype length = xcb_get_image_data_length(image.get());
    // The reply must hold all the rows, or the copies below would read past its end.
    if (stride * local.height() > length)
        return {};
    QImage picture(local.size(), QImage::Format_RGB32);
    const uint8_t *data = xcb_get_image_data(image.get());
    // Row by row, because the server's stride and the image's may differ.
    for (int row = 0; row < local.height(); ++row)
        std::memcpy(picture.scanLine(row), data + row * stride, size_t(local.width()) * 4);

    // Without a compositing manager the picture holds whatever covers the window: another
    // application's text, which must not be read as this window's. Those parts are left blank.
    QPainter painter(&picture);
    for (const QRect &rectangle : *covering) {
        // Covering rectangles are in root coordinates. With the visible part 700x600 at (0, 50), a
        // 400x200 window at (600, 0) overlaps it in 100x150 at (600, 50), which is (600, 0) in the
        // picture.
        const QRect covered = rectangle.intersected(visible);
        if (!covered.isEmpty())
            painter.fillRect(covered.translated(-visible.topLeft()), Qt::white);
    }
    painter.end();
    return picture;
}

// A server without the XTEST extension counts as unreachable, since press() depends on it.
bool X11Desktop::isReachable() const
{
    Connection connection(m_display);
    return connection.isOpen() && hasXTest(connection);
}

// True means the server has processed the request, not that the window is in front: a manager acts
// on it later and may decline. activeWindow() tells the outcome.
bool X11Desktop::activate(quint32 window) const
{
    Connection connection(m_display);
    if (!connection.isOpen())
        return false;
    xcb_connection_t *c = connection.get();
    if (hasWindowManager(connection)) {
        // As a pager asks (source 2): window managers honour it without focus-stealing checks.
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = connection.atom("_NET_ACTIVE_WINDOW");
        event.data.data32[0] = 2;
        event.data.data32[1] = XCB_CURRENT_TIME;
        // Sent to the root with these masks because that is where a window manager listens for
        // such requests.
        xcb_send_event(c, 0, connection.root(),
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char *>(&event));
    } else {
        // With no manager to ask, the window is raised and given the focus directly.
        const uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
    }
    // Needed before the connection closes, as requests still in XCB's buffer would be lost with
    // it.
    return connection.sync();
}

std::optional<quint32> X11Desktop::activeWindow() const
{
    Connection connection(m_display);
    if (!connection.isOpen())
        return std::nullopt;
    if (hasWindowManager(connection)) {
        const QList<quint32> active
                = connection.property32(connection.root(), "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
        if (active.isEmpty() || active.first() == XCB_WINDOW_NONE)
            return std::nullopt;
        return active.first();
    }
    xcb_connection_t *c = connection.get();
    const auto focus = reply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    // None and PointerRoot are special focus values, not windows.
    if (!focus || focus->focus == XCB_WINDOW_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT)
        return std::nullopt;
    return focus->focus;
}

// False if the extension or a needed key is missing; in both cases no key has been pressed.
bool X11Desktop::press(Key key) const
{
    Connection connection(m_display);
    if (!connection.isOpen() || !hasXTest(connection))
        return false;
    xcb_connection_t *c = connection.get();
    QList<uint8_t> held; // pressed in order, released in reverse
    if (key == Key::paste) {
        held = {keycodeFor(connection, keysymControl), keycodeFor(connection, keysymV)};
    } else {
        held = {keycodeFor(connection, keysymReturn)};
    }
    // Checked before the first press, so that Control is not left held down when the other key is
    // missing.
    if (held.contains(0))
        return false;
    for (const uint8_t code : held)
        xcb_test_fake_input(c, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
    // For a paste, V goes up before Control, as on a real keyboard.
    for (auto it = held.crbegin(); it != held.crend(); ++it)
        xcb_test_fake_input(c, XCB_KEY_RELEASE, *it, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
    return connection.sync();
}

} // namespace nimbra
