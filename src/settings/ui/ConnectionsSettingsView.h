#pragma once

#include "settings/ui/SettingsView.h"

#include <QWidget>

class QLabel;
class QProgressBar;

namespace nimbra {

class ActivityIndicator;
class ChatController;
class SettingsButton;
class SettingsLabel;
class SymbolGlyph;

// The "连接与插件" section: the account page, the computer-assistant plug-in card with the folder
// agent runs may read, the computer-assistant capability and its download, and the WeChat window
// card. Keeps nothing: every value is read from the chat controller's parts.
class ConnectionsSettingsView : public QWidget {
    Q_OBJECT
public:
    ConnectionsSettingsView(ChatController *controller, const SettingsViewParts &parts,
                            QWidget *parent = nullptr);

    // Ready when both the assistant and the vision capability are.
    bool computerAssistantCapabilityIsReady() const;

private:
    void refreshWorkspace();
    void refreshCapability();

    ChatController *m_controller;
    SettingsButton *m_chooseWorkspace;
    QWidget *m_workspaceRows;
    QLabel *m_workspacePath;
    SymbolGlyph *m_capabilityIcon;
    SettingsLabel *m_capabilityTitle;
    ActivityIndicator *m_capabilitySpinner;
    SettingsButton *m_capabilityDownload;
    QProgressBar *m_capabilityProgress;
    SettingsLabel *m_capabilityStatus;
};

} // namespace nimbra
