#include "app/setup/PermissionChecklistModel.h"

#include "assistant/ComputerPermissionStore.h"
#include "platform/JobPool.h"
#include "platform/Notify.h"

#include <QAudioDevice>
#include <QMediaDevices>

namespace nimbra {

namespace {

bool hasAudioInput()
{
    return !QMediaDevices::audioInputs().isEmpty();
}

} // namespace

MicrophoneAccess MicrophoneAccess::system()
{
    // There is no prompt to wait for: the answer is the reading, handed back like a system's.
    return {.isAllowed = &hasAudioInput,
            .request = [](std::function<void(bool)> answer) { answer(hasAudioInput()); }};
}

PermissionChecklistModel::PermissionChecklistModel(QObject *parent)
    : PermissionChecklistModel(MicrophoneAccess::system(), ComputerPermissionStore(), parent)
{ }

PermissionChecklistModel::PermissionChecklistModel(MicrophoneAccess microphone,
                                                   ComputerPermissionStore computer,
                                                   QObject *parent)
    : QObject(parent), m_microphone(std::move(microphone)), m_computer(std::move(computer))
{
    refresh();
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
    setAccessibilityAllowed(m_computer.isAccessibilityTrusted());
    setScreenCaptureAllowed(m_computer.isScreenCaptureAllowed());
    setMicrophoneAllowed(m_microphone.isAllowed());
}

void PermissionChecklistModel::requestMicrophoneAccess()
{
    m_microphone.request([relay = Relay(this), this](bool allowed) {
        // Always through the event loop, even when the answer came on the main thread already.
        relay.post([this, allowed] { setMicrophoneAllowed(allowed); });
    });
}

} // namespace nimbra
