#pragma once

#include "account/AccountSyncController.h"
#include "attachments/PhotoSessionStore.h"
#include "chat/ChatController.h"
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

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

#include <functional>
#include <memory>
#include <utility>

namespace nimbra::test {

// Answers the chat's file dialogs later, as a window's dialogs do: a request is recorded and
// waits until the test calls answer(), which replies with what the test set up by then.
class FakePanels : public FilePanels {
public:
    QStringList filesToOpen; // empty: cancelled
    std::optional<QString> folderToOpen;
    std::optional<QString> saveLocation; // absent: cancelled
    QList<Request> requests;

    void openFiles(const Request &request, FilesChosen done) override
    {
        requests.append(request);
        m_waiting.append([this, done] { done(filesToOpen); });
    }
    void openFolder(const Request &request, PathChosen done) override
    {
        requests.append(request);
        m_waiting.append([this, done] { done(folderToOpen); });
    }
    void saveFile(const Request &request, PathChosen done) override
    {
        requests.append(request);
        m_waiting.append([this, done] { done(saveLocation); });
    }
    // The dialogs asked for and not answered yet.
    qsizetype waiting() const { return m_waiting.size(); }
    // Answers every dialog waiting, oldest first.
    void answer()
    {
        const auto waiting = std::exchange(m_waiting, {});
        for (const auto &reply : waiting)
            reply();
    }

private:
    QList<std::function<void()>> m_waiting;
};

// A chat controller over a scratch home and data folder, with the real stand-in runtime, a real
// save coordinator of its own, an in-memory secret store and user defaults in a scratch file.
class ChatHarness {
public:
    // With `handMadeEnvironment` false the managed project gets no environment: the app's own
    // installer makes it, as on a fresh machine.
    explicit ChatHarness(bool handMadeEnvironment = true)
        : runtime(home, handMadeEnvironment),
          defaults(home.filePath(QStringLiteral("defaults.conf"))),
          store(std::make_shared<WorkspacePersistenceStore>(home.dataFolder())),
          checker(std::chrono::milliseconds(20000))
    {
        qputenv("NIMBRA_STANDIN_DELAY", "0");
    }
    ~ChatHarness()
    {
        // Jobs use the services below: let them end first.
        jobs.waitForAll(std::chrono::minutes(1));
        controller.reset();
        saves.waitForPendingWrites();
        qunsetenv("NIMBRA_STANDIN_DELAY");
    }

    std::optional<QString> projectRoot() const
    {
        if (!hasProject)
            return std::nullopt;
        return runtime.root();
    }

    ChatServices services()
    {
        if (!cloud) {
            cloud = std::make_unique<CloudModelClient>(cloudOptions);
            runner = std::make_unique<ModelRunner>(
                    [this](const QString &question,
                           const HttpCancellation &) -> tl::expected<QString, WebContextError> {
                        webQuestions.append(question);
                        return QStringLiteral("【网页】搜索结果");
                    },
                    *cloud, [this] { return projectRoot(); });
        }
        ChatServices services;
        services.jobs = &jobs;
        services.store = store;
        services.saves = &saves;
        services.photos = &photos;
        services.runner = runner.get();
        services.cloud = cloud.get();
        services.connectionTest = std::make_shared<CloudModelClient>(cloudOptions);
        services.images = &images;
        services.capabilities = &checker;
        services.projectRoot = [this] { return projectRoot(); };
        services.supportRoot = [this] { return home.dataFolder(); };
        services.secrets = secretBackend ? secretBackend : std::shared_ptr<SecretBackend>(secrets);
        services.defaults = &defaults;
        services.panels = panels;
        services.copyText = [this](const QString &text) { copied.append(text); };
        services.revealFile = [this](const QString &path) { revealed.append(path); };
        services.requestMicrophoneAccess = [] {};
        services.installComputerAssistant =
                [installer = runtime.installer()](const auto &onProgress, const auto &onFraction) {
                    return installer.installComputerAssistant(onProgress, onFraction);
                };
        services.announcer = announcer;
        services.makeAccountController = [this](QObject *parent) {
            AccountSyncOptions options = accountOptions;
            if (!options.accountHubProjectRoot)
                options.accountHubProjectRoot = [locator = runtime.locator()] {
                    return locator.resolvedAccountHubProjectRoot();
                };
            if (!options.installAccountHub)
                options.installAccountHub
                        = [installer = runtime.installer()](
                                  const LocalRuntimeInstaller::ProgressHandler &progress) {
                              return installer.installAccountHub(progress);
                          };
            auto *account = new AccountSyncController(
                    KeyringStore(QString::fromLatin1(KeyringStore::defaultService),
                                 services_secrets()),
                    accountJobs, options);
            account->setParent(parent);
            return account;
        };
        return services;
    }

    ChatController &make()
    {
        ChatServices made = services();
        if (customize)
            customize(made);
        controller = std::make_unique<ChatController>(made);
        // The controller reads the stored cloud keys in a job as it starts; what depends on them
        // is known once that job has answered (the capability probe queued at start still waits
        // for the event loop).
        EXPECT_TRUE(jobs.waitForAll(std::chrono::minutes(1)));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::FutureCallOut);
        return *controller;
    }

    // Lets the jobs end (documents read off the GUI thread, say) and their results reach the
    // controller.
    void finishReading()
    {
        ASSERT_TRUE(jobs.waitForAll(std::chrono::minutes(1)));
        QCoreApplication::processEvents();
    }

    // Lays the image model's weight files out at their full sizes, as sparse files, so that the
    // model counts as downloaded without any real weights.
    void placeImageModel()
    {
        const QString model = ImageGenerationService::localModelDirectory();
        const std::pair<const char *, qint64> weights[] = {
                {"unet/diffusion_pytorch_model.bin", 640000000},
                {"vae/diffusion_pytorch_model.bin", 165000000},
                {"text_encoder/pytorch_model.bin", 240000000},
        };
        for (const auto &[path, size] : weights) {
            const QString file = model + u'/' + QLatin1StringView(path);
            QDir().mkpath(QFileInfo(file).absolutePath());
            QFile weightsFile(file);
            if (!weightsFile.open(QIODevice::WriteOnly) || !weightsFile.resize(size))
                ADD_FAILURE() << "cannot lay out " << path;
        }
    }

    // Waits until the controller is idle (no answer, no capability probe running).
    bool waitForAnswer(int timeoutMs = 20000)
    {
        return waitUntil([this] { return !controller->generation().isGenerating(); }, timeoutMs);
    }

    // The workspace as saved on disk, after the pending writes.
    WorkspaceState saved()
    {
        saves.waitForPendingWrites();
        auto loaded = WorkspacePersistenceStore(home.dataFolder()).load();
        return loaded && *loaded ? **loaded : WorkspaceState{};
    }

    ScratchHome home;
    StandInRuntime runtime;
    bool hasProject = true;
    UserDefaults defaults;
    std::shared_ptr<FakeSecretBackend> secrets = std::make_shared<FakeSecretBackend>();
    // What the controller tells the screen reader.
    std::shared_ptr<RecordingAnnouncer> announcer = std::make_shared<RecordingAnnouncer>();
    std::shared_ptr<SecretBackend> secretBackend; // set: used instead of the in-memory one
    std::shared_ptr<FakePanels> panels = std::make_shared<FakePanels>();
    std::shared_ptr<WorkspacePersistenceStore> store;
    WorkspaceSaveCoordinator saves;
    PhotoSessionStore photos{home.filePath(QStringLiteral("tmp"))};
    std::shared_ptr<SecretBackend> services_secrets()
    {
        return secretBackend ? secretBackend : std::shared_ptr<SecretBackend>(secrets);
    }
    AccountSyncOptions accountOptions; // set before make(); the hub of a test runs on its own port
    JobPool accountJobs; // the account service's install
    CloudModelClient::Options cloudOptions; // set before make() to answer from a test server
    std::unique_ptr<CloudModelClient> cloud;
    std::unique_ptr<ModelRunner> runner;
    ImageGenerationService images;
    ModelCapabilityChecker checker;
    QStringList webQuestions, copied, revealed;
    JobPool jobs; // ends before the services above, which its jobs use
    std::function<void(ChatServices &)> customize; // adjusts the services make() passes
    std::unique_ptr<ChatController> controller;
};

} // namespace nimbra::test
