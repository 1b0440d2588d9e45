#pragma once

#include "account/ui/AccountAuthenticationMode.h"

#include <QDialog>
#include <QPointer>

#include <functional>

class QLabel;
class QLineEdit;

namespace nimbra {

class AccountAuthenticationState;
class AccountErrorLabel;
class ActivityIndicator;
class GlassButton;
class AccountSyncController;
class PlainButton;
class SymbolGlyph;

// An asynchronous action without arguments or result: it calls `done` on the main thread once
// it has ended, whatever the outcome. The sign-in sheet runs it after a successful sign-in.
using AccountSyncAction = std::function<void(std::function<void()> done)>;

// The owner's password sign-in and registration sheet: a window-modal dialog 460 wide and at
// least 470 (sign in) or 520 (registration) high, taller when its content needs it, open while the
// state's isPresented is true. The password field is bound to the controller's passwordDraft, the
// confirmation to the state. A submit (the button, or Return in either field, also while the button
// is disabled) checks the password locally, then signs in or registers through the controller; only
// after a success does it run the sync action, and only when that has ended does it close the
// sheet. The attempt holds its own references: closing the sheet, or the card going away, does not
// stop it.
//
// Escape and the window's close button dismiss it like "关闭": isPresented becomes false and
// nothing else changes. No button is a default button, so Return never presses one.
class AccountAuthenticationSheet : public QDialog {
    Q_OBJECT
public:
    AccountAuthenticationSheet(AccountSyncController *account, AccountAuthenticationState *state,
                               AccountSyncAction syncAction, QWidget *parent = nullptr);
    ~AccountAuthenticationSheet() override;

    static constexpr int sheetWidth = 460;

    // Dismissal by the system (Escape, the window's close button).
    void reject() override;

protected:
    bool event(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void submit();
    void switchMode();
    void followPresentation();
    void refreshMode();
    void refreshSize();
    void refreshPassword();
    void refreshConfirmation();
    void refreshError();
    void refreshSubmit();
    void refreshColors();

    QPointer<AccountSyncController> m_account;
    QPointer<AccountAuthenticationState> m_state;
    AccountSyncAction m_syncAction;

    SymbolGlyph *m_symbol;
    QLabel *m_title;
    QLabel *m_subtitle;
    QLineEdit *m_password;
    QLineEdit *m_confirmation;
    AccountErrorLabel *m_error;
    GlassButton *m_submit;
    ActivityIndicator *m_spinner;
    PlainButton *m_switch;
    QLabel *m_notice;
};

} // namespace nimbra
