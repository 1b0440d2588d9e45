/*
 * Keeps three permission flags current by two routes: refresh() reads the system without asking,
 * while a microphone request writes its answer later, from the event loop. Both end in the same
 * setters, so observers are told in the same way whichever route brought the value.
 */
#include "app/setup/MacPermissionChecklistModel.h"

#include "platform/Notify.h"

#include "assistant/ComputerPermissionStore.h"
#include "platform/MainDispatcher.h"

#include <QAudioDevice>
#include <QMediaDevices>
#include <QPointer>

namespace nimbra {

namespace {

bool hasAudioInput()
{
    // Being listed is enough here: the device is not opened, so an input that another program
    // holds still counts.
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
    // Fills the flags before the constructor returns, so the owner starts from real readings and
    // not from defaults.
    refresh();
}

void MacPermissionChecklistModel::setAccessibilityAllowed(bool value)
{
    assignAndNotify(this, m_accessibilityAllowed, value,
                    &MacPermissionChecklistModel::accessibilityAllowedChanged);
}

void MacPermissionChecklistModel::setScreenCaptureAllowed(bool value)
{
    assignAndNotify(this, m_screenCaptureAllowed, value,
                    &MacPermissionChecklistModel::screenCaptureAllowedChanged);
}

void MacPermissionChecklistModel::setMicrophoneAllowed(bool value)
{
    assignAndNotify(this, m_microphoneAllowed, value,
                    &MacPermissionChecklistModel::microphoneAllowedChanged);
}

void MacPermissionChecklistModel::refresh()
{
    setAccessibilityAllowed(ComputerPermissionStore::isAccessibilityTrusted());
    setScreenCaptureAllowed(ComputerPermissionStore::isScreenCaptureAllowed());
    setMicrophoneAllowed(m_microphone.isAllowed());
}

void MacPermissionChecklistModel::requestMicrophoneAccess()
{
    // The answer may come after the model is destroyed, so the callbacks hold a guarded pointer,
    // which then reads null, and not a bare `this`.
    const QPointer<MacPermissionChecklistModel> guard(this);
    m_microphone.request([guard](bool allowed) {
        // Always through the event loop, even when the answer came on the main thread already.
        mainDispatcher::post([guard, allowed] {
            // Tested here and not in the outer callback, because the model can still go away
            // between the post and this run.
            if (guard)
                guard->setMicrophoneAllowed(allowed);
        });
    });
}

} // namespace nimbra
