#pragma once

#include <QPoint>
#include <QRect>

#include <optional>

class QWidget;

namespace nimbra::sheetPlacement {

// Where the frame of a sheet `frameSize` large goes over its window's content (both on the screen):
// hanging from the content's top edge, in the middle.
QPoint frameOrigin(const QRect &content, const QSize &frameSize);

// On X11 the window manager, not the toolkit, decides where frames go, and it does not always say
// so: these ask the X server. Each is empty (or does nothing) off X11 and for windows not yet on
// the screen.

// Where `widget` is on the screen.
std::optional<QRect> placeOnScreen(const QWidget *widget);
// The frame around the top-level `window`: the window itself when no window manager frames it.
std::optional<QRect> frameOnScreen(const QWidget *window);
// Moves the frame of `window`, now at `frame`, so that its top-left corner is `origin`.
void moveFrame(const QWidget *window, const QRect &frame, QPoint origin);
// Tells the window manager that the user neither moves nor maximises `window` (a sheet hangs from
// its window and follows it); resizing and closing stay as they were.
void keepInPlace(const QWidget *window);

} // namespace nimbra::sheetPlacement
