#pragma once

#include "settings/SettingsSection.h"
#include "storage/WorkspaceEnums.h"

#include <QMap>
#include <QWidget>

class QComboBox;
class QPushButton;

namespace nimbra {

class ChatController;
class LocalSpeechController;
class ReadinessLabel;
class SettingsLabel;
class VoiceSettings;

// The "回答" section: the answer source with a way to the cloud API section, the default answer
// mode, the local voice card (when the voice part is there), the two model cards, an overview of
// the answer modes and the readiness of each local capability with a re-check.
class AnswerSettingsSection : public QWidget {
    Q_OBJECT
public:
    AnswerSettingsSection(ChatController *controller, LocalSpeechController *speech,
                          VoiceSettings *voice, QWidget *parent = nullptr);

signals:
    // "打开 API 设置": the window switches to that section in place.
    void openSectionRequested(SettingsSection section);

private:
    void refreshSource();
    void refreshDefaultMode();
    void refreshCapabilities();

    ChatController *m_controller;
    SettingsLabel *m_sourceLine;
    QComboBox *m_defaultMode;
    QMap<LocalCapability, ReadinessLabel *> m_readiness;
    QPushButton *m_recheck;
};

} // namespace nimbra
