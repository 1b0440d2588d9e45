#pragma once

#include "settings/SettingsSection.h"

#include <QObject>

namespace nimbra {

// Whether the window shows the sidebar beside the chat pane.
enum class ColumnVisibility { all, detailOnly };

// How one window presents itself: which sheet it shows, the settings section, the sidebar column,
// the search field's focus request and the account menu. Owned by the window; the views and the
// sheet host bind to it both ways, and closing a sheet writes its flag back.
class WindowState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isShowingCamera READ isShowingCamera WRITE setIsShowingCamera NOTIFY
                       isShowingCameraChanged)
    Q_PROPERTY(bool isShowingSettings READ isShowingSettings WRITE setIsShowingSettings NOTIFY
                       isShowingSettingsChanged)
    Q_PROPERTY(bool isShowingVoiceCall READ isShowingVoiceCall WRITE setIsShowingVoiceCall NOTIFY
                       isShowingVoiceCallChanged)
    Q_PROPERTY(SettingsSection settingsSection READ settingsSection WRITE setSettingsSection NOTIFY
                       settingsSectionChanged)
    Q_PROPERTY(ColumnVisibility columnVisibility READ columnVisibility WRITE setColumnVisibility
                       NOTIFY columnVisibilityChanged)
    Q_PROPERTY(bool shouldFocusSearch READ shouldFocusSearch WRITE setShouldFocusSearch NOTIFY
                       shouldFocusSearchChanged)
    Q_PROPERTY(bool isShowingAccountMenu READ isShowingAccountMenu WRITE setIsShowingAccountMenu
                       NOTIFY isShowingAccountMenuChanged)

public:
    explicit WindowState(QObject *parent = nullptr);

    bool isShowingCamera() const { return m_isShowingCamera; }
    void setIsShowingCamera(bool value);
    bool isShowingSettings() const { return m_isShowingSettings; }
    void setIsShowingSettings(bool value);
    bool isShowingVoiceCall() const { return m_isShowingVoiceCall; }
    void setIsShowingVoiceCall(bool value);
    SettingsSection settingsSection() const { return m_settingsSection; }
    void setSettingsSection(SettingsSection value);
    ColumnVisibility columnVisibility() const { return m_columnVisibility; }
    void setColumnVisibility(ColumnVisibility value);
    bool shouldFocusSearch() const { return m_shouldFocusSearch; }
    void setShouldFocusSearch(bool value);
    bool isShowingAccountMenu() const { return m_isShowingAccountMenu; }
    void setIsShowingAccountMenu(bool value);

    // Shows the settings at `section`.
    void openSettings(SettingsSection section = SettingsSection::general);

signals:
    void isShowingCameraChanged();
    void isShowingSettingsChanged();
    void isShowingVoiceCallChanged();
    void settingsSectionChanged();
    void columnVisibilityChanged();
    void shouldFocusSearchChanged();
    void isShowingAccountMenuChanged();

private:
    bool m_isShowingCamera = false;
    bool m_isShowingSettings = false;
    bool m_isShowingVoiceCall = false;
    SettingsSection m_settingsSection = SettingsSection::general;
    ColumnVisibility m_columnVisibility = ColumnVisibility::all;
    bool m_shouldFocusSearch = false;
    bool m_isShowingAccountMenu = false;
};

} // namespace nimbra
