#pragma once

#include "assistant/SystemSettingsOpener.h"

#include <functional>
#include <memory>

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
// Holds no state of its own; safe to call from any thread once the Qt application exists, when
// its probes and settings opener are.
class ComputerPermissionStore {
public:
    // How the two answers are found.
    struct Probes {
        std::function<bool()> accessibilityTrusted;
        std::function<bool()> screenCaptureAllowed;
    };

    // The session's own answers: XTEST on the X11 connection, and X11 itself.
    static Probes systemProbes();

    explicit ComputerPermissionStore(Probes probes = systemProbes(),
                                     std::shared_ptr<const SystemSettingsOpener> settings
                                     = std::make_shared<SystemSettingsOpener>());

    // Reading, never prompting.
    bool isAccessibilityTrusted() const;
    bool isScreenCaptureAllowed() const;

    // True when the application may synthesise input; asks the system first when it has a way to
    // ask.
    bool requestAccessibilityIfNeeded() const;
    // True when the application may capture the screen; asks the system first when it has a way to
    // ask.
    bool requestScreenCaptureIfNeeded() const;

    // The desktop's settings where such access is granted, best effort.
    void openAccessibilitySettings() const;
    void openAutomationSettings() const;
    void openPrivacySettings() const;

private:
    Probes m_probes;
    std::shared_ptr<const SystemSettingsOpener> m_settings;
};

} // namespace nimbra
