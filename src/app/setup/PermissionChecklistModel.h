#pragma once

#include "assistant/ComputerPermissionStore.h"

#include <QObject>

#include <functional>

namespace nimbra {

// Microphone access. Plain Linux has no per-application microphone permission: an audio input
// that opens counts as allowed. Tests replace both operations.
struct MicrophoneAccess {
    // Reading, never asking.
    std::function<bool()> isAllowed;
    // Asks for access; `answer` may be called on any thread, now or later.
    std::function<void(std::function<void(bool allowed)> answer)> request;

    static MicrophoneAccess system();
};

// The kind of desktop session. Only X11 lets one application read the screen and type into
// others; an X11 connection inside a Wayland session (XWayland) reaches X11 windows only.
enum class DisplayKind { x11, wayland, none };

// What this desktop offers the permission checklist: how the three permissions are read, the
// session's kind (which says why a permission cannot be had) and whether a settings program can
// open the desktop's privacy page. Tests give their own.
struct PermissionSources {
    MicrophoneAccess microphone;
    ComputerPermissionStore computer;
    DisplayKind display = DisplayKind::none;
    bool hasSettingsProgram = false;

    static PermissionSources system();
    static DisplayKind systemDisplayKind();
};

// Whether the three permissions the computer assistant and the voice features need are granted:
// input synthesis ("accessibility"), screen capture and the microphone. Reading never asks the
// user anything; the first-run setup's row actions make the requests and write their answers
// here. Nothing is stored: each instance starts from fresh reads. Main thread only.
class PermissionChecklistModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool accessibilityAllowed READ accessibilityAllowed WRITE setAccessibilityAllowed
                       NOTIFY accessibilityAllowedChanged)
    Q_PROPERTY(bool screenCaptureAllowed READ screenCaptureAllowed WRITE setScreenCaptureAllowed
                       NOTIFY screenCaptureAllowedChanged)
    Q_PROPERTY(bool microphoneAllowed READ microphoneAllowed WRITE setMicrophoneAllowed NOTIFY
                       microphoneAllowedChanged)
public:
    // Both read the permissions before returning; the first from the system.
    explicit PermissionChecklistModel(QObject *parent = nullptr);
    explicit PermissionChecklistModel(PermissionSources sources, QObject *parent = nullptr);

    DisplayKind display() const { return m_sources.display; }
    bool hasSettingsProgram() const { return m_sources.hasSettingsProgram; }
    const ComputerPermissionStore &computer() const { return m_sources.computer; }
    // Why a permission that is not allowed cannot be had here; empty while it is allowed.
    QString accessibilityReason() const;
    QString screenCaptureReason() const;
    QString microphoneReason() const;

    bool accessibilityAllowed() const { return m_accessibilityAllowed; }
    void setAccessibilityAllowed(bool value);
    bool screenCaptureAllowed() const { return m_screenCaptureAllowed; }
    void setScreenCaptureAllowed(bool value);
    bool microphoneAllowed() const { return m_microphoneAllowed; }
    void setMicrophoneAllowed(bool value);

    // Reads all three again (accessibility, screen capture, microphone), without asking.
    void refresh();
    // Asks for the microphone; the answer is written on the main thread when it comes.
    void requestMicrophoneAccess();

signals:
    void accessibilityAllowedChanged();
    void screenCaptureAllowedChanged();
    void microphoneAllowedChanged();

private:
    PermissionSources m_sources;
    bool m_accessibilityAllowed = false;
    bool m_screenCaptureAllowed = false;
    bool m_microphoneAllowed = false;
};

} // namespace nimbra
