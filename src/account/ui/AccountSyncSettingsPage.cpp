/*
 * Stacks the four account cards over one account controller and runs the dialog that confirms a
 * device revocation. The controller's session and device signals lead to refresh, which only shows
 * or hides the last two cards. Its pending-revocation signal leads to followRevocation, which
 * opens, renames or drops the dialog, and the dialog's end leads to revocationClosed, which clears
 * the pending device and then, if confirmed, asks the controller to revoke. Those two methods
 * share the dialog pointer, its button and a copy of the device, and reset the pointers before
 * anything that could call back into the page.
 */
#include "account/ui/AccountSyncSettingsPage.h"

#include "account/AccountSyncController.h"
#include "account/ui/AccountServiceCard.h"
#include "account/ui/AccountSettingsParts.h"
#include "account/ui/OwnerAccountCard.h"
#include "account/ui/PairingDevicesCard.h"
#include "chat/ChatController.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace nimbra {

namespace {

AccountSyncAction chatSyncAction(ChatController &chat)
{
    // The guarded pointer lets the action outlive the chat controller. Once that is gone there is
    // nothing to synchronise, but done is still called so that a caller waiting for it can go on.
    return [chat = QPointer<ChatController>(&chat)](std::function<void()> done) {
        if (chat)
            chat->synchronizeAccount(std::move(done));
        else if (done)
            done();
    };
}

SelectedConversation chatSelection(ChatController &chat)
{
    // Looks the selection up on each call rather than when the page is built. A missing controller
    // and a null id both come out as nullopt, so callers have a single "nothing selected" case.
    return [chat = QPointer<ChatController>(&chat)]() -> std::optional<QUuid> {
        if (!chat)
            return std::nullopt;
        const QUuid id = chat->conversationList().selectedConversationID();
        return id.isNull() ? std::nullopt : std::optional(id);
    };
}

} // namespace

AccountSyncSettingsPage::AccountSyncSettingsPage(AccountSyncController &account,
                                                 ChatController &chat, QWidget *parent)
    : AccountSyncSettingsPage(account, chatSyncAction(chat), chatSelection(chat), parent)
{ }

// Two cards need the sync action, so each is given it by copy; the selection function has one user
// and is moved.
AccountSyncSettingsPage::AccountSyncSettingsPage(AccountSyncController &account,
                                                 AccountSyncAction syncAction,
                                                 SelectedConversation selectedConversation,
                                                 QWidget *parent)
    : QWidget(parent),
      m_account(&account),
      m_serviceCard(new AccountServiceCard(account, this)),
      m_ownerCard(new OwnerAccountCard(account, syncAction, this)),
      m_pairingCard(new PairingDevicesCard(account, this)),
      m_phoneTaskCard(new PhoneTaskCard(account, syncAction, std::move(selectedConversation), this))
{
    setObjectName(QStringLiteral("accountSyncSettingsPage"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    for (QWidget *card :
         {static_cast<QWidget *>(m_serviceCard), static_cast<QWidget *>(m_ownerCard),
          static_cast<QWidget *>(m_pairingCard), static_cast<QWidget *>(m_phoneTaskCard)})
        column->addWidget(card);
    column->addStretch(1);

    connect(&account, &AccountSyncController::sessionChanged, this,
            &AccountSyncSettingsPage::refresh);
    connect(&account, &AccountSyncController::devicesChanged, this,
            &AccountSyncSettingsPage::refresh);
    connect(&account, &AccountSyncController::pendingDeviceRevocationChanged, this,
            &AccountSyncSettingsPage::followRevocation);
    // The signals tell only of later changes, so the present state is read once here. A revocation
    // already pending when the page is built opens its confirmation at once.
    refresh();
    followRevocation();
}

AccountSyncSettingsPage::~AccountSyncSettingsPage()
{
    // The confirmation goes with the page, without reporting a dismissal.
    if (m_confirmation)
        disconnect(m_confirmation, nullptr, this, nullptr);
}

QMessageBox *AccountSyncSettingsPage::revocationConfirmation() const
{
    return m_confirmation;
}

QString AccountSyncSettingsPage::confirmButtonText(const QString &deviceName)
{
    return QStringLiteral("撤销“") + literalText(deviceName) + QStringLiteral("”");
}

void AccountSyncSettingsPage::refresh()
{
    if (!m_account)
        return;
    const bool signedIn = m_account->isSignedIn();
    m_pairingCard->setVisible(signedIn);
    // Nested in the signed-in group: never shown signed out, whatever the list holds.
    m_phoneTaskCard->setVisible(signedIn && !m_account->iPhones().isEmpty());
}

void AccountSyncSettingsPage::followRevocation()
{
    if (!m_account)
        return;
    const std::optional<DeviceSummary> &pending = m_account->pendingDeviceRevocation();
    if (!pending) {
        // Cleared elsewhere: the confirmation goes without acting.
        if (m_confirmation) {
            // The members are cleared and the connection cut before the box is hidden, so hiding
            // it cannot reach revocationClosed and be taken for an answer.
            QMessageBox *box = m_confirmation;
            m_confirmation = nullptr;
            m_confirmButton = nullptr;
            disconnect(box, nullptr, this, nullptr);
            box->hide();
            box->deleteLater();
        }
        return;
    }

    // A copy, because revocationClosed clears the controller's value before it needs the device.
    // If the pending device changes from A to B while the box is up, the same box stays and only
    // this copy and the button text change.
    m_confirmedDevice = *pending;
    if (!m_confirmation) {
        auto *box = new QMessageBox(this);
        box->setObjectName(QStringLiteral("revocationConfirmation"));
        box->setWindowModality(Qt::WindowModal);
        box->setTextFormat(Qt::PlainText);
        box->setIcon(QMessageBox::Warning);
        box->setWindowTitle(QStringLiteral("撤销这台设备？"));
        box->setText(QStringLiteral("撤销这台设备？"));
        box->setInformativeText(
                QStringLiteral("撤销后，该设备的登录会话将立即失效，需重新配对才能同步。"));
        // Chinese text breaks anywhere: without a width the message wraps every few characters.
        if (auto *message = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
            message->setMinimumWidth(300);
        m_confirmButton = box->addButton(QString(), QMessageBox::DestructiveRole);
        m_confirmButton->setObjectName(QStringLiteral("confirmRevocationButton"));
        accountSettings::followColorRole(m_confirmButton, ColorRole::red);
        QPushButton *cancel = box->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
        cancel->setObjectName(QStringLiteral("cancelRevocationButton"));
        // Escape and the default button both lead to cancel, so revoking takes a deliberate choice
        // of the other button.
        box->setEscapeButton(cancel);
        box->setDefaultButton(cancel);
        // The finished signal covers both buttons, Escape and the window's close button, so every
        // answer takes the same path.
        connect(box, &QDialog::finished, this, &AccountSyncSettingsPage::revocationClosed);
        m_confirmation = box;
        // Unlike exec(), open() returns at once, so the answer arrives through the signal and not
        // here.
        box->open();
    }
    // The device named at the last redraw is the one the button revokes.
    m_confirmButton->setText(confirmButtonText(m_confirmedDevice.name));
}

void AccountSyncSettingsPage::revocationClosed()
{
    QMessageBox *box = m_confirmation;
    if (!box)
        return;
    // The first test matters when no button was clicked: a null clickedButton() must not count as
    // equal to a null m_confirmButton.
    const bool confirmed = box->clickedButton() && box->clickedButton() == m_confirmButton;
    const DeviceSummary device = m_confirmedDevice;
    // Reset before the controller is called: if clearing the pending device brings
    // followRevocation back in during that call, it finds no box and does nothing. The box is the
    // sender of the signal being handled, hence deleteLater rather than delete.
    m_confirmation = nullptr;
    m_confirmButton = nullptr;
    disconnect(box, nullptr, this, nullptr);
    box->deleteLater();
    if (!m_account)
        return;
    // Cleared before the request starts, so the confirmation never comes back while it runs.
    m_account->setPendingDeviceRevocation(std::nullopt);
    if (confirmed)
        m_account->revokeDevice(device);
}

} // namespace nimbra
