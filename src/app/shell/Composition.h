#pragma once

#include "chat/ChatController.h"
#include "platform/JobPool.h"
#include "runtime/LocalRuntimeInstaller.h"
#include "runtime/RuntimeLocator.h"

#include <QObject>

#include <memory>

namespace nimbra {

class AccountServiceDepartures;
class AppUpdateService;
class AccountSyncController;
class ApplicationCatalog;
class CloudModelClient;
class ImageGenerationService;
class ModelCapabilityChecker;
class ModelRunner;
class PhotoSessionStore;
class SecretBackend;
class SpeechRecognizer;
class UserDefaults;
class WebSearchService;
class WorkspacePersistenceStore;
class WorkspaceSaveCoordinator;

// The application's real services, made once per process and handed to what uses them: every
// window's controllers receive their collaborators from here, and nothing below the application
// makes a service of its own. It outlives every window. Made once QApplication exists: the
// runtime's layout depends on where the executable lies.
class Composition {
public:
    Composition();
    ~Composition();
    Composition(const Composition &) = delete;
    Composition &operator=(const Composition &) = delete;

    // What a window's chat controller is made with.
    ChatServices chatServices();
    // A window's account controller: this user's secure store, the runtime's account service
    // project and its installer, the desktop's applications, and the one record of departing
    // services that every window shares.
    AccountSyncController *makeAccountController(QObject *parent);
    // A window's update service: the release feed, this user's defaults (what was put off) and the
    // desktop's package installer.
    AppUpdateService *makeUpdateService(QObject *window);

    // The start of a run, each error discarded (the user meets them later, as a capability that is
    // not ready): the managed runtime project is put in place, and the run folders that an earlier
    // process left behind are removed.
    void prepareLaunch();

    JobPool &jobs() { return m_jobs; }
    const RuntimeLocator &locator() const { return m_locator; }
    WorkspaceSaveCoordinator &saves() { return *m_saves; }
    // This run's photo folder, made on first use (making it clears what ended runs left).
    PhotoSessionStore &photos();
    ModelRunner &runner() { return *m_runner; }
    ImageGenerationService &images() { return *m_images; }
    UserDefaults &defaults();

private:
    RuntimeLocator m_locator;
    LocalRuntimeInstaller m_installer;
    std::shared_ptr<SecretBackend> m_secrets;
    std::shared_ptr<WorkspacePersistenceStore> m_store;
    std::unique_ptr<WorkspaceSaveCoordinator> m_saves;
    std::unique_ptr<PhotoSessionStore> m_photos;
    std::unique_ptr<CloudModelClient> m_cloud;
    std::unique_ptr<WebSearchService> m_webSearch;
    std::unique_ptr<ModelRunner> m_runner;
    std::unique_ptr<ImageGenerationService> m_images;
    std::unique_ptr<ModelCapabilityChecker> m_capabilities;
    std::shared_ptr<AccountServiceDepartures> m_accountDepartures;
    // The computer assistant's services, shared by every window.
    std::shared_ptr<const ApplicationCatalog> m_applications;
    ComputerAssistantServices m_assistant;
    std::shared_ptr<SpeechRecognizer> m_recognizer; // every window's voice call listens with it
    JobPool m_jobs; // last: the jobs end before the services they use
};

} // namespace nimbra
