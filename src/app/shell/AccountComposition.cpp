/*
 * Binds the account controller's options to the runtime, installer and desktop functions, and puts
 * off building a controller until the returned function is called with a parent.
 */
#include "app/shell/AccountComposition.h"

#include "account/AccountServiceDepartures.h"
#include "account/AccountSyncController.h"
#include "assistant/LocalIntegrationService.h"
#include "runtime/LocalRuntimeInstaller.h"
#include "runtime/RuntimeLocator.h"

namespace nimbra {

std::function<AccountSyncController *(QObject *parent)> accountControllerFactory(
        JobPool &jobs, std::shared_ptr<AccountServiceDepartures> departures)
{
    // The pool is captured by reference and must outlive this function and the controllers it
    // makes; the departures record is shared, so each controller gets the same one.
    return [&jobs, departures](QObject *parent) {
        AccountSyncOptions options;
        options.accountHubProjectRoot = &RuntimeLocator::resolvedAccountHubProjectRoot;
        options.installAccountHub = [](const LocalRuntimeInstaller::ProgressHandler &progress) {
            return LocalRuntimeInstaller::installAccountHub(progress);
        };
        options.openApplication = [](const QString &name) {
            return LocalIntegrationService::openInstalledApplication(name);
        };
        options.departures = departures;
        return new AccountSyncController(KeyringStore(), jobs, std::move(options), nullptr, parent);
    };
}

} // namespace nimbra
