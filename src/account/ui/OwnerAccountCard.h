#pragma once

#include "account/ui/AccountAuthenticationSheet.h"
#include "settings/ui/SettingsCard.h"

#include <QPointer>

class QLabel;
class QPushButton;

namespace nimbra {

class AccountErrorLabel;
class AccountSyncController;
class ActivityIndicator;

// The account page's second card, "Nimbra 账户与设备": whether this computer's owner is signed in,
// the controller's status line and, in both states, its last error (the page's other cards have
// none of their own). Signed in, it offers "同步对话", which runs the sync action, and "退出登录",
// which signs out without asking. It holds no sign-in fields: signing in is the quick-start card's.
class OwnerAccountCard : public SettingsCard {
    Q_OBJECT
public:
    OwnerAccountCard(AccountSyncController &account, AccountSyncAction syncAction,
                     QWidget *parent = nullptr);

private:
    void refresh();

    QPointer<AccountSyncController> m_account;
    AccountSyncAction m_syncAction;
    QWidget *m_signedOut;
    QWidget *m_signedIn;
    QLabel *m_syncStatus;
    ActivityIndicator *m_spinner;
    QPushButton *m_sync;
    QPushButton *m_signOut;
    AccountErrorLabel *m_error;
};

} // namespace nimbra
