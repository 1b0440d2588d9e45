#pragma once

#include "assistant/WindowText.h"

#include <QByteArray>
#include <QImage>
#include <QList>

#include <optional>

namespace nimbra {

// The desktop's windows as the window reader needs them. Blocking; safe to call from any thread.
class WindowSystem {
public:
    virtual ~WindowSystem() = default;
    // The windows on screen, front to back; nothing when the list cannot be had.
    virtual std::optional<QList<WindowListEntry>> windows() const = 0;
    // What the window shows, without the window manager's frame; null when it cannot be taken.
    // Parts another window covers show that window on some desktops: they are left blank then.
    virtual QImage captureWindow(quint32 window) const = 0;
};

// Typing into another application's window for the user. Blocking; safe from any thread.
class InputSynthesizer {
public:
    enum class Key {
        paste, // Ctrl+V
        enter // Return
    };

    virtual ~InputSynthesizer() = default;
    // False when no input can be made at all (no display to talk to).
    virtual bool isReachable() const = 0;
    // Asks for the window to be brought to the front and given the keyboard; returns at once.
    virtual bool activate(quint32 window) const = 0;
    // The window that has the keyboard now.
    virtual std::optional<quint32> activeWindow() const = 0;
    // Presses and releases the key in whatever window has the keyboard.
    virtual bool press(Key key) const = 0;
};

// Both on an X11 display through connections of its own (one per call, so any thread may call):
// the window manager's stacking list (EWMH), the windows' WM_CLASS and process names (never their
// titles), pictures taken with GetImage (blank where other windows cover them, unless a
// compositing manager keeps each window's contents), and keys sent through the XTEST extension.
class X11Desktop : public WindowSystem, public InputSynthesizer {
public:
    // `display` empty: $DISPLAY. Window sizes are divided by `devicePixelRatio` into points.
    explicit X11Desktop(double devicePixelRatio = 1.0, QByteArray display = {});

    std::optional<QList<WindowListEntry>> windows() const override;
    QImage captureWindow(quint32 window) const override;

    bool isReachable() const override;
    bool activate(quint32 window) const override;
    std::optional<quint32> activeWindow() const override;
    bool press(Key key) const override;

private:
    double m_devicePixelRatio;
    QByteArray m_display;
};

} // namespace nimbra
