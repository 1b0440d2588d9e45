#pragma once

#include "account/AccountRecords.h"
#include "account/ui/AccountAuthenticationSheet.h"
#include "settings/ui/SettingsCard.h"

#include <QPointer>
#include <QUuid>

#include <functional>
#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QStackedWidget;

namespace nimbra {

class AccountSyncController;
class ActivityIndicator;
class GlassButton;
class SymbolTextLabel;

// The conversation selected in the window when a send starts; none when nothing is selected.
using SelectedConversation = std::function<std::optional<QUuid>()>;

// The account page's fourth card, "发送到 iPhone Agent" (signed in, with an iPhone that runs
// tasks): the target phone, the action and its input, and "发送到手机", then the last task sent.
// The form's values live in the controller and are written only by the user's picks and typing.
// The controller checks the input; refusals appear on the owner account card.
//
// A send runs on the controller, not on the card: for "打开对话" it first runs the sync action
// and sends only when that left no account error; a card closed meanwhile changes nothing.
class PhoneTaskCard : public SettingsCard {
    Q_OBJECT
public:
    PhoneTaskCard(AccountSyncController &account, AccountSyncAction syncAction,
                  SelectedConversation selectedConversation, QWidget *parent = nullptr);

    // "任务 " + the first 8 hex digits of the task's id + " · " + its action + " · " + the fixed
    // promise that the phone asks first.
    static QString taskLine(const DeviceTask &task);
    // The placeholder of the text field an action uses; empty for an action without one.
    static QString placeholder(RemotePhoneAction action);

private:
    void refresh();
    void refreshSymbols();
    void send();

    QPointer<AccountSyncController> m_account;
    AccountSyncAction m_syncAction;
    SelectedConversation m_selectedConversation;
    QComboBox *m_target;
    QComboBox *m_action;
    QStackedWidget *m_input;
    QWidget *m_conversationNote;
    QWidget *m_modeRow;
    QComboBox *m_mode;
    QLineEdit *m_value;
    GlassButton *m_send;
    ActivityIndicator *m_spinner;
    SymbolTextLabel *m_status;
    QLabel *m_taskLine;
};

} // namespace nimbra
