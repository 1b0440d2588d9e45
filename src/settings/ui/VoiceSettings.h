#pragma once

#include "voice/VoicePresets.h"

#include <QObject>

namespace nimbra {

// The reading-aloud preferences the local voice card edits: the voice, the speed and whether new
// answers are read aloud. A choice changes only the value in memory; saveVoiceSettings() stores
// the three (the settings window calls it when it closes). The chat controller's voice part
// provides it; tests give their own.
class VoiceSettings : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual LocalVoicePreset selectedVoice() const = 0;
    virtual void setSelectedVoice(LocalVoicePreset voice) = 0;
    virtual SpeechRatePreset selectedVoiceSpeed() const = 0;
    virtual void setSelectedVoiceSpeed(SpeechRatePreset speed) = 0;
    virtual bool autoReadResponses() const = 0;
    virtual void setAutoReadResponses(bool value) = 0;
    // Reads the sample sentence with the voice and speed chosen now.
    virtual void previewSelectedVoice() = 0;
    // Stores the three choices in the user defaults.
    virtual void saveVoiceSettings() = 0;

signals:
    // Any of the three values changed.
    void changed();
};

} // namespace nimbra
