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
    if (m_confirmation == value)
        return;
    m_confirmation = value;
    emit confirmationChanged();
}

void AccountAuthenticationState::setLocalError(const std::optional<QString> &value)
{
    if (m_localError == value)
        return;
    m_localError = value;
    emit localErrorChanged();
}

} // namespace nimbra
