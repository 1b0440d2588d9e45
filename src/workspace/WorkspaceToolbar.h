#pragma once

#include "settings/SettingsSection.h"
#include "storage/WorkspaceEnums.h"

#include <QWidget>

#include <functional>

class QActionGroup;
class QMenu;

namespace nimbra {

class CapsuleMenuButton;
class ChatController;
class ElidedLabel;
class GlassButton;

// Opens the settings window at a section (the window's presentation state does it).
using OpenSettings = std::function<void(SettingsSection)>;

// The row at the top of the chat pane: the conversation's title and message count, the local
// badge, the answer source, the pairing and memory settings, the answer-mode menu and the
// conversation's actions. Reads everything from the controller's parts and redraws in place when
// they change; every control is one controller call (or opens the settings).
class WorkspaceToolbar : public QWidget {
    Q_OBJECT
public:
    static constexpr int rowHeight = 58;

    WorkspaceToolbar(ChatController &chat, OpenSettings openSettings, QWidget *parent = nullptr);

    QMenu *modeMenu() const { return m_modeMenu; }
    QMenu *actionsMenu() const { return m_actionsMenu; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void buildMenus();
    void refreshConversation();
    void refreshProvider();
    void refreshMemory();
    void refreshMode();
    void refreshGenerating();
    void refreshColors();
    void fitControls();

    ChatController &m_chat;
    OpenSettings m_openSettings;

    QWidget *m_titleBlock = nullptr;
    ElidedLabel *m_title = nullptr;
    ElidedLabel *m_subtitle = nullptr;
    QWidget *m_badge = nullptr;
    GlassButton *m_provider = nullptr;
    GlassButton *m_pairing = nullptr;
    GlassButton *m_memory = nullptr;
    CapsuleMenuButton *m_modeButton = nullptr;
    CapsuleMenuButton *m_actionsButton = nullptr;
    QMenu *m_modeMenu = nullptr;
    QActionGroup *m_modeGroup = nullptr;
    QMenu *m_actionsMenu = nullptr;
    QAction *m_pairingAction = nullptr;
    QAction *m_memoryAction = nullptr;
};

} // namespace nimbra
