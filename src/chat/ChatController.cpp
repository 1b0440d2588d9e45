/*
 * Builds the parts of one chat window, fills them from the saved workspace and wires their signals
 * together. Some parts need others that are made later, so they get lambdas that look up the
 * member pointer when called. Afterwards a change signalled by the conversations or the settings
 * ends in persist(), which schedules a save of the full state and then an account synchronisation.
 * Errors reported through the shared callback meet in showError(), which leaves them with
 * Generation. m_restoring holds back both saving and synchronising until construction is done.
 */
#include "chat/ChatController.h"

#include "account/AccountSyncController.h"
#include "platform/JobPool.h"
#include "platform/Log.h"
#include "storage/WorkspaceSaveCoordinator.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>
#include <QTimer>

namespace nimbra {

namespace {

const QString loadFailedMessage = QStringLiteral("无法读取已保存的对话，已从新对话开始。");
const QString saveFailedMessage = QStringLiteral("无法保存对话，请检查磁盘空间后重试。");

} // namespace

// The window goes on meanwhile: a file manager that is slow to start answers when it can.
void ChatServices::revealInFileManager(const QString &path)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.FileManager1"),
            QStringLiteral("/org/freedesktop/FileManager1"),
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
    // The application owns the watcher, so a reply can still be handled after the window that
    // asked is gone. The call counts as failed after 3000 ms without an answer.
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, 3000),
                                                QCoreApplication::instance());
    // The folder is worked out now and captured by value, since `path` is a reference that may be
    // dangling once the reply comes.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [watcher, folder = QFileInfo(path).absolutePath()] {
                         watcher->deleteLater();
                         if (watcher->isError())
                             QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
                     });
}

ChatController::ChatController(ChatServices services, QObject *parent) : QObject(parent)
{
    // Filled in before the services become const below. m_voice is still null here and is read
    // only when a download is asked for.
    if (!services.downloadVoiceModel)
        services.downloadVoiceModel
                = [this](const QString &root) { m_voice->speechController().downloadModel(root); };
    // From here on the controller and its parts work from one shared, read-only set of services.
    m_services = std::make_shared<const ChatServices>(std::move(services));
    if (!m_services->jobs)
        qFatal("a chat controller needs the application's jobs");
    m_restoring = true;
    m_account = m_services->makeAccountController(this);
    connectAccount();

    m_conversations = new ConversationListModel(this);
    m_settings = new WorkspaceSettings(this);
    m_cloud = new CloudSettings(
            CloudSettings::Services{.jobs = m_services->jobs,
                                    .defaults = m_services->defaults,
                                    .secrets = m_services->secrets,
                                    .connectionTest = m_services->connectionTest},
            this);
    // Goes through m_generation, which is assigned a few lines below, so a report may only be made
    // after that.
    const ErrorReport report
            = [this](const std::optional<QString> &message) { showError(message); };
    // The composer and Generation need each other. The composer is made first and asks about
    // Generation through lambdas, which must not run before m_generation is set; Generation then
    // takes the finished composer by reference.
    m_composer = new Composer(
            m_services, [this] { return m_generation->isGenerating(); }, report,
            [this] { return m_generation->errorMessage(); }, this);
    // The assistant and the voice chat do not exist yet. The voice lambda tests for null and so
    // answers "no call" until m_voice is assigned; the assistant lambda has no such test and must
    // wait for m_assistant.
    m_generation = new Generation(
            m_services, *m_conversations, *m_composer, *m_cloud, *m_settings,
            [this](const QString &text, AnswerMode mode, const QUuid &conversationID) {
                return m_assistant->handleRequest(text, mode, conversationID);
            },
            [this] { return m_voice && m_voice->isVoiceCallActive(); }, this);
    m_assistant = new ComputerAssistant(
            m_services, *m_conversations, *m_composer, *m_settings,
            ComputerAssistant::Chat{.showError = report,
                                    .dismissError = [this] { m_generation->dismissError(); },
                                    .sendDraft = [this] { m_generation->send(); }},
            this);
    m_voice = new VoiceChat(m_services, *m_composer, *m_conversations, *m_generation, this);
    m_capabilities = new LocalCapabilities(m_services, report, this);
    m_backups = new ConversationBackups(
            m_services, *m_conversations, [this] { return workspaceState(); }, report, this);

    // Three outcomes: an error, which is logged and shown; success with nothing stored, which
    // leaves the new parts as they are; or a stored state. Hence the double dereference below,
    // first of the expected, then of the optional.
    auto loaded = m_services->store->load();
    if (!loaded) {
        qCWarning(lcStorage) << "workspace could not be loaded:" << describe(loaded.error());
        showError(loadFailedMessage);
    } else if (*loaded) {
        const WorkspaceState &state = **loaded;
        m_conversations->restore(state.conversations, state.selectedConversationID);
        m_settings->restore(state.memoryEnabled, state.customMemory, state.preferences);
        // The composer does not follow the preference by itself, so it is given the restored
        // default mode here, as in setDefaultMode().
        m_composer->takeMode(state.preferences.defaultMode);
    }

    m_services->saves->setFailureHandler(this, [this] { showError(saveFailedMessage); });
    // Only the file's name is put in the message, not its full path.
    m_services->saves->setKeptAsideHandler(this, [this](const QString &path) {
        showError(loadFailedMessage + QStringLiteral("原文件已另存为“") + QFileInfo(path).fileName()
                  + QStringLiteral("”。"));
    });

    // Connected after the restore above, so that loading the workspace does not count as a change
    // to be saved.
    connect(m_conversations, &ConversationListModel::workspaceChanged, this,
            &ChatController::persist);
    connect(m_settings, &WorkspaceSettings::workspaceChanged, this, &ChatController::persist);
    connect(m_settings, &WorkspaceSettings::memorySettingsSaved, m_voice,
            &VoiceChat::saveVoiceSettings);
    // A conversation entered afresh starts with an empty composer and no error.
    connect(m_conversations, &ConversationListModel::conversationEntered, this,
            [this](bool focusComposer) {
                m_composer->clear();
                m_generation->dismissError();
                if (focusComposer)
                    m_composer->focusComposer();
            });
    // Deletions go to the account service one after another; nobody waits for them.
    connect(m_conversations, &ConversationListModel::conversationsDeleted, this,
            [this](const QList<QUuid> &ids) { sendDeletions(ids); });
    // A request that failed for want of the computer assistant runs once it is there.
    connect(m_capabilities, &LocalCapabilities::computerAssistantReady, m_generation,
            &Generation::retryLastResponse);
    m_restoring = false;
    // Runs from the event loop, after this constructor has returned, and not at all if the
    // capabilities object is destroyed first.
    QTimer::singleShot(0, m_capabilities, &LocalCapabilities::refreshCapabilityStatuses);
}

ChatController::~ChatController() = default;

void ChatController::showError(const std::optional<QString> &message)
{
    m_generation->setErrorMessage(message);
}

// Saving

WorkspaceState ChatController::workspaceState() const
{
    // Every save writes this whole state, and the backups read it through the same function, so a
    // new saved setting must be added both here and to the restore in the constructor.
    return WorkspaceState{.version = 1,
                          .conversations = m_conversations->conversations(),
                          .selectedConversationID = m_conversations->selectedConversationID(),
                          .memoryEnabled = m_settings->memoryEnabled(),
                          .customMemory = m_settings->customMemory(),
                          .preferences = m_settings->preferences()};
}

void ChatController::persist()
{
    if (m_restoring)
        return;
    // The save is scheduled even while a synchronisation is being applied; scheduleAccountSync()
    // is what declines in that case, so merged conversations reach the disk without being sent
    // again.
    m_services->saves->schedule(workspaceState(), m_services->store);
    scheduleAccountSync();
}

void ChatController::setDefaultMode(AnswerMode mode)
{
    // Changes one field of a copy, so the other preferences go back unchanged.
    WorkspacePreferences preferences = m_settings->preferences();
    preferences.defaultMode = mode;
    m_settings->setPreferences(preferences);
    m_composer->takeMode(mode);
}

} // namespace nimbra
