/*
 * Stores the status text, error message and working flag that other parts set, passing each
 * through the same helper together with the change signal that belongs to it.
 */
#include "account/AccountStatus.h"

#include "platform/Notify.h"

namespace nimbra {

void AccountStatus::setSyncStatus(const QString &value)
{
    assignAndNotify(this, m_syncStatus, value, &AccountStatus::syncStatusChanged);
}

void AccountStatus::setErrorMessage(const std::optional<QString> &value)
{
    assignAndNotify(this, m_errorMessage, value, &AccountStatus::errorMessageChanged);
}

void AccountStatus::setIsWorking(bool value)
{
    assignAndNotify(this, m_isWorking, value, &AccountStatus::isWorkingChanged);
}

} // namespace nimbra
