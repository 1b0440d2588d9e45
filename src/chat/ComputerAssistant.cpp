/*
 * Takes agent requests that act on the computer and brings readings of WeChat's window into the
 * chat. handleRequest offers a text to two handlers in turn, and the one that takes it posts its
 * messages to the conversation given with the request. Blocking work runs as jobs, whose results
 * come back through whenDone or a Relay before they touch conversations or properties. Single and
 * repeated WeChat readings share analyzeCurrentWeChatWindow and its running flag, so they do not
 * overlap. The last good reading is kept, and analyzeRecognizedWeChatTextInChat can send its text
 * through the composer.
 */
#include "chat/ComputerAssistant.h"

#include "assistant/DeveloperAgentService.h"
#include "assistant/DoubaoAutomation.h"
#include "assistant/LocalIntegrationService.h"
#include "assistant/WindowTextReader.h"
#include "chat/ChatController.h"
#include "chat/Composer.h"
#include "chat/ConversationListModel.h"
#include "chat/WorkspaceSettings.h"
#include "messages/AccessibilityAnnouncer.h"
#include "platform/JobPool.h"
#include "platform/Notify.h"

#include <QPointer>
#include <QTimer>

namespace nimbra {

namespace {

// handleAgentApplicationLaunch tells a successful launch from other results by this opening alone,
// so it has to match the wording LocalIntegrationService returns.
const QString launchedPrefix = QStringLiteral("已打开");

// The starter used when the services bring none. The caller owns the timer through the returned
// handle, and the first tick comes after one full interval, not at once.
std::unique_ptr<QObject> startQTimer(std::chrono::milliseconds interval, std::function<void()> tick)
{
    auto timer = std::make_unique<QTimer>();
    timer->setInterval(interval);
    // With the timer as context as well as sender, the connection and the stored `tick` go when
    // the handle is destroyed.
    QObject::connect(timer.get(), &QTimer::timeout, timer.get(), std::move(tick));
    timer->start();
    return timer;
}

} // namespace

QString ComputerAssistant::weChatAnalysisInstruction()
{
    return QStringLiteral("请分析下面这段从当前可见微信窗口中识别出的对话。请总结重点、待办事项、"
                          "风险和建议回复；不要编造看不见的上下文。");
}

// The conversations, the composer and the settings are held by reference and must outlive this
// object.
ComputerAssistant::ComputerAssistant(std::shared_ptr<const ChatServices> services,
                                     ConversationListModel &conversations, Composer &composer,
                                     WorkspaceSettings &settings, Chat chat, QObject *parent)
    : QObject(parent),
      m_services(std::move(services)),
      m_conversations(conversations),
      m_composer(composer),
      m_settings(settings),
      m_chat(std::move(chat))
{ }

ComputerAssistant::~ComputerAssistant() = default;

void ComputerAssistant::post(const QString &text, const QUuid &conversationID, bool announced)
{
    m_conversations.appendMessage(WorkspaceMessage{.id = codec::newUuid(),
                                                   .role = WorkspaceMessage::Role::assistant,
                                                   .text = text,
                                                   .createdAt = codec::now()},
                                  conversationID);
    if (announced && m_services->announcer)
        m_services->announcer->announce(text);
}

// Requests

bool ComputerAssistant::handleRequest(const QString &text, AnswerMode mode,
                                      const QUuid &conversationID)
{
    // The short circuit gives a request to one taker: a text the developer agent accepts, even if
    // only to report a missing workspace, is not also tried as a launch.
    return handleDeveloperAgentRequest(text, mode, conversationID)
            || handleAgentApplicationLaunch(text, mode, conversationID);
}

bool ComputerAssistant::handleDeveloperAgentRequest(const QString &text, AnswerMode mode,
                                                    const QUuid &conversationID)
{
    // Only a reference to the shared pointer; the job below captures a copy, which keeps the
    // service alive while the build runs.
    const auto &developer = m_services->assistant.developer;
    if (mode != AnswerMode::agent || !developer)
        return false;
    const auto request = DeveloperAgentService::parseXcodeAppRequest(text);
    if (!request)
        return false;
    const std::optional<QString> workspace = m_settings.preferences().agentWorkspacePath;
    if (!workspace) {
        m_chat.showError(DeveloperAgentService::missingWorkspaceText());
        return true;
    }
    // Posted before the job starts, so the notice stands ahead of the outcome in the conversation.
    // Only the outcome is announced.
    post(DeveloperAgentService::planningNotice(developer->canBuildStarter()), conversationID,
         false);
    // Nothing cancels it: the build runs until its tool exits, and its outcome is posted unless
    // the window has gone meanwhile.
    const auto made = m_services->jobs->run(
            [developer, request = *request, workspace = *workspace](const JobStop &) {
                return developer->createStarterApp(request, workspace);
            });
    whenDone(made, this,
             [this, conversationID](const QString &result) { post(result, conversationID, true); });
    return true;
}

bool ComputerAssistant::handleAgentApplicationLaunch(const QString &text, AnswerMode mode,
                                                     const QUuid &conversationID)
{
    const auto &applications = m_services->assistant.applications;
    if (mode != AnswerMode::agent || !applications)
        return false;
    // Opens the application here and now.
    const std::optional<QString> result
            = LocalIntegrationService::launchRequestedApplication(text, *applications);
    // Without a result the request is left untaken. Any result, launched or not, is posted and
    // ends the request.
    if (!result)
        return false;
    // Not announced here, because the announcement follows once the error line has gone; passing
    // true would speak the result twice.
    post(*result, conversationID, false);
    m_chat.dismissError();
    if (m_services->announcer)
        m_services->announcer->announce(*result);
    // The hand-off needs both a message found in the text and a launch that worked: a result such
    // as "已打开豆包" passes the prefix check, while one with another opening ends with the posted
    // result.
    const std::optional<QString> message = DoubaoAutomation::requestedDoubaoMessage(text);
    if (message && result->startsWith(launchedPrefix))
        startDoubaoHandOff(*message, text, conversationID);
    return true;
}

void ComputerAssistant::startDoubaoHandOff(const QString &message, const QString &request,
                                           const QUuid &conversationID)
{
    const auto &doubao = m_services->assistant.doubao;
    if (!doubao)
        return;
    // Each step comes back in the order the hand-off reports it. The hand-off runs to its end
    // whatever happens meanwhile; it stops waiting only when the application quits.
    m_services->jobs->run([doubao, message, request, relay = Relay(this), this,
                           conversationID](const JobStop &stop) {
        doubao->handOff(
                message, request,
                [&relay, this, conversationID](DoubaoAutomation::Step step, const QString &text) {
                    // The step callback runs inside the job, while post changes the conversations
                    // and may use the announcer, so each step travels through the relay instead of
                    // calling post directly.
                    relay.post([this, conversationID, step, text] {
                        post(text, conversationID, step != DoubaoAutomation::Step::waiting);
                    });
                },
                [stop] { return stop.isRequested(); });
    });
}

// The agent workspace

void ComputerAssistant::chooseAgentWorkspace()
{
    if (!m_services->panels)
        return;
    m_services->panels->openFolder(
            FilePanels::Request{.prompt = QStringLiteral("选择工作区"),
                                .message = QStringLiteral("Nimbra Agent 只会读取你选择的文件夹。")},
            [guard = QPointer(this)](const std::optional<QString> &folder) {
                // The dialog may answer after this object has gone, and a cancelled one brings no
                // folder.
                if (!guard || !folder)
                    return;
                // Read when the dialog answers, not when it opens: setPreferences takes the whole
                // set, and an older copy would undo changes made meanwhile.
                WorkspacePreferences preferences = guard->m_settings.preferences();
                preferences.agentWorkspacePath = *folder;
                guard->m_settings.setPreferences(preferences);
            });
}

void ComputerAssistant::clearAgentWorkspace()
{
    // With the path gone, a request to make an application ends in the missing-workspace error
    // until a folder is chosen again.
    WorkspacePreferences preferences = m_settings.preferences();
    preferences.agentWorkspacePath = std::nullopt;
    m_settings.setPreferences(preferences);
}

// WeChat

void ComputerAssistant::beginWeChatWindowAnalysis()
{
    if (m_services->assistant.openWeChat)
        m_services->assistant.openWeChat();
    analyzeCurrentWeChatWindow(false);
}

void ComputerAssistant::analyzeCurrentWeChatWindow(bool silent)
{
    // The flag is the only guard: a call while a reading runs is dropped, not queued.
    if (m_isAnalyzingWeChatWindow)
        return;
    setIsAnalyzingWeChatWindow(true);
    using Outcome = tl::expected<WeChatWindowAnalysis, WindowReadingFailure>;
    const auto reading = m_services->jobs->run(
            [reader = m_services->assistant.windowReader](const JobStop &) -> Outcome {
                // A missing reader is returned as an ordinary failure, so the handler below still
                // runs and resets the flag.
                if (!reader)
                    return tl::unexpected(
                            WindowReadingFailure(LocalIntegrationError::weChatWindowUnavailable()));
                return reader->analyzeVisibleWeChatWindow();
            });
    whenDone(reading, this, [this, silent](const Outcome &outcome) {
        // Reset on success and failure alike; left set, it would make each later reading be
        // dropped.
        setIsAnalyzingWeChatWindow(false);
        if (outcome) {
            setWeChatWindowAnalysis(*outcome);
            // A silent reading that succeeds clears the error line too; a silent one that fails
            // leaves both the line and the earlier reading alone.
            m_chat.showError(std::nullopt);
        } else if (!silent) {
            m_chat.showError(description(outcome.error()));
        }
    });
}

void ComputerAssistant::setContinuousWeChatAnalysis(bool enabled)
{
    setIsContinuouslyAnalyzingWeChat(enabled);
    // Destroying the old timer first means that switching on twice restarts the interval instead
    // of leaving two timers running.
    m_weChatMonitor.reset();
    if (!enabled)
        return;
    if (m_services->assistant.openWeChat)
        m_services->assistant.openWeChat();
    // This first reading is not silent, so a failure shows once when the user switches on, and not
    // again at each tick.
    analyzeCurrentWeChatWindow(false);
    // The branches differ in type, so the conditional makes a temporary, which the const reference
    // keeps alive to the end of the function.
    const RepeatingTimerStarter &start
            = m_services->assistant.startTimer ? m_services->assistant.startTimer : startQTimer;
    // Ticks do not wait for a reading: if the first one takes 9 seconds, those at 4 and 8 seconds
    // are dropped and the one at 12 starts the next.
    m_weChatMonitor = start(weChatAnalysisInterval, [guard = QPointer(this)] {
        if (guard)
            guard->analyzeCurrentWeChatWindow(true);
    });
}

void ComputerAssistant::analyzeRecognizedWeChatTextInChat()
{
    if (!m_weChatWindowAnalysis)
        return;
    const QString text = m_weChatWindowAnalysis->recognizedText;
    setContinuousWeChatAnalysis(false);
    emit weChatTextMovedToChat();
    // Must come before the draft is set, since entering a conversation afresh empties the
    // composer.
    m_conversations.newConversation();
    // Both are refused while an answer runs: the text then waits in the composer.
    m_composer.setMode(AnswerMode::assistant);
    m_composer.setDraft(weChatAnalysisInstruction() + QStringLiteral("\n\n") + text);
    m_chat.sendDraft();
}

void ComputerAssistant::setWeChatWindowAnalysis(const std::optional<WeChatWindowAnalysis> &value)
{
    assignAndNotify(this, m_weChatWindowAnalysis, value,
                    &ComputerAssistant::weChatWindowAnalysisChanged);
}

void ComputerAssistant::setIsAnalyzingWeChatWindow(bool value)
{
    assignAndNotify(this, m_isAnalyzingWeChatWindow, value,
                    &ComputerAssistant::isAnalyzingWeChatWindowChanged);
}

// Tells whether repeated reading is switched on; between two readings it stays true while
// m_isAnalyzingWeChatWindow is false.
void ComputerAssistant::setIsContinuouslyAnalyzingWeChat(bool value)
{
    assignAndNotify(this, m_isContinuouslyAnalyzingWeChat, value,
                    &ComputerAssistant::isContinuouslyAnalyzingWeChatChanged);
}

} // namespace nimbra
