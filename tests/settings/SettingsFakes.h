#pragma once

#include "settings/ui/VoiceSettings.h"
#include "settings/ui/WeChatAnalysisSource.h"

#include <QStringList>

namespace nimbra::test {

// The voice choices in memory, counting the saves.
class FakeVoiceSettings : public VoiceSettings {
public:
    LocalVoicePreset voice = LocalVoicePreset::xiaoxiao;
    SpeechRatePreset speed = SpeechRatePreset::natural;
    bool autoRead = false;
    int saves = 0;
    int previews = 0;

    LocalVoicePreset selectedVoice() const override { return voice; }
    void setSelectedVoice(LocalVoicePreset value) override
    {
        voice = value;
        emit changed();
    }
    SpeechRatePreset selectedVoiceSpeed() const override { return speed; }
    void setSelectedVoiceSpeed(SpeechRatePreset value) override
    {
        speed = value;
        emit changed();
    }
    bool autoReadResponses() const override { return autoRead; }
    void setAutoReadResponses(bool value) override
    {
        autoRead = value;
        emit changed();
    }
    void previewSelectedVoice() override { ++previews; }
    void saveVoiceSettings() override { ++saves; }
};

// A WeChat window that reads as the test says, with a timer the test fires: a reading begins
// with begin(), lands with finishReading(); the continuous mode reads once at once and then at
// every tick() (the 4-s timer), a tick while a reading runs being dropped.
class FakeWeChatAnalysis : public WeChatAnalysisSource {
public:
    std::optional<WeChatWindowAnalysis> analysis;
    bool analyzing = false;
    bool continuous = false;
    int readingsStarted = 0;
    int silentReadings = 0;
    int handOvers = 0;
    QStringList lines; // what the next reading finds

    std::optional<WeChatWindowAnalysis> weChatWindowAnalysis() const override { return analysis; }
    bool isAnalyzingWeChatWindow() const override { return analyzing; }
    bool isContinuouslyAnalyzingWeChat() const override { return continuous; }
    void beginWeChatWindowAnalysis() override { startReading(false); }
    void setContinuousWeChatAnalysis(bool enabled) override
    {
        continuous = enabled;
        emit changed();
        if (enabled)
            startReading(false);
    }
    void analyzeRecognizedWeChatTextInChat() override
    {
        if (!analysis)
            return;
        ++handOvers;
        setContinuousWeChatAnalysis(false);
    }

    // The 4-s timer fires.
    void tick()
    {
        if (continuous)
            startReading(true);
    }
    void finishReading(double capturedAt)
    {
        if (!analyzing)
            return;
        analyzing = false;
        analysis = WeChatWindowAnalysis{lines.join(u'\n'), qint64(lines.size()), capturedAt};
        emit changed();
    }

private:
    void startReading(bool silent)
    {
        if (analyzing)
            return;
        ++readingsStarted;
        if (silent)
            ++silentReadings;
        analyzing = true;
        emit changed();
    }
};

} // namespace nimbra::test
