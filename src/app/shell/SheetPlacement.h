#pragma once

#include <QAbstractNativeEventFilter>
#include <QPoint>
#include <QRect>

#include <functional>
#include <optional>

class QWidget;

namespace nimbra::sheetPlacement {

// Where the frame of a sheet `frameSize` large goes over its window's content (both on the screen):
// hanging from the content's top edge, in the middle.
QPoint frameOrigin(const QRect &content, const QSize &frameSize);

// On X11 the window manager, not the toolkit, decides where frames go, and it does not always say
// so: these ask the X server. Each is empty (or does nothing) off X11 and for windows not yet on
// the screen.

// Where `widget` is on the screen, in the server's pixels (as are the frames below).
std::optional<QRect> placeOnScreen(const QWidget *widget);
// The frame around the top-level `window`: the window itself when no window manager frames it.
std::optional<QRect> frameOnScreen(const QWidget *window);
// Moves the frame of `window`, now at `frame`, so that its top-left corner is `origin`.
void moveFrame(const QWidget *window, const QRect &frame, QPoint origin);
// Tells the window manager that the user neither moves nor maximises `window` (a sheet hangs from
// its window and follows it); resizing and closing stay as they were.
void keepInPlace(const QWidget *window);

// Runs `changed` (later, from the event loop) each time the X server reports that a window
// `isWatched` names moved or changed size, the window manager's reports included: the toolkit
// says nothing when it already believed the window was there. Does nothing off X11.
class FrameWatch final : public QAbstractNativeEventFilter {
public:
    FrameWatch(std::function<bool(quintptr window)> isWatched, std::function<void()> changed);
    ~FrameWatch() override;
    FrameWatch(const FrameWatch &) = delete;
    FrameWatch &operator=(const FrameWatch &) = delete;

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    std::function<bool(quintptr)> m_isWatched;
    std::function<void()> m_changed;
    bool m_installed = false;
};

} // namespace nimbra::sheetPlacement
