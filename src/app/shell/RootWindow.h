#pragma once

#include "app/shell/NimbraCommands.h"
#include "app/shell/WindowState.h"
#include "chat/ChatController.h"

#include <QMainWindow>
#include <QUrl>

#include <functional>
#include <optional>

class QDialog;
class QSplitter;
class QTimer;
class QStackedWidget;

namespace nimbra {

class AppUpdateService;
class ChatVoiceSettings;
class ChatWeChatAnalysis;
class ConversationSidebar;
class SheetHost;
class UserDefaults;
class WorkspacePane;

// The application's window. It owns the window's chat controller (made when the window is, and
// released with it: the window deletes itself when closed) and its presentation state, shows the
// sign-in screen until the owner is signed in and the working layout after, hosts the window's
// sheets, applies the reply language, accent and appearance, starts the account services when first
// shown, handles nimbra links, feeds the desktop pet's status line and gives the menu commands
// their actions.
//
// The sign-in gate is not access control: the menu, the settings and the links work while signed
// out as well.
class RootWindow : public QMainWindow, public WindowActions {
    Q_OBJECT
public:
    static inline const QString firstRunSetupKey = QStringLiteral("hasCompletedFirstRunSetupV2");
    // Where the window was and how large, as saveGeometry() gives it; restored by the next window.
    static inline const QString geometryKey = QStringLiteral("windowGeometry");

    // `services` are what the chat controller is made with, given by the composition root; the
    // window adds its own file dialogs when none are given. Pending workspace saves are written
    // before the controller loads the workspace, so a window made again never reads a state older
    // than the last one saved.
    explicit RootWindow(ChatServices services, QWidget *parent = nullptr);
    // Makes the window's update service (the window is its parent); none: the window offers no
    // updates.
    using MakeUpdateService = std::function<AppUpdateService *(QWidget *window)>;
    RootWindow(ChatServices services, MakeUpdateService makeUpdates, QWidget *parent = nullptr);
    ~RootWindow() override;

    ChatController *controller() const { return m_controller; }
    WindowState *windowState() const { return m_state; }
    SheetHost *sheets() const { return m_sheets; }
    // Whether the working layout (not the sign-in screen) is shown.
    bool isShowingWorkspace() const;
    QSplitter *splitView() const { return m_split; }
    QWidget *sidebarColumn() const { return m_sidebar; }
    QWidget *detailColumn() const { return m_detail; }
    WorkspacePane *workspacePane() const { return m_pane; }
    ConversationSidebar *sidebar() const { return m_sidebarView; }
    AppUpdateService *updates() const { return m_updates; }

    // A link the application was opened with: nimbra://wechat-analyze (scheme and host in any
    // case, anything after them ignored) opens the connection settings and starts the WeChat
    // window analysis; every other link is ignored without a message.
    void handleDeepLink(const QUrl &url);
    static bool isWeChatAnalyzeLink(const QUrl &url);

    // WindowActions: what the menu commands do in this window.
    void newConversation() override;
    void searchConversations() override;
    void toggleSidebar() override;
    void openSettings() override;
    void focusComposer() override;
    void setAnswerMode(AnswerMode mode) override;

    // Writes the window's size and place to the user defaults now (quitting does not wait for
    // the pause after a move).
    void storeGeometry();

protected:
    void showEvent(QShowEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildLayout();
    void buildSidebar();
    void refreshSearchFocus();
    void attachSheets();
    QDialog *makeSettingsView(QWidget *window);
    void refreshGate();
    void refreshPreferences();
    void refreshColumns();
    void columnsMovedByUser();
    bool needsFirstRunSetup() const;
    void refreshPetForGenerating();
    void refreshPetForImageModel();

    WindowState *m_state = nullptr;
    ChatController *m_controller = nullptr;
    UserDefaults *m_defaults = nullptr;
    SheetHost *m_sheets = nullptr;
    QStackedWidget *m_stack = nullptr;
    QWidget *m_onboarding = nullptr;
    QSplitter *m_split = nullptr;
    QWidget *m_sidebar = nullptr;
    QWidget *m_detail = nullptr;
    WorkspacePane *m_pane = nullptr;
    // What the settings window reads the voice choices and the WeChat reading through.
    ChatVoiceSettings *m_voiceSettings = nullptr;
    ChatWeChatAnalysis *m_weChat = nullptr;
    ConversationSidebar *m_sidebarView = nullptr;
    // The window's update service, polled from the first showing on; none in windows without
    // updates.
    AppUpdateService *m_updates = nullptr;
    std::function<QDialog *(QWidget *window)> m_makeCamera; // the camera sheet of one showing
    QTimer *m_geometrySave = nullptr; // a pause after the last move or resize
    bool m_hasAppeared = false;
    bool m_reportFirstPaint = false;
    std::optional<bool> m_lastGenerating;
    std::optional<bool> m_lastInstallingImageModel;
    QString m_dataFolder; // where the workspace is kept, for the settings' data section
    std::shared_ptr<FilePanels> m_panels;
};

} // namespace nimbra
