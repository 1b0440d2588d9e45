/*
 * Backs one window's presentation properties by passing each setter's member, new value and change
 * signal to assignAndNotify, with no link between the setters: showing one sheet leaves the flags
 * of the others as they are.
 */
#include "app/shell/WindowState.h"

#include "platform/Notify.h"

namespace nimbra {

WindowState::WindowState(QObject *parent) : QObject(parent)
{ }

void WindowState::setIsShowingCamera(bool value)
{
    assignAndNotify(this, m_isShowingCamera, value, &WindowState::isShowingCameraChanged);
}

void WindowState::setIsShowingSettings(bool value)
{
    assignAndNotify(this, m_isShowingSettings, value, &WindowState::isShowingSettingsChanged);
}

void WindowState::setIsShowingVoiceCall(bool value)
{
    assignAndNotify(this, m_isShowingVoiceCall, value, &WindowState::isShowingVoiceCallChanged);
}

void WindowState::setSettingsSection(SettingsSection value)
{
    assignAndNotify(this, m_settingsSection, value, &WindowState::settingsSectionChanged);
}

void WindowState::setColumnVisibility(ColumnVisibility value)
{
    assignAndNotify(this, m_columnVisibility, value, &WindowState::columnVisibilityChanged);
}

void WindowState::setShouldFocusSearch(bool value)
{
    assignAndNotify(this, m_shouldFocusSearch, value, &WindowState::shouldFocusSearchChanged);
}

void WindowState::setIsShowingAccountMenu(bool value)
{
    assignAndNotify(this, m_isShowingAccountMenu, value, &WindowState::isShowingAccountMenuChanged);
}

void WindowState::openSettings(SettingsSection section)
{
    // The section goes first, so that whatever reacts to the settings being shown already reads
    // the requested section. The other way round, the sheet could open on the section of the
    // previous visit.
    setSettingsSection(section);
    setIsShowingSettings(true);
}

} // namespace nimbra
