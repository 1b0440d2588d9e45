#include "app/shell/Composition.h"

#include "account/AccountServiceDepartures.h"
#include "account/AccountSyncController.h"
#include "assistant/ComputerPermissionStore.h"
#include "assistant/LocalIntegrationService.h"
#include "assistant/WebSearchService.h"
#include "attachments/PhotoSessionStore.h"
#include "messages/ScreenReaderAnnouncer.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"
#include "runtime/CloudModelClient.h"
#include "runtime/ImageGenerationService.h"
#include "runtime/LocalRuntimeInstaller.h"
#include "runtime/ModelCapabilityChecker.h"
#include "runtime/ModelRunner.h"
#include "runtime/RuntimeLocator.h"
#include "storage/KeyringStore.h"
#include "storage/WorkspacePersistenceStore.h"
#include "storage/WorkspaceSaveCoordinator.h"
#include "voice/PocketsphinxRecognizer.h"
#include "voice/SpeechPlayback.h"
#include "voice/SystemAudioInput.h"

#include <QClipboard>
#include <QGuiApplication>

namespace nimbra {

Composition::Composition()
    : m_locator(RuntimeLocator::applicationLayout()),
      m_installer(m_locator, LocalRuntimeInstaller::defaultConfiguration()),
      m_secrets(libsecretBackend()),
      m_store(std::make_shared<WorkspacePersistenceStore>(paths::dataFolder())),
      m_saves(std::make_unique<WorkspaceSaveCoordinator>()),
      m_cloud(std::make_unique<CloudModelClient>()),
      m_webSearch(std::make_unique<WebSearchService>()),
      m_images(std::make_unique<ImageGenerationService>()),
      m_capabilities(std::make_unique<ModelCapabilityChecker>()),
      m_accountDepartures(std::make_shared<AccountServiceDepartures>())
{
    m_recognizer = std::make_shared<PocketsphinxRecognizer>(m_jobs);
    m_runner = std::make_unique<ModelRunner>(
            [search = m_webSearch.get()](const QString &question,
                                         const HttpCancellation &cancellation) {
                return search->modelContext(question, &cancellation)
                        .map_error([](const WebSearchFailure &failure) {
                            return WebContextError{errorDescription(failure)};
                        });
            },
            *m_cloud, [locator = m_locator] { return locator.resolvedProjectRoot(); });
}

Composition::~Composition() = default;

PhotoSessionStore &Composition::photos()
{
    if (!m_photos)
        m_photos = PhotoSessionStore::inPrivateTempFolder();
    return *m_photos;
}

UserDefaults &Composition::defaults()
{
    return UserDefaults::shared();
}

void Composition::prepareLaunch()
{
    (void)m_locator.prepareManagedProject();
    ModelRunner::removeStaleRunFolders();
}

ChatServices Composition::chatServices()
{
    ChatServices services;
    services.jobs = &m_jobs;
    services.store = m_store;
    services.saves = m_saves.get();
    services.photos = &photos();
    services.runner = m_runner.get();
    services.cloud = m_cloud.get();
    services.connectionTest = std::make_shared<CloudModelClient>();
    services.images = m_images.get();
    services.capabilities = m_capabilities.get();
    services.projectRoot = [locator = m_locator] { return locator.resolvedProjectRoot(); };
    services.supportRoot = [locator = m_locator] { return locator.supportRoot(); };
    services.installComputerAssistant
            = [installer = m_installer](const auto &onProgress, const auto &onFraction) {
                  return installer.installComputerAssistant(onProgress, onFraction);
              };
    services.secrets = m_secrets;
    services.defaults = &defaults();
    services.copyText = [](const QString &text) {
        if (auto *clipboard = QGuiApplication::clipboard()) {
            clipboard->clear();
            clipboard->setText(text);
        }
    };
    services.revealFile = &ChatServices::revealInFileManager;
    services.requestMicrophoneAccess = [] {};
    services.announcer = std::make_shared<ScreenReaderAnnouncer>();
    services.requestComputerPermissions = [permissions = ComputerPermissionStore()] {
        permissions.requestAccessibilityIfNeeded();
        permissions.requestScreenCaptureIfNeeded();
    };
    services.makeAccountController
            = [this](QObject *parent) { return makeAccountController(parent); };
    // The window's speech controller reads aloud and downloads its model itself (its project and
    // jobs are the chat's); each window listens through a microphone input of its own, so that a
    // call ending in one window never takes another's input away.
    services.speech.installVoiceSupport = [](const QString &root) -> std::optional<QString> {
        auto installed = LocalRuntimeInstaller::installVoiceSupport(root);
        if (!installed)
            return describe(installed.error());
        return std::nullopt;
    };
    services.speech.makePlayback = makeSystemSpeechPlayback;
    services.voiceCall.recognizer = m_recognizer;
    services.voiceCall.audioInput = std::make_shared<SystemAudioInput>();
    return services;
}

AccountSyncController *Composition::makeAccountController(QObject *parent)
{
    AccountSyncOptions options;
    options.accountHubProjectRoot
            = [locator = m_locator] { return locator.resolvedAccountHubProjectRoot(); };
    options.installAccountHub
            = [installer = m_installer](const LocalRuntimeInstaller::ProgressHandler &progress) {
                  return installer.installAccountHub(progress);
              };
    options.openApplication = [](const QString &name) {
        return LocalIntegrationService::openInstalledApplication(name);
    };
    options.departures = m_accountDepartures;
    return new AccountSyncController(
            KeyringStore(QString::fromLatin1(KeyringStore::defaultService), m_secrets), m_jobs,
            std::move(options), nullptr, parent);
}

} // namespace nimbra
