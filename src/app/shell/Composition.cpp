/*
 * Builds the application's services and passes them out in bundles. The constructor wires the
 * long-lived ones together, and the chat, account and update factories then combine them with
 * objects made new for each call. Chat services mix shared pointers with plain pointers into the
 * composition, and the account factory they carry captures it too, so they must not be used after
 * it is gone. Folder paths travel as functions over a copy of the locator and are worked out when
 * called, not when the bundle is made.
 */
#include "app/shell/Composition.h"

#include "account/AccountServiceDepartures.h"
#include "account/AccountSyncController.h"
#include "assistant/ApplicationCatalog.h"
#include "assistant/Clipboard.h"
#include "assistant/ComputerPermissionStore.h"
#include "assistant/DeveloperAgentService.h"
#include "assistant/DoubaoAutomation.h"
#include "assistant/LocalIntegrationService.h"
#include "assistant/ScreenCapturer.h"
#include "assistant/WindowTextReader.h"
#include "assistant/WebSearchService.h"
#include "attachments/PhotoSessionStore.h"
#include "messages/ScreenReaderAnnouncer.h"
#include "platform/ClipboardText.h"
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
#include "updates/AppUpdateService.h"
#include "voice/PocketsphinxRecognizer.h"
#include "voice/SpeechPlayback.h"
#include "voice/SystemAudioInput.h"

#include <QGuiApplication>
#include <QScreen>

namespace nimbra {

// Members are initialised in the order the class declares them, not the order written here, so the
// installer can be built from the locator. The runner and the recognizer are assigned in the body,
// when the job pool, which is declared last, already exists.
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
      m_accountDepartures(std::make_shared<AccountServiceDepartures>()),
      m_applications(std::make_shared<XdgApplicationCatalog>())
{
    // The computer assistant reads other applications' windows and types into Doubao's through
    // the X11 desktop; window sizes are compared in points.
    const QScreen *screen = QGuiApplication::primaryScreen();
    // The scale is read once, at construction, and is 1.0 when there is no primary screen.
    const auto desktop = std::make_shared<X11Desktop>(screen ? screen->devicePixelRatio() : 1.0);
    // One reader and one desktop serve both the window reading and the Doubao automation below.
    const auto reader = std::make_shared<WindowTextReader>(
            ComputerPermissionStore(), desktop, std::make_shared<TesseractTextRecognizer>());
    m_assistant.applications = m_applications;
    // The lambda owns a share of the catalog, so a copy of these services keeps it alive.
    m_assistant.openWeChat = [applications = m_applications] {
        LocalIntegrationService::openWeChat(*applications);
    };
    m_assistant.windowReader = reader;
    m_assistant.doubao = std::make_shared<DoubaoAutomation>(
            ComputerPermissionStore(), std::make_shared<GuiClipboard>(), desktop, desktop,
            [reader] { return reader->captureVisibleDoubaoText(); });
    m_assistant.developer = std::make_shared<DeveloperAgentService>();

    m_recognizer = std::make_shared<PocketsphinxRecognizer>(m_jobs);
    // The runner borrows the search service and the cloud client without owning them. Both are
    // declared before it in the class, so it is destroyed first. A failed search reaches it as a
    // WebContextError holding readable text, and the project root is resolved anew at each call.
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

// Defined here because the header only forward-declares the types its unique_ptr members hold, and
// deleting them needs the complete types.
Composition::~Composition() = default;

PhotoSessionStore &Composition::photos()
{
    // chatServices() also comes through here, so the first window's services already create the
    // folder. The test takes no lock, so first use must stay on one thread.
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
    // Runs whatever the line above returned.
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
    // A client of its own, so a connection test does not go through the one the runner uses.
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
    services.copyText = &putTextOnClipboard;
    services.revealFile = &ChatServices::revealInFileManager;
    // Does nothing: a request for microphone access returns at once, without a prompt.
    services.requestMicrophoneAccess = [] {};
    services.announcer = std::make_shared<ScreenReaderAnnouncer>();
    services.requestComputerPermissions = [permissions = ComputerPermissionStore()] {
        permissions.requestAccessibilityIfNeeded();
        permissions.requestScreenCaptureIfNeeded();
    };
    // On the GUI thread, where the screen is.
    services.captureScreen = [capturer = ScreenCapturer(ComputerPermissionStore())] {
        return capturer.captureCurrentScreen().map_error(
                [](const ScreenCaptureFailure &failure) { return description(failure); });
    };
    // The bundle is copied, but its shared pointers still lead to the same services in every
    // window.
    services.assistant = m_assistant;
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
    // The function itself is stored, not its result, so a playback is made only when this is
    // called.
    services.speech.makePlayback = makeSystemSpeechPlayback;
    services.voiceCall.recognizer = m_recognizer;
    services.voiceCall.audioInput = std::make_shared<SystemAudioInput>();
    return services;
}

AppUpdateService *Composition::makeUpdateService(QObject *window)
{
    return new AppUpdateService(m_jobs, defaults(), systemInstallerOpener(), UpdateSettings{},
                                window);
}

// Each controller gets its own KeyringStore over the one shared secret backend, and its own copies
// of the locator and the installer. The departures record is passed as a shared pointer, so what
// one window's controller notes there is visible to the others.
AccountSyncController *Composition::makeAccountController(QObject *parent)
{
    AccountSyncOptions options;
    options.accountHubProjectRoot
            = [locator = m_locator] { return locator.resolvedAccountHubProjectRoot(); };
    options.installAccountHub
            = [installer = m_installer](const LocalRuntimeInstaller::ProgressHandler &progress) {
                  return installer.installAccountHub(progress);
              };
    options.openApplication = [applications = m_applications](const QString &name) {
        return LocalIntegrationService::openInstalledApplication(name, *applications);
    };
    options.departures = m_accountDepartures;
    return new AccountSyncController(
            KeyringStore(QString::fromLatin1(KeyringStore::defaultService), m_secrets), m_jobs,
            std::move(options), nullptr, parent);
}

} // namespace nimbra
