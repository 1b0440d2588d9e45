#include "chat/ChatController.h"

#include "account/AccountSyncController.h"
#include "attachments/DocumentTextExtractor.h"
#include "platform/JobPool.h"
#include "platform/Log.h"
#include "platform/Text.h"
#include "storage/AppLanguage.h"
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

ConversationThread freshConversation()
{
    const Date now = codec::now();
    return ConversationThread{.id = codec::newUuid(),
                              .title = ConversationThread::defaultTitle(),
                              .createdAt = now,
                              .updatedAt = now,
                              .messages = {}};
}

} // namespace

// The window goes on meanwhile: a file manager that is slow to start answers when it can.
void ChatServices::revealInFileManager(const QString &path)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.FileManager1"),
            QStringLiteral("/org/freedesktop/FileManager1"),
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, 3000),
                                                QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [watcher, folder = QFileInfo(path).absolutePath()] {
                         watcher->deleteLater();
                         if (watcher->isError())
                             QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
                     });
}

ChatController::ChatController(ChatServices services, QObject *parent)
    : QObject(parent), m_services(std::move(services))
{
    if (!m_services.jobs)
        qFatal("a chat controller needs the application's jobs");
    m_restoring = true;
    m_account = m_services.makeAccountController(this);
    connectAccount();
    m_cloudKeyStore = std::make_unique<KeyringStore>(QStringLiteral("local.nimbra.cloud-api"),
                                                     m_services.secrets);

    const ConversationThread seed = freshConversation();
    m_conversations = {seed};
    m_selectedConversationID = seed.id;
    for (LocalCapability capability : allCases<LocalCapability>())
        m_capabilityStatuses.insert(capability, CapabilityReadiness::checking);

    restoreCloudSettings();
    readCloudKeys();

    auto loaded = m_services.store->load();
    if (!loaded) {
        qCWarning(lcStorage) << "workspace could not be loaded:" << describe(loaded.error());
        m_errorMessage = loadFailedMessage;
    } else if (*loaded) {
        const WorkspaceState &state = **loaded;
        m_conversations = state.conversations;
        m_selectedConversationID = state.selectedConversationID;
        m_memoryEnabled = state.memoryEnabled;
        m_customMemory = state.customMemory;
        m_preferences = state.preferences;
        m_mode = state.preferences.defaultMode;
    }

    m_services.saves->setFailureHandler(this, [this] { setErrorMessage(saveFailedMessage); });
    m_services.saves->setKeptAsideHandler(this, [this](const QString &path) {
        setErrorMessage(loadFailedMessage + QStringLiteral("原文件已另存为“")
                        + QFileInfo(path).fileName() + QStringLiteral("”。"));
    });
    for (auto changed :
         {&ChatController::errorMessageChanged, &ChatController::selectedConversationIDChanged,
          &ChatController::isGeneratingChanged})
        connect(this, changed, this, &ChatController::canRetryLastResponseChanged);
    m_restoring = false;
    QTimer::singleShot(0, this, &ChatController::refreshCapabilityStatuses);
}

ChatController::~ChatController() = default;

MemorySnapshot ChatController::memorySnapshot() const
{
    return MemorySnapshot{.enabled = m_memoryEnabled,
                          .customMemory = m_customMemory,
                          .conversations = m_conversations,
                          .selectedConversationID = m_selectedConversationID};
}

StoredDocumentReader ChatController::storedDocumentReader() const
{
    return [projectRoot = m_services.projectRoot](const QString &path) -> std::optional<QString> {
        const auto root = projectRoot();
        if (!root)
            return std::nullopt;
        auto text = DocumentTextExtractor::extract(path, *root);
        if (!text)
            return std::nullopt;
        return *text;
    };
}

// Saving

WorkspaceState ChatController::workspaceState() const
{
    return WorkspaceState{.version = 1,
                          .conversations = m_conversations,
                          .selectedConversationID = m_selectedConversationID,
                          .memoryEnabled = m_memoryEnabled,
                          .customMemory = m_customMemory,
                          .preferences = m_preferences};
}

void ChatController::persist()
{
    if (m_restoring)
        return;
    m_services.saves->schedule(workspaceState(), m_services.store);
    scheduleAccountSync();
}

void ChatController::replaceConversations(QList<ConversationThread> conversations)
{
    setConversations(conversations);
    persist();
}

void ChatController::setMemoryEnabled(bool value)
{
    if (m_memoryEnabled == value)
        return;
    m_memoryEnabled = value;
    emit memoryEnabledChanged();
    persist();
}

void ChatController::setPreferences(const WorkspacePreferences &value)
{
    if (m_preferences == value)
        return;
    m_preferences = value;
    emit preferencesChanged();
    persist();
}

void ChatController::setFailedRequest(std::optional<FailedModelRequest> request)
{
    const bool could = canRetryLastResponse();
    m_failedRequest = std::move(request);
    if (could != canRetryLastResponse())
        emit canRetryLastResponseChanged();
}

void ChatController::resetComposer()
{
    setDraft(QString());
    setPendingAttachments({});
    setErrorMessage(std::nullopt);
    setFailedRequest(std::nullopt);
}

// Conversations

ConversationThread ChatController::activeConversation() const
{
    for (const auto &conversation : m_conversations) {
        if (conversation.id == m_selectedConversationID)
            return conversation;
    }
    return m_conversations.value(0);
}

QList<WorkspaceMessage> ChatController::messages() const
{
    return activeConversation().messages;
}

qsizetype ChatController::messageCount() const
{
    qsizetype count = 0;
    for (const auto &conversation : m_conversations)
        count += conversation.messages.size();
    return count;
}

QList<ConversationThread> ChatController::filteredConversations() const
{
    const QString query = text::trimmed(m_searchText).normalized(QString::NormalizationForm_C);
    QList<ConversationThread> result;
    auto matches = [&](const QString &text) {
        return text.normalized(QString::NormalizationForm_C).contains(query, Qt::CaseInsensitive);
    };
    for (const auto &conversation : m_conversations) {
        bool keep = query.isEmpty() || matches(conversation.title);
        for (qsizetype i = 0; !keep && i < conversation.messages.size(); ++i)
            keep = matches(conversation.messages[i].text);
        if (keep)
            result.append(conversation);
    }
    std::stable_sort(result.begin(), result.end(),
                     [](const ConversationThread &a, const ConversationThread &b) {
                         return a.updatedAt > b.updatedAt;
                     });
    return result;
}

void ChatController::selectConversation(const QUuid &id)
{
    const bool known = std::any_of(m_conversations.cbegin(), m_conversations.cend(),
                                   [&](const ConversationThread &c) { return c.id == id; });
    if (!known)
        return;
    setSelectedConversationID(id);
    QSet<QUuid> unread = m_unreadConversationIDs;
    unread.remove(id);
    setUnreadConversationIDs(unread);
    resetComposer();
    persist();
    focusComposer();
}

void ChatController::newConversation()
{
    QList<ConversationThread> conversations = m_conversations;
    const ConversationThread conversation = freshConversation();
    conversations.append(conversation);
    while (conversations.size() > WorkspacePersistenceStore::maximumConversations)
        conversations.removeFirst();
    setConversations(conversations);
    setSelectedConversationID(conversation.id);
    resetComposer();
    persist();
    focusComposer();
}

void ChatController::beginRenamingActiveConversation()
{
    const ConversationThread active = activeConversation();
    setRenameDraft(active.title);
    setRenamingConversationID(active.id);
}

void ChatController::renameConversation(const QUuid &id, const QString &text)
{
    const QString title = text::trimmed(text);
    if (title.isEmpty())
        return;
    QList<ConversationThread> conversations = m_conversations;
    for (auto &conversation : conversations) {
        if (conversation.id != id)
            continue;
        conversation.title
                = text::scalarPrefix(title, WorkspacePersistenceStore::maximumTitleCharacters);
        conversation.updatedAt = codec::now();
        replaceConversations(conversations);
        return;
    }
}

void ChatController::deleteConversation(const QUuid &id)
{
    QList<ConversationThread> conversations = m_conversations;
    const auto removed
            = conversations.removeIf([&](const ConversationThread &c) { return c.id == id; });
    if (removed == 0)
        return;
    QSet<QUuid> unread = m_unreadConversationIDs;
    unread.remove(id);
    setUnreadConversationIDs(unread);
    if (conversations.isEmpty()) {
        conversations.append(freshConversation());
        setConversations(conversations);
        setSelectedConversationID(conversations.first().id);
    } else {
        setConversations(conversations);
        if (m_selectedConversationID == id)
            setSelectedConversationID(conversations.last().id);
    }
    persist();
    emit conversationsDeleted({id});
}

void ChatController::clearAllConversations()
{
    QList<QUuid> old;
    for (const auto &conversation : m_conversations)
        old.append(conversation.id);
    const ConversationThread conversation = freshConversation();
    setConversations({conversation});
    setSelectedConversationID(conversation.id);
    setUnreadConversationIDs({});
    setSelectedConversationIDs({});
    resetComposer();
    persist();
    emit conversationsDeleted(old);
}

void ChatController::beginConversationSelection(const QUuid &id)
{
    setIsSelectingConversations(true);
    QSet<QUuid> selected = m_selectedConversationIDs;
    selected.insert(id);
    setSelectedConversationIDs(selected);
}

void ChatController::toggleConversationSelection(const QUuid &id)
{
    QSet<QUuid> selected = m_selectedConversationIDs;
    if (!selected.remove(id))
        selected.insert(id);
    setSelectedConversationIDs(selected);
}

void ChatController::finishConversationSelection()
{
    setIsSelectingConversations(false);
    setSelectedConversationIDs({});
}

void ChatController::deleteSelectedConversations()
{
    const QSet<QUuid> ticked = m_selectedConversationIDs;
    QList<ConversationThread> conversations = m_conversations;
    QList<QUuid> removed;
    conversations.removeIf([&](const ConversationThread &c) {
        if (!ticked.contains(c.id))
            return false;
        removed.append(c.id);
        return true;
    });
    if (removed.isEmpty())
        return;
    if (conversations.isEmpty())
        conversations.append(freshConversation());
    setConversations(conversations);
    if (!std::any_of(conversations.cbegin(), conversations.cend(),
                     [&](const ConversationThread &c) { return c.id == m_selectedConversationID; }))
        setSelectedConversationID(conversations.last().id);
    QSet<QUuid> unread = m_unreadConversationIDs;
    for (const QUuid &id : removed)
        unread.remove(id);
    setUnreadConversationIDs(unread);
    persist();
    finishConversationSelection();
    emit conversationsDeleted(removed);
}

void ChatController::appendMessage(const WorkspaceMessage &message, const QUuid &conversationID)
{
    QList<ConversationThread> conversations = m_conversations;
    const auto target
            = std::find_if(conversations.begin(), conversations.end(),
                           [&](const ConversationThread &c) { return c.id == conversationID; });
    if (target == conversations.end())
        return;
    target->messages.append(message);
    target->updatedAt = codec::now();
    qsizetype total = 0;
    for (const auto &conversation : conversations)
        total += conversation.messages.size();
    // Over the limit the oldest messages go, first conversation first.
    for (auto &conversation : conversations) {
        while (total > WorkspacePersistenceStore::maximumMessages
               && !conversation.messages.isEmpty()) {
            conversation.messages.removeFirst();
            --total;
        }
    }
    replaceConversations(conversations);
}

// Composer

std::optional<PhotoAttachment> ChatController::pendingAttachment() const
{
    if (m_pendingAttachments.isEmpty())
        return std::nullopt;
    return m_pendingAttachments.first();
}

void ChatController::focusComposer()
{
    setComposerFocusRequest(m_composerFocusRequest + 1);
}

// Memory

void ChatController::updateCustomMemory(const QString &text)
{
    const QString bounded
            = text::scalarPrefix(text, WorkspacePersistenceStore::maximumCustomMemoryCharacters);
    if (bounded == m_customMemory)
        return;
    setCustomMemory(bounded);
    persist();
}

void ChatController::saveMemorySettings()
{
    setCustomMemory(text::scalarPrefix(text::trimmed(m_customMemory),
                                       WorkspacePersistenceStore::maximumCustomMemoryCharacters));
    persist();
}

// Preferences and the window

void ChatController::setResponseLanguage(const QString &code)
{
    const auto &all = AppLanguage::all();
    if (!std::any_of(all.cbegin(), all.cend(),
                     [&](const AppLanguage &language) { return language.id == code; }))
        return;
    WorkspacePreferences preferences = m_preferences;
    preferences.responseLanguageCode = code;
    setPreferences(preferences);
}

QLocale ChatController::interfaceLocale() const
{
    const QString code = m_preferences.responseLanguageCode;
    if (code == u"system" || code == u"auto")
        return QLocale::system();
    return QLocale(code);
}

void ChatController::openSettings(SettingsSection section)
{
    setSettingsSection(section);
    setIsShowingSettings(true);
}

void ChatController::copyMessage(const WorkspaceMessage &message)
{
    m_services.copyText(message.text);
}

} // namespace nimbra
