#pragma once

#include "chat/ChatTypes.h"
#include "chat/CloudKeyCache.h"
#include "chat/TurnHistory.h"
#include "platform/Notify.h"
#include "platform/SecretStore.h"
#include "runtime/CloudAIProvider.h"
#include "runtime/ModelCapabilityChecker.h"
#include "runtime/RuntimeLocator.h"
#include "settings/SettingsSection.h"
#include "storage/KeyringStore.h"
#include "storage/WorkspacePersistenceStore.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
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
enum class ImageEditAction;

// The file dialogs the controller runs. The window gives real ones; tests answer them directly.
class FilePanels {
public:
    struct Request {
        QString prompt; // the accept button's text
        QString message; // a line above the list, where the dialog shows one
        QStringList nameFilters; // e.g. "图片 (*.png *.jpg)"
        bool multiple = false;
        QString proposedName; // save dialogs
    };
    virtual ~FilePanels() = default;
    virtual QStringList openFiles(const Request &request) = 0; // empty: cancelled
    virtual std::optional<QString> openFolder(const Request &request) = 0;
    virtual std::optional<QString> saveFile(const Request &request) = 0;
};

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
    std::function<void(const QString &)> copyText;
    // Shows the file in the file manager; returns at once.
    std::function<void(const QString &path)> revealFile;
    std::function<void()> requestMicrophoneAccess;
    std::shared_ptr<AccessibilityAnnouncer> announcer; // tells the screen reader an answer ended
    // Computer-assistant services, given by that part of the program when it is present.
    std::function<void()> requestComputerPermissions;
    // Makes the window's account controller; the composition root gives the real one.
    std::function<AccountSyncController *(QObject *parent)> makeAccountController;
    std::function<tl::expected<QString, QString>()> captureScreen; // the capture's path, or why not
    std::function<void()> beginWeChatWindowAnalysis;
    // Voice services, given by that part of the program when it is present.
    std::function<void(const QString &projectRoot)> downloadVoiceModel;

    // The real `revealFile`: asks the desktop's file manager over the session bus to show the
    // file, else opens its folder. Returns before the file manager answers.
    static void revealInFileManager(const QString &path);
};

// The hub of the window: conversations, the composer, answer modes and requests, cloud and local
// settings, installs and backups. Lives on the main thread; views observe its properties.
class ChatController : public QObject {
    Q_OBJECT
    Q_PROPERTY(
            QList<ConversationThread> conversations READ conversations NOTIFY conversationsChanged)
    Q_PROPERTY(QUuid selectedConversationID READ selectedConversationID NOTIFY
                       selectedConversationIDChanged)
    Q_PROPERTY(QSet<QUuid> unreadConversationIDs READ unreadConversationIDs NOTIFY
                       unreadConversationIDsChanged)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    Q_PROPERTY(QString renameDraft READ renameDraft WRITE setRenameDraft NOTIFY renameDraftChanged)
    Q_PROPERTY(std::optional<QUuid> renamingConversationID READ renamingConversationID WRITE
                       setRenamingConversationID NOTIFY renamingConversationIDChanged)
    Q_PROPERTY(std::optional<QUuid> deletingConversationID READ deletingConversationID WRITE
                       setDeletingConversationID NOTIFY deletingConversationIDChanged)
    Q_PROPERTY(bool isConfirmingClearAll READ isConfirmingClearAll WRITE setIsConfirmingClearAll
                       NOTIFY isConfirmingClearAllChanged)
    Q_PROPERTY(bool isSelectingConversations READ isSelectingConversations WRITE
                       setIsSelectingConversations NOTIFY isSelectingConversationsChanged)
    Q_PROPERTY(QSet<QUuid> selectedConversationIDs READ selectedConversationIDs WRITE
                       setSelectedConversationIDs NOTIFY selectedConversationIDsChanged)
    Q_PROPERTY(QString draft READ draft WRITE setDraft NOTIFY draftChanged)
    Q_PROPERTY(QList<PhotoAttachment> pendingAttachments READ pendingAttachments NOTIFY
                       pendingAttachmentsChanged)
    Q_PROPERTY(bool isComposerDropTargeted READ isComposerDropTargeted WRITE
                       setIsComposerDropTargeted NOTIFY isComposerDropTargetedChanged)
    Q_PROPERTY(qint64 composerFocusRequest READ composerFocusRequest NOTIFY
                       composerFocusRequestChanged)
    Q_PROPERTY(AnswerMode mode READ mode NOTIFY modeChanged)
    Q_PROPERTY(AgentSkill selectedSkill READ selectedSkill WRITE setSelectedSkill NOTIFY
                       selectedSkillChanged)
    Q_PROPERTY(bool isWebSearchEnabled READ isWebSearchEnabled WRITE setIsWebSearchEnabled NOTIFY
                       isWebSearchEnabledChanged)
    Q_PROPERTY(bool isDeepThinkingEnabled READ isDeepThinkingEnabled WRITE setIsDeepThinkingEnabled
                       NOTIFY isDeepThinkingEnabledChanged)
    Q_PROPERTY(bool isGenerating READ isGenerating NOTIFY isGeneratingChanged)
    Q_PROPERTY(std::optional<QUuid> generationConversationID READ generationConversationID NOTIFY
                       generationConversationIDChanged)
    Q_PROPERTY(QString streamingThinkingText READ streamingThinkingText NOTIFY
                       streamingThinkingTextChanged)
    Q_PROPERTY(bool isStreamingThinkingExpanded READ isStreamingThinkingExpanded WRITE
                       setIsStreamingThinkingExpanded NOTIFY isStreamingThinkingExpandedChanged)
    Q_PROPERTY(std::optional<QString> errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(bool memoryEnabled READ memoryEnabled WRITE setMemoryEnabled NOTIFY
                       memoryEnabledChanged)
    Q_PROPERTY(QString customMemory READ customMemory NOTIFY customMemoryChanged)
    Q_PROPERTY(CloudAIProvider cloudProvider READ cloudProvider NOTIFY cloudProviderChanged)
    Q_PROPERTY(QString cloudAPIKeyDraft READ cloudAPIKeyDraft WRITE setCloudAPIKeyDraft NOTIFY
                       cloudAPIKeyDraftChanged)
    Q_PROPERTY(QString cloudModelName READ cloudModelName WRITE setCloudModelName NOTIFY
                       cloudModelNameChanged)
    Q_PROPERTY(QString cloudAPIStatus READ cloudAPIStatus NOTIFY cloudAPIStatusChanged)
    Q_PROPERTY(bool isTestingCloudAPI READ isTestingCloudAPI NOTIFY isTestingCloudAPIChanged)
    Q_PROPERTY(CapabilityStatuses capabilityStatuses READ capabilityStatuses NOTIFY
                       capabilityStatusesChanged)
    Q_PROPERTY(bool isInstallingVisionModel READ isInstallingVisionModel NOTIFY
                       isInstallingVisionModelChanged)
    Q_PROPERTY(std::optional<double> visionModelInstallProgress READ visionModelInstallProgress
                       NOTIFY visionModelInstallProgressChanged)
    Q_PROPERTY(QString visionModelInstallStatus READ visionModelInstallStatus NOTIFY
                       visionModelInstallStatusChanged)
    Q_PROPERTY(bool isInstallingImageModel READ isInstallingImageModel NOTIFY
                       isInstallingImageModelChanged)
    Q_PROPERTY(QString imageModelInstallStatus READ imageModelInstallStatus NOTIFY
                       imageModelInstallStatusChanged)
    Q_PROPERTY(std::optional<WorkspaceState> pendingImportedState READ pendingImportedState NOTIFY
                       pendingImportedStateChanged)
    Q_PROPERTY(bool isConfirmingImport READ isConfirmingImport WRITE setIsConfirmingImport NOTIFY
                       isConfirmingImportChanged)
    Q_PROPERTY(WorkspacePreferences preferences READ preferences WRITE setPreferences NOTIFY
                       preferencesChanged)
    Q_PROPERTY(bool isShowingCamera READ isShowingCamera WRITE setIsShowingCamera NOTIFY
                       isShowingCameraChanged)
    Q_PROPERTY(bool isShowingSettings READ isShowingSettings WRITE setIsShowingSettings NOTIFY
                       isShowingSettingsChanged)
    Q_PROPERTY(bool isShowingVoiceCall READ isShowingVoiceCall WRITE setIsShowingVoiceCall NOTIFY
                       isShowingVoiceCallChanged)
    Q_PROPERTY(SettingsSection settingsSection READ settingsSection WRITE setSettingsSection NOTIFY
                       settingsSectionChanged)
    Q_PROPERTY(ColumnVisibility columnVisibility READ columnVisibility WRITE setColumnVisibility
                       NOTIFY columnVisibilityChanged)
    Q_PROPERTY(bool shouldFocusSearch READ shouldFocusSearch WRITE setShouldFocusSearch NOTIFY
                       shouldFocusSearchChanged)
    Q_PROPERTY(bool isShowingAccountMenu READ isShowingAccountMenu WRITE setIsShowingAccountMenu
                       NOTIFY isShowingAccountMenuChanged)
    Q_PROPERTY(
            bool canRetryLastResponse READ canRetryLastResponse NOTIFY canRetryLastResponseChanged)

public:
    explicit ChatController(ChatServices services = {}, QObject *parent = nullptr);
    ~ChatController() override;

    const QList<ConversationThread> &conversations() const { return m_conversations; }
    QUuid selectedConversationID() const { return m_selectedConversationID; }
    const QSet<QUuid> &unreadConversationIDs() const { return m_unreadConversationIDs; }
    const QString &searchText() const { return m_searchText; }
    void setSearchText(const QString &value)
    {
        assign(m_searchText, value, &ChatController::searchTextChanged);
    }
    const QString &renameDraft() const { return m_renameDraft; }
    void setRenameDraft(const QString &value)
    {
        assign(m_renameDraft, value, &ChatController::renameDraftChanged);
    }
    const std::optional<QUuid> &renamingConversationID() const { return m_renamingConversationID; }
    void setRenamingConversationID(const std::optional<QUuid> &value)
    {
        assign(m_renamingConversationID, value, &ChatController::renamingConversationIDChanged);
    }
    const std::optional<QUuid> &deletingConversationID() const { return m_deletingConversationID; }
    void setDeletingConversationID(const std::optional<QUuid> &value)
    {
        assign(m_deletingConversationID, value, &ChatController::deletingConversationIDChanged);
    }
    bool isConfirmingClearAll() const { return m_isConfirmingClearAll; }
    void setIsConfirmingClearAll(bool value)
    {
        assign(m_isConfirmingClearAll, value, &ChatController::isConfirmingClearAllChanged);
    }
    bool isSelectingConversations() const { return m_isSelectingConversations; }
    void setIsSelectingConversations(bool value)
    {
        assign(m_isSelectingConversations, value, &ChatController::isSelectingConversationsChanged);
    }
    const QSet<QUuid> &selectedConversationIDs() const { return m_selectedConversationIDs; }
    void setSelectedConversationIDs(const QSet<QUuid> &value)
    {
        assign(m_selectedConversationIDs, value, &ChatController::selectedConversationIDsChanged);
    }
    const QString &draft() const { return m_draft; }
    void setDraft(const QString &value) { assign(m_draft, value, &ChatController::draftChanged); }
    const QList<PhotoAttachment> &pendingAttachments() const { return m_pendingAttachments; }
    bool isComposerDropTargeted() const { return m_isComposerDropTargeted; }
    void setIsComposerDropTargeted(bool value)
    {
        assign(m_isComposerDropTargeted, value, &ChatController::isComposerDropTargetedChanged);
    }
    qint64 composerFocusRequest() const { return m_composerFocusRequest; }
    AnswerMode mode() const { return m_mode; }
    AgentSkill selectedSkill() const { return m_selectedSkill; }
    void setSelectedSkill(AgentSkill value)
    {
        assign(m_selectedSkill, value, &ChatController::selectedSkillChanged);
    }
    bool isWebSearchEnabled() const { return m_isWebSearchEnabled; }
    void setIsWebSearchEnabled(bool value)
    {
        assign(m_isWebSearchEnabled, value, &ChatController::isWebSearchEnabledChanged);
    }
    bool isDeepThinkingEnabled() const { return m_isDeepThinkingEnabled; }
    void setIsDeepThinkingEnabled(bool value)
    {
        assign(m_isDeepThinkingEnabled, value, &ChatController::isDeepThinkingEnabledChanged);
    }
    bool isGenerating() const { return m_isGenerating; }
    const std::optional<QUuid> &generationConversationID() const
    {
        return m_generationConversationID;
    }
    const QString &streamingThinkingText() const { return m_streamingThinkingText; }
    bool isStreamingThinkingExpanded() const { return m_isStreamingThinkingExpanded; }
    void setIsStreamingThinkingExpanded(bool value)
    {
        assign(m_isStreamingThinkingExpanded, value,
               &ChatController::isStreamingThinkingExpandedChanged);
    }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    bool memoryEnabled() const { return m_memoryEnabled; }
    void setMemoryEnabled(bool value);
    const QString &customMemory() const { return m_customMemory; }
    CloudAIProvider cloudProvider() const { return m_cloudProvider; }
    const QString &cloudAPIKeyDraft() const { return m_cloudAPIKeyDraft; }
    void setCloudAPIKeyDraft(const QString &value)
    {
        assign(m_cloudAPIKeyDraft, value, &ChatController::cloudAPIKeyDraftChanged);
    }
    const QString &cloudModelName() const { return m_cloudModelName; }
    void setCloudModelName(const QString &value)
    {
        assign(m_cloudModelName, value, &ChatController::cloudModelNameChanged);
    }
    const QString &cloudAPIStatus() const { return m_cloudAPIStatus; }
    bool isTestingCloudAPI() const { return m_isTestingCloudAPI; }
    const CapabilityStatuses &capabilityStatuses() const { return m_capabilityStatuses; }
    bool isInstallingVisionModel() const { return m_isInstallingVisionModel; }
    const std::optional<double> &visionModelInstallProgress() const
    {
        return m_visionModelInstallProgress;
    }
    const QString &visionModelInstallStatus() const { return m_visionModelInstallStatus; }
    bool isInstallingImageModel() const { return m_isInstallingImageModel; }
    const QString &imageModelInstallStatus() const { return m_imageModelInstallStatus; }
    const std::optional<WorkspaceState> &pendingImportedState() const
    {
        return m_pendingImportedState;
    }
    bool isConfirmingImport() const { return m_isConfirmingImport; }
    void setIsConfirmingImport(bool value)
    {
        assign(m_isConfirmingImport, value, &ChatController::isConfirmingImportChanged);
    }
    const WorkspacePreferences &preferences() const { return m_preferences; }
    void setPreferences(const WorkspacePreferences &value);
    bool isShowingCamera() const { return m_isShowingCamera; }
    void setIsShowingCamera(bool value)
    {
        assign(m_isShowingCamera, value, &ChatController::isShowingCameraChanged);
    }
    bool isShowingSettings() const { return m_isShowingSettings; }
    void setIsShowingSettings(bool value)
    {
        assign(m_isShowingSettings, value, &ChatController::isShowingSettingsChanged);
    }
    bool isShowingVoiceCall() const { return m_isShowingVoiceCall; }
    void setIsShowingVoiceCall(bool value)
    {
        assign(m_isShowingVoiceCall, value, &ChatController::isShowingVoiceCallChanged);
    }
    SettingsSection settingsSection() const { return m_settingsSection; }
    void setSettingsSection(SettingsSection value)
    {
        assign(m_settingsSection, value, &ChatController::settingsSectionChanged);
    }
    ColumnVisibility columnVisibility() const { return m_columnVisibility; }
    void setColumnVisibility(ColumnVisibility value)
    {
        assign(m_columnVisibility, value, &ChatController::columnVisibilityChanged);
    }
    bool shouldFocusSearch() const { return m_shouldFocusSearch; }
    void setShouldFocusSearch(bool value)
    {
        assign(m_shouldFocusSearch, value, &ChatController::shouldFocusSearchChanged);
    }
    bool isShowingAccountMenu() const { return m_isShowingAccountMenu; }
    void setIsShowingAccountMenu(bool value)
    {
        assign(m_isShowingAccountMenu, value, &ChatController::isShowingAccountMenuChanged);
    }

    // Conversations.
    ConversationThread activeConversation() const;
    QList<WorkspaceMessage> messages() const;
    qsizetype messageCount() const;
    QList<ConversationThread> filteredConversations() const;
    void selectConversation(const QUuid &id);
    void newConversation();
    void beginRenamingActiveConversation();
    void renameConversation(const QUuid &id, const QString &text);
    void deleteConversation(const QUuid &id);
    void clearAllConversations();
    void beginConversationSelection(const QUuid &id);
    void toggleConversationSelection(const QUuid &id);
    void finishConversationSelection();
    void deleteSelectedConversations();
    void appendMessage(const WorkspaceMessage &message, const QUuid &conversationID);

    // Composer.
    std::optional<PhotoAttachment> pendingAttachment() const;
    void attachImportedPhoto(const QString &path);
    void choosePhoto();
    void chooseDocument();
    void attachCapturedPhoto(const QString &path);
    void removePendingAttachment(const QUuid &id);
    void focusComposer();

    // Modes and requests.
    void setMode(AnswerMode mode);
    void setDefaultMode(AnswerMode mode);
    void send(std::optional<QString> prompt = std::nullopt);
    void cancelGeneration();
    bool canRetryLastResponse() const;
    void retryLastResponse();
    void dismissError();
    void regenerateResponse(const WorkspaceMessage &message);
    void copyMessage(const WorkspaceMessage &message);

    // Memory.
    void updateCustomMemory(const QString &text);
    void saveMemorySettings();

    // Cloud answers.
    std::optional<QString> savedCloudAPIKeyHint() const;
    void selectCloudProvider(CloudAIProvider provider);
    bool saveCloudAPISettings();
    void testCloudAPIConnection();
    void deleteCloudAPIKey();

    // Local capabilities and installs.
    CapabilityReadiness overallCapabilityReadiness() const;
    bool isImageModelInstalled() const;
    void refreshCapabilityStatuses();
    void installVisionModel();
    void installImageModel();
    void downloadVoiceModel();
    void beginWeChatWindowAnalysis();

    // Pictures in answers.
    void handleImageEdit(const WorkspaceMessage &message, ImageEditAction action);

    // Backups.
    void exportCurrentConversation();
    void exportSelectedConversations();
    void exportConversations();
    void chooseConversationBackup();
    QString pendingImportSummary() const;
    void confirmConversationImport();
    void cancelConversationImport();
    void revealDataFolder();

    // The account service.
    AccountSyncController *accountController() const { return m_account; }
    void startAccountServices();
    // `done` runs on the main thread once the outcome has been applied, success or not.
    void synchronizeAccount(std::function<void()> done = {});

    // Preferences and the window.
    void setResponseLanguage(const QString &code);
    QLocale interfaceLocale() const;
    void openSettings(SettingsSection section = SettingsSection::general);

    // The texts of the routing rules, kept in one place so they can change together.
    static bool isImageInstruction(const QString &text, AgentSkill skill);
    static bool isScreenRequest(const QString &text);

signals:
    void conversationsChanged();
    void selectedConversationIDChanged();
    void unreadConversationIDsChanged();
    void searchTextChanged();
    void renameDraftChanged();
    void renamingConversationIDChanged();
    void deletingConversationIDChanged();
    void isConfirmingClearAllChanged();
    void isSelectingConversationsChanged();
    void selectedConversationIDsChanged();
    void draftChanged();
    void pendingAttachmentsChanged();
    void isComposerDropTargetedChanged();
    void composerFocusRequestChanged();
    void modeChanged();
    void selectedSkillChanged();
    void isWebSearchEnabledChanged();
    void isDeepThinkingEnabledChanged();
    void isGeneratingChanged();
    void generationConversationIDChanged();
    void streamingThinkingTextChanged();
    void isStreamingThinkingExpandedChanged();
    void errorMessageChanged();
    void memoryEnabledChanged();
    void customMemoryChanged();
    void cloudProviderChanged();
    void cloudAPIKeyDraftChanged();
    void cloudModelNameChanged();
    void cloudAPIStatusChanged();
    void isTestingCloudAPIChanged();
    void capabilityStatusesChanged();
    void isInstallingVisionModelChanged();
    void visionModelInstallProgressChanged();
    void visionModelInstallStatusChanged();
    void isInstallingImageModelChanged();
    void imageModelInstallStatusChanged();
    void pendingImportedStateChanged();
    void isConfirmingImportChanged();
    void preferencesChanged();
    void isShowingCameraChanged();
    void isShowingSettingsChanged();
    void isShowingVoiceCallChanged();
    void settingsSectionChanged();
    void columnVisibilityChanged();
    void shouldFocusSearchChanged();
    void isShowingAccountMenuChanged();
    void canRetryLastResponseChanged();
    // An answer was appended to its conversation (read aloud, voice call: later parts listen here).
    void answerCompleted(const WorkspaceMessage &reply, const QUuid &conversationID);
    // Conversations the user deleted (not those dropped by a limit), for the account service.
    void conversationsDeleted(const QList<QUuid> &ids);

private:
    template<typename T, typename Signal>
    void assign(T &field, const T &value, Signal signal)
    {
        assignAndNotify(this, field, value, signal);
    }
    void setConversations(const QList<ConversationThread> &value)
    {
        assign(m_conversations, value, &ChatController::conversationsChanged);
    }
    void setSelectedConversationID(QUuid value)
    {
        assign(m_selectedConversationID, value, &ChatController::selectedConversationIDChanged);
    }
    void setUnreadConversationIDs(const QSet<QUuid> &value)
    {
        assign(m_unreadConversationIDs, value, &ChatController::unreadConversationIDsChanged);
    }
    void setPendingAttachments(const QList<PhotoAttachment> &value)
    {
        assign(m_pendingAttachments, value, &ChatController::pendingAttachmentsChanged);
    }
    void setComposerFocusRequest(qint64 value)
    {
        assign(m_composerFocusRequest, value, &ChatController::composerFocusRequestChanged);
    }
    void setIsGenerating(bool value)
    {
        assign(m_isGenerating, value, &ChatController::isGeneratingChanged);
    }
    void setGenerationConversationID(const std::optional<QUuid> &value)
    {
        assign(m_generationConversationID, value, &ChatController::generationConversationIDChanged);
    }
    void setStreamingThinkingText(const QString &value)
    {
        assign(m_streamingThinkingText, value, &ChatController::streamingThinkingTextChanged);
    }
    void setErrorMessage(const std::optional<QString> &value)
    {
        assign(m_errorMessage, value, &ChatController::errorMessageChanged);
    }
    void setCustomMemory(const QString &value)
    {
        assign(m_customMemory, value, &ChatController::customMemoryChanged);
    }
    void setCloudProvider(CloudAIProvider value)
    {
        assign(m_cloudProvider, value, &ChatController::cloudProviderChanged);
    }
    void setCloudAPIStatus(const QString &value)
    {
        m_cloudStatusAwaitingKeys = CloudStatus::shown;
        assign(m_cloudAPIStatus, value, &ChatController::cloudAPIStatusChanged);
    }
    void setIsTestingCloudAPI(bool value)
    {
        assign(m_isTestingCloudAPI, value, &ChatController::isTestingCloudAPIChanged);
    }
    void setCapabilityStatuses(const CapabilityStatuses &value)
    {
        assign(m_capabilityStatuses, value, &ChatController::capabilityStatusesChanged);
    }
    void setIsInstallingVisionModel(bool value)
    {
        assign(m_isInstallingVisionModel, value, &ChatController::isInstallingVisionModelChanged);
    }
    void setVisionModelInstallProgress(const std::optional<double> &value)
    {
        assign(m_visionModelInstallProgress, value,
               &ChatController::visionModelInstallProgressChanged);
    }
    void setVisionModelInstallStatus(const QString &value)
    {
        assign(m_visionModelInstallStatus, value, &ChatController::visionModelInstallStatusChanged);
    }
    void setIsInstallingImageModel(bool value)
    {
        assign(m_isInstallingImageModel, value, &ChatController::isInstallingImageModelChanged);
    }
    void setImageModelInstallStatus(const QString &value)
    {
        assign(m_imageModelInstallStatus, value, &ChatController::imageModelInstallStatusChanged);
    }
    void setPendingImportedState(const std::optional<WorkspaceState> &value)
    {
        assign(m_pendingImportedState, value, &ChatController::pendingImportedStateChanged);
    }
    void setFailedRequest(std::optional<FailedModelRequest> request);

    void restoreCloudSettings();
    void connectAccount();
    void scheduleAccountSync();
    void runScheduledSync();
    void waitForHubThenSync(int checksLeft);
    void sendDeletions(QList<QUuid> ids);
    void applyAccountSync(const QList<ConversationThread> &merged,
                          const QList<ConversationThread> &snapshot);
    QString storedModelName(CloudAIProvider provider) const;
    // Reads the stored keys in a job; the statuses that depend on them follow when it answers.
    void readCloudKeys();
    void cloudKeysRead();

    // Saving: after every change of the five persisted members.
    void persist();
    WorkspaceState workspaceState() const;
    void replaceConversations(QList<ConversationThread> conversations);
    void resetComposer();

    // Requests.
    struct ResolvedRequest {
        AnswerMode mode = AnswerMode::assistant;
        std::optional<QUrl> imageURL;
        std::optional<QString> documentContext;
    };
    ResolvedRequest resolve(const QString &text) const;
    // What a turn's history is chosen from, as it is now.
    MemorySnapshot memorySnapshot() const;
    // Reads the documents stored messages name (in jobs).
    StoredDocumentReader storedDocumentReader() const;
    // Hook points for the voice call and the computer assistant.
    bool isVoiceCallActive() const { return false; }
    bool handleComputerAssistantRequest(const QString &text, AnswerMode mode,
                                        const QUuid &conversationID);
    // `memory`: what the history is chosen from; none: as it is now.
    void startGeneration(const FailedModelRequest &request,
                         std::optional<MemorySnapshot> memory = std::nullopt);
    void performTextGeneration(const FailedModelRequest &request, const MemorySnapshot &memory,
                               quint64 token);
    void performImageGeneration(const FailedModelRequest &request, quint64 token);
    void completeGeneration(quint64 token, const FailedModelRequest &request,
                            tl::expected<WorkspaceMessage, QString> outcome, bool cancelled);

    ChatServices m_services;
    AccountSyncController *m_account = nullptr;
    QTimer *m_syncTimer = nullptr;
    std::unique_ptr<KeyringStore> m_cloudKeyStore; // written here, read in jobs only
    std::shared_ptr<CloudKeyCache> m_cloudKeys = std::make_shared<CloudKeyCache>();
    // Which cloud status waits for the stored keys to be known.
    enum class CloudStatus { shown, restored, selected };
    CloudStatus m_cloudStatusAwaitingKeys = CloudStatus::shown;
    bool m_restoring = true;
    bool m_applyingSync = false;
    quint64 m_generationToken = 0;
    quint64 m_capabilityToken = 0;
    std::optional<FailedModelRequest> m_failedRequest;

    QList<ConversationThread> m_conversations;
    QUuid m_selectedConversationID;
    QSet<QUuid> m_unreadConversationIDs;
    QString m_searchText;
    QString m_renameDraft;
    std::optional<QUuid> m_renamingConversationID;
    std::optional<QUuid> m_deletingConversationID;
    bool m_isConfirmingClearAll = false;
    bool m_isSelectingConversations = false;
    QSet<QUuid> m_selectedConversationIDs;
    QString m_draft;
    QList<PhotoAttachment> m_pendingAttachments;
    bool m_isComposerDropTargeted = false;
    qint64 m_composerFocusRequest = 0;
    AnswerMode m_mode = AnswerMode::assistant;
    AgentSkill m_selectedSkill = AgentSkill::automatic;
    bool m_isWebSearchEnabled = false;
    bool m_isDeepThinkingEnabled = false;
    bool m_isGenerating = false;
    std::optional<QUuid> m_generationConversationID;
    QString m_streamingThinkingText;
    bool m_isStreamingThinkingExpanded = true;
    std::optional<QString> m_errorMessage;
    bool m_memoryEnabled = false;
    QString m_customMemory;
    CloudAIProvider m_cloudProvider = CloudAIProvider::local;
    QString m_cloudAPIKeyDraft;
    QString m_cloudModelName;
    QString m_cloudAPIStatus;
    bool m_isTestingCloudAPI = false;
    CapabilityStatuses m_capabilityStatuses;
    bool m_isInstallingVisionModel = false;
    std::optional<double> m_visionModelInstallProgress;
    QString m_visionModelInstallStatus;
    bool m_isInstallingImageModel = false;
    QString m_imageModelInstallStatus;
    std::optional<WorkspaceState> m_pendingImportedState;
    bool m_isConfirmingImport = false;
    WorkspacePreferences m_preferences;
    bool m_isShowingCamera = false;
    bool m_isShowingSettings = false;
    bool m_isShowingVoiceCall = false;
    SettingsSection m_settingsSection = SettingsSection::general;
    ColumnVisibility m_columnVisibility = ColumnVisibility::all;
    bool m_shouldFocusSearch = false;
    bool m_isShowingAccountMenu = false;
};

} // namespace nimbra
