#pragma once

// Small helpers for talking to the X server beside the toolkit. Header-only: a user links xcb.

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace nimbra::xcb {

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

// A reply xcb allocated, freed with it.
template<typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// The application's own connection; null off X11.
inline xcb_connection_t *connection()
{
    if (!qGuiApp)
        return nullptr;
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

inline xcb_atom_t atom(xcb_connection_t *c, const char *name, bool onlyIfExists = false)
{
    const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            c, xcb_intern_atom(c, onlyIfExists, uint16_t(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

} // namespace nimbra::xcb
