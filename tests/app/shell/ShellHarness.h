#pragma once

#include "account/AccountServiceDepartures.h"
#include "account/AccountSyncController.h"
#include "attachments/PhotoSessionStore.h"
#include "app/shell/RootWindow.h"
#include "platform/JobPool.h"
#include "platform/UserDefaults.h"
#include "runtime/CloudModelClient.h"
#include "runtime/ImageGenerationService.h"
#include "runtime/LocalRuntimeInstaller.h"
#include "runtime/ModelCapabilityChecker.h"
#include "runtime/ModelRunner.h"
#include "storage/WorkspaceSaveCoordinator.h"
#include "support/FakeSecretBackend.h"
#include "support/RecordingAnnouncer.h"
#include "support/StandInRuntime.h"
#include "support/TestSupport.h"

#include <QTcpServer>

#include <csignal>
#include <memory>

namespace nimbra::test {

// Windows over a scratch home: the stand-in runtime as the managed project, a save coordinator,
// jobs, answer and picture services, user defaults and an in-memory secret store of their own, and
// an account controller whose hub runs on a free port. Secrets outlive the windows, so a window
// made again finds the session the last one stored.
class ShellHarness {
public:
    static constexpr auto password = "correct horse";

    ShellHarness()
        : runtime(home),
          defaults(home.filePath(QStringLiteral("defaults.conf"))),
          store(std::make_shared<WorkspacePersistenceStore>(home.dataFolder())),
          checker(std::chrono::milliseconds(20000)),
          runner([](const QString &, const HttpCancellation &)
                         -> tl::expected<QString, WebContextError> { return QString(); },
                 cloud, [root = runtime.root()] { return std::optional(root); })
    {
        qputenv("NIMBRA_STANDIN_DELAY", "0");
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
    }

    ~ShellHarness()
    {
        // Jobs use the services below: let them end first.
        jobs.waitForAll(std::chrono::minutes(1));
        for (const QPointer<RootWindow> &window : windows)
            delete window.data(); // each account controller ends the hub it launched
        for (const qint64 pid : hubs) {
            EXPECT_TRUE(waitUntil([pid] { return ::kill(pid_t(pid), 0) != 0; }, 10000))
                    << "hub " << pid << " still runs";
        }
        saves.waitForPendingWrites();
        qunsetenv("NIMBRA_STANDIN_DELAY");
    }

    ChatServices services(JobPool &pool)
    {
        ChatServices services;
        services.jobs = &pool;
        services.store = store;
        services.saves = &saves;
        services.photos = &photos;
        services.runner = &runner;
        services.cloud = &cloud;
        services.connectionTest = std::make_shared<CloudModelClient>();
        services.images = &images;
        services.capabilities = &checker;
        services.installComputerAssistant =
                [installer = runtime.installer()](const auto &onProgress, const auto &onFraction) {
                    return installer.installComputerAssistant(onProgress, onFraction);
                };
        services.copyText = [this](const QString &text) { copied.append(text); };
        services.revealFile = [this](const QString &path) { revealed.append(path); };
        services.requestMicrophoneAccess = [] {};
        services.announcer = announcer;
        services.projectRoot = [root = runtime.root()] { return std::optional(root); };
        services.supportRoot = [this] { return home.dataFolder(); };
        services.secrets = secrets;
        services.defaults = &defaults;
        services.assistant.openWeChat = [this] { ++weChatAnalyses; };
        services.makeAccountController = [this](QObject *parent) {
            AccountSyncOptions options;
            options.hubURL = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
            options.hubListenHost = QStringLiteral("127.0.0.1");
            options.computerTaskPollIntervalMs = 40;
            options.computerName = [] { return std::optional(QStringLiteral("Test Computer")); };
            options.accountHubProjectRoot = [locator = runtime.locator()] {
                return locator.resolvedAccountHubProjectRoot();
            };
            options.departures = departures;
            auto *account = new AccountSyncController(
                    KeyringStore(QString::fromLatin1(KeyringStore::defaultService), secrets),
                    accountJobs, options);
            account->setParent(parent);
            return account;
        };
        if (customize)
            customize(services);
        return services;
    }

    // With the harness's jobs, or those of the shell that asks for the window.
    RootWindow *makeWindow(JobPool *pool = nullptr)
    {
        JobPool &used = pool ? *pool : jobs;
        auto *window = new RootWindow(services(used));
        windows.append(window);
        // The window's controller reads the stored cloud keys from the shared secret store in a
        // job as it starts; the tests write that store from here afterwards.
        EXPECT_TRUE(used.waitForAll(std::chrono::minutes(1)));
        return window;
    }

    // Starts the window's hub and registers the owner; true once signed in.
    bool signIn(RootWindow *window)
    {
        AccountSyncController *account = window->controller()->accountController();
        account->startAccountHub();
        waitUntil([&] { return !account->isHubStarting(); }, 15000);
        if (account->hubProcessID() != 0)
            hubs.append(account->hubProcessID());
        if (!account->isHubRunning())
            return false;
        account->setPasswordDraft(QLatin1StringView(password));
        std::optional<bool> signedIn;
        account->registerAccount([&](bool result) { signedIn = result; });
        waitUntil([&] { return signedIn.has_value(); }, 15000);
        return signedIn.value_or(false);
    }

    bool signOut(RootWindow *window)
    {
        AccountSyncController *account = window->controller()->accountController();
        bool ended = false;
        account->signOut([&] { ended = true; });
        return waitUntil([&] { return ended; }, 15000) && !account->isSignedIn();
    }

    ScratchHome home;
    StandInRuntime runtime;
    UserDefaults defaults;
    std::shared_ptr<FakeSecretBackend> secrets = std::make_shared<FakeSecretBackend>();
    std::shared_ptr<WorkspacePersistenceStore> store;
    WorkspaceSaveCoordinator saves;
    PhotoSessionStore photos{home.filePath(QStringLiteral("photos"))};
    ModelCapabilityChecker checker;
    CloudModelClient cloud;
    ModelRunner runner;
    ImageGenerationService images;
    std::shared_ptr<RecordingAnnouncer> announcer = std::make_shared<RecordingAnnouncer>();
    QStringList copied, revealed;
    JobPool jobs; // ends before the services above, which its jobs use
    quint16 port = 0;
    int weChatAnalyses = 0;
    std::function<void(ChatServices &)> customize; // adjusts the services of the next window
    // What the windows' account controllers share, as in the app.
    JobPool accountJobs;
    std::shared_ptr<AccountServiceDepartures> departures
            = std::make_shared<AccountServiceDepartures>();
    QList<QPointer<RootWindow>> windows;
    QList<qint64> hubs;
};

} // namespace nimbra::test
