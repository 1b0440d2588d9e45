#pragma once

#include "account/ui/AccountAuthenticationSheet.h"

#include <QPointer>
#include <QWidget>

class QLabel;

namespace nimbra {

class AccountAuthenticationState;
class AccountErrorLabel;
class ActivityIndicator;
class GlassButton;
class AccountSyncController;
class SymbolGlyph;

// The cross-device quick-start card: one step at a time towards chatting across devices. While
// the account service is not running it offers to install or start it; while nobody is signed
// in, the owner sign-in (which presents AccountAuthenticationSheet); once signed in, phone
// pairing with the code and this computer's address. Below the step, the controller's error.
//
// Everything shown is read from the account controller; the card keeps only the sign-in sheet's
// state (authentication()), for as long as it exists. Each time it comes on screen it asks the
// controller to refresh the service's status. It sets no size of its own: the caller sizes it.
class AccountQuickStartView : public QWidget {
    Q_OBJECT
public:
    enum class Step { hubPreparation, ownerLogin, phonePairing };

    AccountQuickStartView(AccountSyncController *account, AccountSyncAction syncAction,
                          QWidget *parent = nullptr);
    ~AccountQuickStartView() override;

    // The step shown now.
    Step step() const { return m_step; }
    AccountAuthenticationState *authentication() const { return m_authentication; }
    // The sign-in sheet while it is presented.
    AccountAuthenticationSheet *sheet() const { return m_sheet; }

protected:
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void buildHeader();
    void buildHubStep();
    void buildSignInStep();
    void buildPairingStep();
    void pressHubButton();
    void followPresentation();
    void refresh();
    void refreshColors();

    QPointer<AccountSyncController> m_account;
    AccountSyncAction m_syncAction;
    AccountAuthenticationState *m_authentication;
    QPointer<AccountAuthenticationSheet> m_sheet;
    Step m_step = Step::hubPreparation;

    SymbolGlyph *m_headerSymbol = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_subtitle = nullptr;

    QWidget *m_hubStep = nullptr;
    QWidget *m_hubProgress = nullptr;
    QLabel *m_hubProgressLabel = nullptr;
    QWidget *m_hubActions = nullptr;
    GlassButton *m_hubButton = nullptr;
    QLabel *m_hubNote = nullptr;

    QWidget *m_signInStep = nullptr;
    GlassButton *m_signInButton = nullptr;
    QLabel *m_signInNote = nullptr;

    QWidget *m_pairingStep = nullptr;
    GlassButton *m_pairingButton = nullptr;
    ActivityIndicator *m_pairingSpinner = nullptr;
    QWidget *m_codeRow = nullptr;
    QLabel *m_code = nullptr;
    QLabel *m_codeHint = nullptr;
    QLabel *m_codeNote = nullptr;
    QLabel *m_addressLabel = nullptr;
    QLabel *m_address = nullptr;

    AccountErrorLabel *m_error = nullptr;
};

} // namespace nimbra
