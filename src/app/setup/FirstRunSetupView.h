#pragma once

#include "app/setup/PermissionChecklistModel.h"

#include <QDialog>

#include <functional>

class QPushButton;

namespace nimbra {

class CloudSettings;
class InstallProgressRow;
class LocalCapabilities;
class LocalSpeechController;

// The one-time setup sheet shown over the window after the first sign-in: the answer source and a
// cloud key (the cloud API page), the three permissions the computer assistant and the voice
// features need, and one button for the recommended local installs. Nothing on it has to be done:
// "进入 Nimbra" (also Return, from anywhere in the sheet) runs `complete`, and that is the only way
// out. The user cannot dismiss it: Escape, reject() and the window manager's close are ignored,
// and it has no close button. Its owner removes it with accept(), done() or close().
// Under the install button the sheet shows each install's status and progress as the local
// capabilities and the speech controller (the voice model) publish them.
//
// A fixed 720 x 650; only the middle scrolls. Open it with open().
class FirstRunSetupView : public QDialog {
    Q_OBJECT
public:
    // Reads the system's permissions and the desktop's facts.
    FirstRunSetupView(LocalCapabilities *capabilities, CloudSettings *cloud,
                      LocalSpeechController *speech, std::function<void()> complete,
                      QWidget *parent = nullptr);
    // Reads the permissions and the desktop's facts from the given sources (tests pass fakes).
    FirstRunSetupView(LocalCapabilities *capabilities, CloudSettings *cloud,
                      LocalSpeechController *speech, std::function<void()> complete,
                      PermissionSources permissions, QWidget *parent = nullptr);

    PermissionChecklistModel *permissions() const { return m_permissions; }

public slots:
    void reject() override;

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    QWidget *makeHeader();
    QWidget *makeCards();
    QWidget *makePermissionCard();
    QWidget *makeInstallCard();
    QWidget *makeFooter();
    void refreshColors();
    void refreshInstalls();

    LocalCapabilities *m_capabilities;
    CloudSettings *m_cloud;
    LocalSpeechController *m_speech;
    std::function<void()> m_complete;
    PermissionChecklistModel *m_permissions;
    QPushButton *m_finishButton = nullptr;
    InstallProgressRow *m_visionProgress = nullptr;
    InstallProgressRow *m_imageProgress = nullptr;
    InstallProgressRow *m_voiceProgress = nullptr;
    bool m_installPressed = false;
};

} // namespace nimbra
