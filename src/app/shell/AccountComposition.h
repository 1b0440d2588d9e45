#pragma once

#include <QObject>

#include <functional>
#include <memory>

namespace nimbra {

class AccountServiceDepartures;
class AccountSyncController;
class JobPool;

// Makes a window's account controller with the real collaborators: this user's secure store, the
// runtime's account service project and its installer, the desktop's applications, and what
// outlives every window: the application's job pool and its one record of departing services.
std::function<AccountSyncController *(QObject *parent)> accountControllerFactory(
        JobPool &jobs, std::shared_ptr<AccountServiceDepartures> departures);

} // namespace nimbra
