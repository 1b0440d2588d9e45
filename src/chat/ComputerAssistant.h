#pragma once

#include "assistant/WeChatWindowAnalysis.h"
#include "chat/ChatTypes.h"

#include <QObject>
#include <QString>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace nimbra {

class ApplicationCatalog;
class Composer;
class ConversationListModel;
class DeveloperAgentService;
class DoubaoAutomation;
class WindowTextReader;
class WorkspaceSettings;
struct ChatServices;

// Calls `tick` on the main thread every `interval` until the returned handle is destroyed.
using RepeatingTimerStarter = std::function<std::unique_ptr<QObject>(
        std::chrono::milliseconds interval, std::function<void()> tick)>;

// What the computer assistant's part of the chat works with. Each service left out is a part of
// the computer this program cannot reach: its requests are not taken, and its readings find
// nothing.
struct ComputerAssistantServices {
    // Where requested applications are looked up and started (on the main thread).
    std::shared_ptr<const ApplicationCatalog> applications;
    // Starts WeChat when it is installed; returns at once.
    std::function<void()> openWeChat;
    // Reads WeChat's visible window; blocks, so it runs in jobs.
    std::shared_ptr<const WindowTextReader> windowReader;
    // Types into Doubao and reads its answer; blocks, so it runs in jobs.
    std::shared_ptr<const DoubaoAutomation> doubao;
    // Makes, builds and opens a starter application; blocks, so it runs in jobs.
    std::shared_ptr<const DeveloperAgentService> developer;
    // None: a QTimer.
    RepeatingTimerStarter startTimer;
};

// The computer assistant's side of the chat: agent requests that open an application (and hand a
// message to Doubao), requests to make an application, the agent workspace folder, and the
// reading of WeChat's visible window once or every few seconds, with its hand-over to a new
// conversation. Result messages go to the conversation of their request, which need not be the
// one on screen when a background step ends.
class ComputerAssistant : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::optional<WeChatWindowAnalysis> weChatWindowAnalysis READ weChatWindowAnalysis
                       NOTIFY weChatWindowAnalysisChanged)
    Q_PROPERTY(bool isAnalyzingWeChatWindow READ isAnalyzingWeChatWindow NOTIFY
                       isAnalyzingWeChatWindowChanged)
    Q_PROPERTY(bool isContinuouslyAnalyzingWeChat READ isContinuouslyAnalyzingWeChat WRITE
                       setContinuousWeChatAnalysis NOTIFY isContinuouslyAnalyzingWeChatChanged)

public:
    // What the part uses of the rest of the chat.
    struct Chat {
        ErrorReport showError;
        std::function<void()> dismissError; // the error line and the failed request go
        std::function<void()> sendDraft;
    };

    static constexpr std::chrono::milliseconds weChatAnalysisInterval{4000};
    static QString weChatAnalysisInstruction();

    ComputerAssistant(std::shared_ptr<const ChatServices> services,
                      ConversationListModel &conversations, Composer &composer,
                      WorkspaceSettings &settings, Chat chat, QObject *parent = nullptr);
    ~ComputerAssistant() override;

    // The latest successful reading; a failed one keeps it, nothing clears it.
    const std::optional<WeChatWindowAnalysis> &weChatWindowAnalysis() const
    {
        return m_weChatWindowAnalysis;
    }
    bool isAnalyzingWeChatWindow() const { return m_isAnalyzingWeChatWindow; }
    bool isContinuouslyAnalyzingWeChat() const { return m_isContinuouslyAnalyzingWeChat; }

    // The send's hook, after the user's message was appended: the developer agent first, then
    // the application launcher. True when one took the request, which then gets no model answer.
    bool handleRequest(const QString &text, AnswerMode mode, const QUuid &conversationID);
    bool handleDeveloperAgentRequest(const QString &text, AnswerMode mode,
                                     const QUuid &conversationID);
    bool handleAgentApplicationLaunch(const QString &text, AnswerMode mode,
                                      const QUuid &conversationID);

    // Asks for the folder agent runs may read and the developer agent writes into; a cancelled
    // dialog keeps the folder.
    void chooseAgentWorkspace();
    void clearAgentWorkspace();

    // Opens WeChat and reads its window at once, without waiting for it to come up.
    void beginWeChatWindowAnalysis();
    // One reading in a job; dropped while one runs. A silent reading reports no failure.
    void analyzeCurrentWeChatWindow(bool silent = false);
    // On: opens WeChat, reads at once, then silently every four seconds. Off: no more ticks (a
    // reading under way still ends and is kept).
    void setContinuousWeChatAnalysis(bool enabled);
    // Sends the latest reading's whole text, after the instruction, in a new conversation in the
    // assistant mode; nothing without a reading.
    void analyzeRecognizedWeChatTextInChat();

signals:
    void weChatWindowAnalysisChanged();
    void isAnalyzingWeChatWindowChanged();
    void isContinuouslyAnalyzingWeChatChanged();
    // The recognised text went to a new conversation: the settings close.
    void weChatTextMovedToChat();

private:
    // An assistant message to the conversation; the screen reader hears it when `announced`.
    void post(const QString &text, const QUuid &conversationID, bool announced);
    void startDoubaoHandOff(const QString &message, const QString &request,
                            const QUuid &conversationID);
    void setWeChatWindowAnalysis(const std::optional<WeChatWindowAnalysis> &value);
    void setIsAnalyzingWeChatWindow(bool value);
    void setIsContinuouslyAnalyzingWeChat(bool value);

    std::shared_ptr<const ChatServices> m_services;
    ConversationListModel &m_conversations;
    Composer &m_composer;
    WorkspaceSettings &m_settings;
    Chat m_chat;

    std::optional<WeChatWindowAnalysis> m_weChatWindowAnalysis;
    bool m_isAnalyzingWeChatWindow = false;
    bool m_isContinuouslyAnalyzingWeChat = false;
    std::unique_ptr<QObject> m_weChatMonitor; // the repeating reading's timer
};

} // namespace nimbra
