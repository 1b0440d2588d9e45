/*
 * Declares two QObject adapters that implement the settings interfaces by forwarding to chat
 * objects they refer to but do not own.
 */
#pragma once

#include "settings/ui/VoiceSettings.h"
#include "settings/ui/WeChatAnalysisSource.h"

namespace nimbra {

// Forward declarations are enough here, since the classes hold references; the member calls are in
// the .cpp.
class ComputerAssistant;
class VoiceChat;

// The settings window's voice choices, read from and written to the window's voice part.
class ChatVoiceSettings : public VoiceSettings {
    Q_OBJECT
public:
    explicit ChatVoiceSettings(VoiceChat &voice, QObject *parent = nullptr);

    LocalVoicePreset selectedVoice() const override;
    void setSelectedVoice(LocalVoicePreset voice) override;
    SpeechRatePreset selectedVoiceSpeed() const override;
    void setSelectedVoiceSpeed(SpeechRatePreset speed) override;
    bool autoReadResponses() const override;
    void setAutoReadResponses(bool value) override;
    void previewSelectedVoice() override;
    void saveVoiceSettings() override;

private:
    // Must outlive this adapter: Qt drops the signal connections when the voice object is
    // destroyed, but the getters and setters would still go through the reference.
    VoiceChat &m_voice;
};

// The settings window's WeChat card over the window's computer assistant.
class ChatWeChatAnalysis : public WeChatAnalysisSource {
    Q_OBJECT
public:
    explicit ChatWeChatAnalysis(ComputerAssistant &assistant, QObject *parent = nullptr);

    std::optional<WeChatWindowAnalysis> weChatWindowAnalysis() const override;
    bool isAnalyzingWeChatWindow() const override;
    bool isContinuouslyAnalyzingWeChat() const override;
    void beginWeChatWindowAnalysis() override;
    void setContinuousWeChatAnalysis(bool enabled) override;
    void analyzeRecognizedWeChatTextInChat() override;

private:
    // Not owned, and bound for life: another assistant needs another adapter.
    ComputerAssistant &m_assistant;
};

} // namespace nimbra
