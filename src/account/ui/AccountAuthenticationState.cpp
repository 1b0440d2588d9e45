/*
 * Holds the sheet's form values behind setters that go through assignAndNotify(), each pairing a
 * field with its own signal. AccountAuthenticationSheet refreshes and closes on these signals, so
 * a value written without one would leave it showing the old state.
 */
#include "account/ui/AccountAuthenticationState.h"

#include "platform/Notify.h"

namespace nimbra {

void AccountAuthenticationState::setIsPresented(bool value)
{
    assignAndNotify(this, m_isPresented, value, &AccountAuthenticationState::isPresentedChanged);
}

void AccountAuthenticationState::setMode(AccountAuthenticationMode value)
{
    assignAndNotify(this, m_mode, value, &AccountAuthenticationState::modeChanged);
}

void AccountAuthenticationState::setConfirmation(const QString &value)
{
    assignAndNotify(this, m_confirmation, value, &AccountAuthenticationState::confirmationChanged);
}

void AccountAuthenticationState::setLocalError(const std::optional<QString> &value)
{
    assignAndNotify(this, m_localError, value, &AccountAuthenticationState::localErrorChanged);
}

} // namespace nimbra
