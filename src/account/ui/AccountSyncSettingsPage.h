#pragma once

#include "account/AccountRecords.h"
#include "account/ui/AccountAuthenticationSheet.h"
#include "account/ui/PhoneTaskCard.h"

#include <QPointer>
#include <QWidget>

class QAbstractButton;
class QMessageBox;

namespace nimbra {

class AccountServiceCard;
class AccountSyncController;
class ChatController;
class OwnerAccountCard;
class PairingDevicesCard;

// The account page of the settings window: a column of the account service card, the owner
// account card and, while signed in, the pairing and devices card and (with an iPhone that runs
// tasks) the phone task card. It keeps no state: it follows the account controller.
//
// It also confirms revocations: the confirmation is up exactly while the controller's
// pendingDeviceRevocation holds a device. Closing it by any means clears that property; only
// "撤销“name”" then revokes the device it named, and the revocation runs on the controller, so
// closing the settings window meanwhile does not stop it.
class AccountSyncSettingsPage : public QWidget {
    Q_OBJECT
public:
    // As the settings window shows it: the chat controller synchronises, and its selected
    // conversation, read when a task is sent, is the one a phone opens.
    AccountSyncSettingsPage(AccountSyncController &account, ChatController &chat,
                            QWidget *parent = nullptr);
    AccountSyncSettingsPage(AccountSyncController &account, AccountSyncAction syncAction,
                            SelectedConversation selectedConversation, QWidget *parent = nullptr);
    ~AccountSyncSettingsPage() override;

    AccountServiceCard *serviceCard() const { return m_serviceCard; }
    OwnerAccountCard *ownerCard() const { return m_ownerCard; }
    PairingDevicesCard *pairingCard() const { return m_pairingCard; }
    PhoneTaskCard *phoneTaskCard() const { return m_phoneTaskCard; }
    // The revocation confirmation while it is up.
    QMessageBox *revocationConfirmation() const;
    QAbstractButton *confirmRevocationButton() const { return m_confirmButton; }

    static QString confirmButtonText(const QString &deviceName);

private:
    void refresh();
    void followRevocation();
    void revocationClosed();

    QPointer<AccountSyncController> m_account;
    AccountServiceCard *m_serviceCard;
    OwnerAccountCard *m_ownerCard;
    PairingDevicesCard *m_pairingCard;
    PhoneTaskCard *m_phoneTaskCard;

    QPointer<QMessageBox> m_confirmation;
    QAbstractButton *m_confirmButton = nullptr;
    DeviceSummary m_confirmedDevice; // the device the confirmation names now
};

} // namespace nimbra
