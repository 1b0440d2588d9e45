#pragma once

#include "settings/ui/SettingsCard.h"

#include <functional>

class QCheckBox;
class QComboBox;

namespace nimbra {

class ActivityIndicator;
class LocalSpeechController;
class SegmentedPicker;
class SettingsButton;
class SettingsLabel;
class StatusDot;
class VoiceSettings;

// "本地语音": the speech model's state and download, the voice, the speed, reading new answers
// aloud, a sample and a stop, the cache path and the last speech error. The model state is the
// speech controller's; the choices are the voice settings', which the window saves when it
// closes.
class LocalVoiceSettingsCard : public SettingsCard {
    Q_OBJECT
public:
    // `downloadModel`: the chat's download of the voice model (it reports a missing runtime
    // project on the chat's error line).
    LocalVoiceSettingsCard(LocalSpeechController *speech, VoiceSettings *voice,
                           std::function<void()> downloadModel, QWidget *parent = nullptr);

private:
    void refreshModel();
    void refreshChoices();
    void refreshActions();

    LocalSpeechController *m_speech;
    VoiceSettings *m_voice;
    StatusDot *m_dot;
    SettingsLabel *m_modelState;
    QWidget *m_downloading;
    SettingsButton *m_download;
    QComboBox *m_voicePicker;
    SegmentedPicker *m_speedPicker;
    QCheckBox *m_autoRead;
    SettingsButton *m_preview;
    SettingsButton *m_stop;
    SettingsLabel *m_error;
};

} // namespace nimbra
