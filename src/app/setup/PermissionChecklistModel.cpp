/*
 * Works out which of the three permissions this desktop can give and words the reason for one it
 * cannot. The sources are gathered once, so the display kind and the presence of a settings
 * program stay as found at construction, while refresh() repeats the permission reads through
 * them. The reason texts are computed on demand from the flags and the display kind, so they
 * follow a flag as soon as it is written.
 */
#include "app/setup/PermissionChecklistModel.h"

#include "assistant/ComputerPermissionStore.h"
#include "platform/JobPool.h"
#include "platform/Notify.h"

#include <QAudioDevice>
#include <QAudioSource>
#include <QGuiApplication>
#include <QMediaDevices>
#include <QStandardPaths>

namespace nimbra {

namespace {

// A device listed may still fail to open (taken, unplugged, refused by the sound server).
bool hasAudioInput()
{
    // Only the default input is tried; with no default the answer is no.
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull())
        return false;
    // The device's own preferred format keeps an unsupported format from being the cause of a
    // failed open.
    QAudioSource source(device, device.preferredFormat());
    // This really starts capturing for a moment. The stream belongs to `source`, so it must not be
    // deleted here or used after this function.
    const QIODevice *stream = source.start();
    const bool opened = stream && source.error() == QAudio::NoError;
    // Lets go of the device before answering; the result was taken first, while the source was
    // still running.
    source.stop();
    return opened;
}

} // namespace

MicrophoneAccess MicrophoneAccess::system()
{
    // There is no prompt to wait for: the answer is the reading, handed back like a system's.
    return {.isAllowed = &hasAudioInput,
            .request = [](std::function<void(bool)> answer) { answer(hasAudioInput()); }};
}

DisplayKind PermissionSources::systemDisplayKind()
{
    // Wayland is tested before xcb because an application running through XWayland also reports
    // "xcb". For example, "xcb" with WAYLAND_DISPLAY set to "wayland-0" gives wayland, and "xcb"
    // with neither variable pointing to Wayland gives x11.
    const QString platform = QGuiApplication::platformName();
    if (platform.startsWith(QStringLiteral("wayland"))
        || qEnvironmentVariable("XDG_SESSION_TYPE") == QStringLiteral("wayland")
        || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return DisplayKind::wayland;
    if (platform == QStringLiteral("xcb"))
        return DisplayKind::x11;
    // Platforms without a desktop, such as "offscreen", end here.
    return DisplayKind::none;
}

PermissionSources PermissionSources::system()
{
    // Only whether a settings command was found is kept, not the command.
    return {.microphone = MicrophoneAccess::system(),
            .computer = ComputerPermissionStore(),
            .display = systemDisplayKind(),
            .hasSettingsProgram
            = SystemSettingsOpener::command(
                      SystemSettingsOpener::Pane::privacy,
                      [](const QString &name) { return QStandardPaths::findExecutable(name); })
                      .has_value()};
}

PermissionChecklistModel::PermissionChecklistModel(QObject *parent)
    : PermissionChecklistModel(PermissionSources::system(), parent)
{ }

PermissionChecklistModel::PermissionChecklistModel(PermissionSources sources, QObject *parent)
    : QObject(parent), m_sources(std::move(sources))
{
    // Nobody can be connected to the signals yet, so an owner must read the initial values itself.
    refresh();
}

QString PermissionChecklistModel::accessibilityReason() const
{
    if (m_accessibilityAllowed)
        return {};
    switch (m_sources.display) {
    case DisplayKind::wayland: return QStringLiteral("Wayland 桌面不允许应用模拟点击和输入。");
    case DisplayKind::x11: return QStringLiteral("X 服务器没有 XTEST 扩展，无法模拟点击和输入。");
    case DisplayKind::none: break;
    }
    return QStringLiteral("没有 X11 桌面，无法模拟点击和输入。");
}

QString PermissionChecklistModel::screenCaptureReason() const
{
    if (m_screenCaptureAllowed)
        return {};
    switch (m_sources.display) {
    case DisplayKind::wayland: return QStringLiteral("Wayland 桌面不允许应用读取屏幕。");
    case DisplayKind::x11: return QStringLiteral("无法读取这个 X11 桌面的屏幕。");
    case DisplayKind::none: break;
    }
    return QStringLiteral("没有 X11 桌面，无法读取屏幕。");
}

QString PermissionChecklistModel::microphoneReason() const
{
    return m_microphoneAllowed ? QString() : QStringLiteral("没有可以打开的麦克风。");
}

void PermissionChecklistModel::setAccessibilityAllowed(bool value)
{
    assignAndNotify(this, m_accessibilityAllowed, value,
                    &PermissionChecklistModel::accessibilityAllowedChanged);
}

void PermissionChecklistModel::setScreenCaptureAllowed(bool value)
{
    assignAndNotify(this, m_screenCaptureAllowed, value,
                    &PermissionChecklistModel::screenCaptureAllowedChanged);
}

void PermissionChecklistModel::setMicrophoneAllowed(bool value)
{
    assignAndNotify(this, m_microphoneAllowed, value,
                    &PermissionChecklistModel::microphoneAllowedChanged);
}

void PermissionChecklistModel::refresh()
{
    // Within a Wayland session an X11 connection reaches only X11 windows: not the desktop.
    const bool x11 = m_sources.display == DisplayKind::x11;
    // Outside X11 the && stops before the store is asked, so both flags become false whatever it
    // would report.
    setAccessibilityAllowed(x11 && m_sources.computer.isAccessibilityTrusted());
    setScreenCaptureAllowed(x11 && m_sources.computer.isScreenCaptureAllowed());
    // Read on every kind of display. With the system source this opens the input on the calling
    // thread, so refresh() takes as long as that does.
    setMicrophoneAllowed(m_sources.microphone.isAllowed());
}

void PermissionChecklistModel::requestMicrophoneAccess()
{
    // The flag keeps its old value until the posted write runs, so a caller must not read it
    // straight after this returns.
    m_sources.microphone.request([relay = Relay(this), this](bool allowed) {
        // Always through the event loop, even when the answer came on the main thread already.
        relay.post([this, allowed] { setMicrophoneAllowed(allowed); });
    });
}

} // namespace nimbra
