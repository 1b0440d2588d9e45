#pragma once

#include <functional>
#include <optional>

namespace nimbra {

// The two permissions the computer assistant needs to act on this computer: to synthesise input
// in other applications ("accessibility") and to capture the screen.
//
// Linux grants neither per application. On X11 input synthesis works when the X server offers the
// XTEST extension, and any client may capture the screen, so both are read from the session.
// Elsewhere (Wayland, offscreen) the assistant cannot do either and both read as not allowed.
// Nothing here ever prompts: there is no system request to show, so the request operations give
// the same answer as the reads.
//
// Stateless; safe to call from any thread once the Qt application exists.
class ComputerPermissionStore {
public:
    ComputerPermissionStore() = delete;

    // How the two answers are found; tests replace them.
    struct Probes {
        std::function<bool()> accessibilityTrusted;
        std::function<bool()> screenCaptureAllowed;
    };

    // Reading, never prompting.
    static bool isAccessibilityTrusted();
    static bool isScreenCaptureAllowed();

    // True when the application may synthesise input; asks the system first when it has a way to
    // ask.
    static bool requestAccessibilityIfNeeded();
    // True when the application may capture the screen; asks the system first when it has a way to
    // ask.
    static bool requestScreenCaptureIfNeeded();

    // The desktop's settings where such access is granted, best effort (SystemSettingsOpener).
    static void openAccessibilitySettings();
    static void openAutomationSettings();

    // The session's own answers: XTEST on the X11 connection, and X11 itself.
    static Probes systemProbes();
    // Replaces the probes until called with nothing (tests).
    static void setProbesForTesting(std::optional<Probes> probes);
};

} // namespace nimbra
