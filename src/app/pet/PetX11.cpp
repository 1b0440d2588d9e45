/*
 * Speaks to the X server directly, to mark a window for all desktops and to learn whether its
 * screen is composed. Both functions start from the shared connection and the window's native id.
 * Without a connection or a window, setSticky() does nothing and hasCompositor() answers true.
 */
#include "app/pet/PetX11.h"

#include "design/Xcb.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QList>
#include <QWindow>

namespace nimbra::petX11 {

using xcb::atom;
using xcb::connection;
using xcb::Reply;

bool isActive()
{
    return connection() != nullptr;
}

void setSticky(QWindow *window)
{
    xcb_connection_t *c = connection();
    if (!c || !window)
        return;
    const auto id = xcb_window_t(window->winId());
    const xcb_atom_t state = atom(c, "_NET_WM_STATE");
    const xcb_atom_t desktop = atom(c, "_NET_WM_DESKTOP");
    const QList<xcb_atom_t> ours
            = {atom(c, "_NET_WM_STATE_STICKY"), atom(c, "_NET_WM_STATE_SKIP_TASKBAR"),
               atom(c, "_NET_WM_STATE_SKIP_PAGER")};
    // All the atoms or none: if one is missing, the window's properties stay untouched.
    if (state == XCB_ATOM_NONE || desktop == XCB_ATOM_NONE || ours.contains(XCB_ATOM_NONE))
        return;

    // Keep the states Qt has set (above, stays on top) and add ours; Qt merges its own in the
    // same way when it maps the window.
    QList<xcb_atom_t> states;
    // The 0 after the connection leaves the property in place after reading; up to 1024 atoms are
    // fetched.
    const Reply<xcb_get_property_reply_t> current(xcb_get_property_reply(
            c, xcb_get_property(c, 0, id, state, XCB_ATOM_ATOM, 0, 1024), nullptr));
    if (current && current->format == 32 && current->type == XCB_ATOM_ATOM) {
        const auto *values = static_cast<const xcb_atom_t *>(xcb_get_property_value(current.get()));
        // The length is in bytes, so 12 bytes hold 3 atoms.
        const int count = xcb_get_property_value_length(current.get()) / int(sizeof(xcb_atom_t));
        for (int i = 0; i < count; ++i)
            states.append(values[i]);
    }
    for (xcb_atom_t wanted : ours) {
        if (!states.contains(wanted))
            states.append(wanted);
    }
    // Replacing writes the whole list, which is why the present states were read first. The check
    // for duplicates lets repeated calls leave the list as it is.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32,
                        uint32_t(states.size()), states.constData());

    const uint32_t allDesktops = 0xFFFFFFFF;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, desktop, XCB_ATOM_CARDINAL, 32, 1,
                        &allDesktops);
    // Requests wait in a buffer; flushing sends them now.
    xcb_flush(c);
}

bool hasCompositor(QWindow *window)
{
    xcb_connection_t *c = connection();
    if (!c || !window)
        return true;
    // The compositing manager owns the selection _NET_WM_CM_S<n> of the screen it composes.
    const Reply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(c, xcb_get_geometry(c, xcb_window_t(window->winId())), nullptr));
    if (!geometry)
        return true;
    // Counts the screens up to the one whose root the window belongs to: the second root gives 1
    // and the name _NET_WM_CM_S1.
    int screen = 0;
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem;
         xcb_screen_next(&it), ++screen) {
        if (it.data->root == geometry->root)
            break;
    }
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(screen);
    const xcb_atom_t selection = atom(c, name.constData());
    if (selection == XCB_ATOM_NONE)
        return false;
    const Reply<xcb_get_selection_owner_reply_t> owner(
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
    return owner && owner->owner != XCB_NONE;
}

} // namespace nimbra::petX11
