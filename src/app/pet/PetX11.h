#pragma once

class QWindow;

namespace nimbra::petX11 {

// Whether the application runs on X11 (the xcb platform).
bool isActive();

// Marks the (not yet mapped) window sticky on all desktops and out of task bars and pagers:
// _NET_WM_STATE_STICKY, _SKIP_TASKBAR and _SKIP_PAGER added to its _NET_WM_STATE, and
// _NET_WM_DESKTOP = 0xFFFFFFFF. Does nothing off X11.
void setSticky(QWindow *window);

// Whether a compositing manager runs on the window's screen; true off X11, where the platform
// composes windows itself.
bool hasCompositor(QWindow *window);

} // namespace nimbra::petX11
