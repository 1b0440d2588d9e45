#pragma once

#include "chat/ChatTypes.h"
#include "chat/CloudSettings.h"
#include "chat/Composer.h"
#include "chat/ComputerAssistant.h"
#include "chat/ConversationBackups.h"
#include "chat/ConversationListModel.h"
#include "chat/FilePanels.h"
#include "chat/Generation.h"
#include "chat/LocalCapabilities.h"
#include "chat/VoiceChat.h"
#include "chat/WorkspaceSettings.h"
#include "platform/SecretStore.h"
#include "runtime/RuntimeLocator.h"
#include "storage/WorkspacePersistenceStore.h"
#include "voice/LocalSpeechController.h"
#include "voice/VoiceCallServices.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace nimbra {

class AccessibilityAnnouncer;
class CloudModelClient;
class AccountSyncController;
class ImageGenerationService;
class JobPool;
class ModelCapabilityChecker;
class ModelRunner;
class PhotoSessionStore;
class UserDefaults;
class WorkspaceSaveCoordinator;

// What the controller uses of the rest of the program: the composition root gives the real
// services, tests give their own.
struct ChatServices {
    // The application's jobs: every blocking step (answers, probes, installs, readings) runs
    // there. Required; it outlives the controller.
    JobPool *jobs = nullptr;
    std::shared_ptr<WorkspacePersistenceStore> store;
    WorkspaceSaveCoordinator *saves = nullptr;
    PhotoSessionStore *photos = nullptr; // where imported pictures are copied
    ModelRunner *runner = nullptr;
    CloudModelClient *cloud = nullptr;
    // A client of its own, so a test never holds the answer's; the test's job shares it, so a
    // window closed meanwhile never frees what the job still uses.
    std::shared_ptr<CloudModelClient> connectionTest;
    ImageGenerationService *images = nullptr;
    ModelCapabilityChecker *capabilities = nullptr;
    std::function<std::optional<QString>()> projectRoot;
    std::function<QString()> supportRoot;
    std::function<tl::expected<QString, InstallFailure>(
            const std::function<void(const QString &)> &,
            const std::function<void(std::optional<double>)> &)>
            installComputerAssistant;
    std::shared_ptr<SecretBackend> secrets; // holds the cloud API keys
    UserDefaults *defaults = nullptr;
    std::shared_ptr<FilePanels> panels; // none: every dialog counts as cancelled
    std::function<void(const QString &)> copyText; // the real one: putTextOnClipboard
    // Shows the file in the file manager; returns at once.
    std::function<void(const QString &path)> revealFile;
    std::function<void()> requestMicrophoneAccess;
    std::shared_ptr<AccessibilityAnnouncer> announcer; // tells the screen reader an answer ended
    // Computer-assistant services, given by that part of the program when it is present.
    std::function<void()> requestComputerPermissions;
    // Makes the window's account controller; the composition root gives the real one.
    std::function<AccountSyncController *(QObject *parent)> makeAccountController;
    std::function<tl::expected<QString, QString>()> captureScreen; // the capture's path, or why not
    ComputerAssistantServices assistant;
    // Downloads the speech model for the first-run install and the capabilities; none: the
    // window's speech controller does.
    std::function<void(const QString &projectRoot)> downloadVoiceModel;
    // What the window's speech controller reads aloud with (the project and the jobs default to
    // the chat's own), and what its voice call listens with.
    LocalSpeechServices speech;
    VoiceCallServices voiceCall;

    // The real `revealFile`: asks the desktop's file manager over the session bus to show the
    // file, else opens its folder. Returns before the file manager answers.
    static void revealInFileManager(const QString &path);
};

// The hub of the window: a thin façade over the parts views observe (the conversations, the
// composer, the answers, the cloud settings, the local capabilities and installs, the backups, the
// workspace's own settings). It keeps what ties them together: saving the workspace after every
// change of what is saved, and synchronising the conversations with the account service. Lives on
// the main thread.
class ChatController : public QObject {
    Q_OBJECT
public:
    explicit ChatController(ChatServices services = {}, QObject *parent = nullptr);
    ~ChatController() override;

    ConversationListModel &conversationList() const { return *m_conversations; }
    Composer &composer() const { return *m_composer; }
    Generation &generation() const { return *m_generation; }
    CloudSettings &cloudSettings() const { return *m_cloud; }
    LocalCapabilities &capabilities() const { return *m_capabilities; }
    ConversationBackups &backups() const { return *m_backups; }
    WorkspaceSettings &workspaceSettings() const { return *m_settings; }
    ComputerAssistant &computerAssistant() const { return *m_assistant; }
    VoiceChat &voice() const { return *m_voice; }

    // The default mode is a preference, and the composer takes it at once.
    void setDefaultMode(AnswerMode mode);

    // The account service.
    AccountSyncController *accountController() const { return m_account; }
    void startAccountServices();
    // `done` runs on the main thread once the outcome has been applied, success or not.
    void synchronizeAccount(std::function<void()> done = {});

private:
    // Saving: after every change of what the workspace keeps.
    void persist();
    WorkspaceState workspaceState() const;
    void showError(const std::optional<QString> &message);

    void connectAccount();
    void scheduleAccountSync();
    void runScheduledSync();
    void waitForHubThenSync(int checksLeft);
    void sendDeletions(QList<QUuid> ids);
    void applyAccountSync(const QList<ConversationThread> &merged,
                          const QList<ConversationThread> &snapshot);

    std::shared_ptr<const ChatServices> m_services;
    AccountSyncController *m_account = nullptr;
    QTimer *m_syncTimer = nullptr;
    bool m_restoring = true;
    bool m_applyingSync = false;

    ConversationListModel *m_conversations = nullptr;
    WorkspaceSettings *m_settings = nullptr;
    CloudSettings *m_cloud = nullptr;
    Composer *m_composer = nullptr;
    Generation *m_generation = nullptr;
    LocalCapabilities *m_capabilities = nullptr;
    ConversationBackups *m_backups = nullptr;
    ComputerAssistant *m_assistant = nullptr;
    VoiceChat *m_voice = nullptr;
};

} // namespace nimbra
