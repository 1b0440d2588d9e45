#pragma once

#include "settings/SettingsSection.h"

#include <QFrame>
#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace nimbra {

class AccountFooterMenu;
class ActivityIndicator;
class ChatController;
class ElidedLabel;
class PlainButton;
class TransitionSlot;
class UserDefaults;

// What the footer asks of the window: the settings at a section, the voice call, the clipboard
// and the mascot picture's file.
struct SidebarFooterActions {
    std::function<void(SettingsSection)> openSettings;
    std::function<void()> openVoiceCall;
    std::function<void(const QString &)> copyText;
    std::function<QString()> mascotPath;
};

// The foot of the sidebar, top to bottom: the multi-select bar ("删除", "备份", "已选 N 项"; only
// in multi-select mode, disabled while nothing is ticked), the local-capability row (opens the
// answers settings), the pet companion (while the pet is on and its picture loads), a divider,
// and the account bar: the account button (its popover menu, and a device refresh on every
// press), "语音" and the help button (the about settings).
//
// Whether the popover shows is the window's flag: the footer shows what isShowingAccountMenu says
// and reports the user's changes through accountMenuRequested().
class SidebarFooter : public QWidget {
    Q_OBJECT
public:
    SidebarFooter(ChatController &controller, UserDefaults &defaults, SidebarFooterActions actions,
                  QWidget *parent = nullptr);
    ~SidebarFooter() override;

    void setAccountMenuShown(bool shown);
    bool isAccountMenuShown() const { return m_menuShown; }
    // The popover while shown.
    QWidget *accountPopover() const { return m_popover; }

    // The account bar's name: the session's user name, "Nimbra" without a session.
    QString accountName() const;

signals:
    void accountMenuRequested(bool shown);

protected:
    void paintEvent(QPaintEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refreshSelection();
    void refreshCapabilities();
    void refreshPet();
    void refreshAccount();
    void refreshPopover();
    void refreshDevices();
    void openMenuSection(SettingsSection section);
    void copyInviteLink();

    ChatController &m_controller;
    UserDefaults &m_defaults;
    SidebarFooterActions m_actions;
    bool m_menuShown = false;

    QWidget *m_selectionBar = nullptr;
    QPushButton *m_bulkDelete = nullptr;
    QPushButton *m_bulkBackup = nullptr;
    QLabel *m_selectionCount = nullptr;
    QPushButton *m_capabilityRow = nullptr;
    ActivityIndicator *m_spinner = nullptr;
    QWidget *m_statusDot = nullptr;
    ElidedLabel *m_capabilityTitle = nullptr;
    TransitionSlot *m_petSlot = nullptr;
    QPointer<QWidget> m_pet;
    QPushButton *m_accountButton = nullptr;
    QLabel *m_accountAvatar = nullptr;
    ElidedLabel *m_accountName = nullptr;
    PlainButton *m_voice = nullptr;
    PlainButton *m_help = nullptr;
    QPointer<QFrame> m_popover;
};

} // namespace nimbra
