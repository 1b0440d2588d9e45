#include "app/setup/MacPermissionChecklistModel.h"

#include "assistant/ComputerPermissionStore.h"
#include "platform/MainDispatcher.h"

#include <QAudioDevice>
#include <QMediaDevices>
#include <QPointer>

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

MacPermissionChecklistModel::MacPermissionChecklistModel(QObject *parent)
    : MacPermissionChecklistModel(MicrophoneAccess::system(), parent)
{ }

MacPermissionChecklistModel::MacPermissionChecklistModel(MicrophoneAccess microphone,
                                                         QObject *parent)
    : QObject(parent), m_microphone(std::move(microphone))
{
    refresh();
}

void MacPermissionChecklistModel::setAccessibilityAllowed(bool value)
{
    if (m_accessibilityAllowed == value)
        return;
    m_accessibilityAllowed = value;
    emit accessibilityAllowedChanged();
}

void MacPermissionChecklistModel::setScreenCaptureAllowed(bool value)
{
    if (m_screenCaptureAllowed == value)
        return;
    m_screenCaptureAllowed = value;
    emit screenCaptureAllowedChanged();
}

void MacPermissionChecklistModel::setMicrophoneAllowed(bool value)
{
    if (m_microphoneAllowed == value)
        return;
    m_microphoneAllowed = value;
    emit microphoneAllowedChanged();
}

void MacPermissionChecklistModel::refresh()
{
    setAccessibilityAllowed(ComputerPermissionStore::isAccessibilityTrusted());
    setScreenCaptureAllowed(ComputerPermissionStore::isScreenCaptureAllowed());
    setMicrophoneAllowed(m_microphone.isAllowed());
}

void MacPermissionChecklistModel::requestMicrophoneAccess()
{
    const QPointer<MacPermissionChecklistModel> guard(this);
    m_microphone.request([guard](bool allowed) {
        // Always through the event loop, even when the answer came on the main thread already.
        mainDispatcher::post([guard, allowed] {
            if (guard)
                guard->setMicrophoneAllowed(allowed);
        });
    });
}

} // namespace nimbra
