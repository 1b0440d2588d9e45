#include "account/ui/AccountAuthenticationState.h"

namespace nimbra {

void AccountAuthenticationState::setIsPresented(bool value)
{
    if (m_isPresented == value)
        return;
    m_isPresented = value;
    emit isPresentedChanged();
}

void AccountAuthenticationState::setMode(AccountAuthenticationMode value)
{
    if (m_mode == value)
        return;
    m_mode = value;
    emit modeChanged();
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
