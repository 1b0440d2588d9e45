/*
 * Adapters that let the settings interfaces read and drive the chat objects. Each keeps just a
 * reference and caches nothing, so a getter asks the chat object on every call and a setter hands
 * its value straight on. Changes travel back the other way: several signals of the chat object are
 * joined into the base class's one changed.
 */
#include "app/shell/SettingsSources.h"

#include "chat/ComputerAssistant.h"
#include "chat/VoiceChat.h"

namespace nimbra {

ChatVoiceSettings::ChatVoiceSettings(VoiceChat &voice, QObject *parent)
    : VoiceSettings(parent), m_voice(voice)
{
    // The setters below announce nothing themselves: listeners hear of a new value when VoiceChat
    // signals it, whoever set it.
    connect(&voice, &VoiceChat::selectedVoiceChanged, this, &VoiceSettings::changed);
    connect(&voice, &VoiceChat::selectedVoiceSpeedChanged, this, &VoiceSettings::changed);
    connect(&voice, &VoiceChat::autoReadResponsesChanged, this, &VoiceSettings::changed);
}

LocalVoicePreset ChatVoiceSettings::selectedVoice() const
{
    return m_voice.selectedVoice();
}
void ChatVoiceSettings::setSelectedVoice(LocalVoicePreset voice)
{
    m_voice.setSelectedVoice(voice);
}
SpeechRatePreset ChatVoiceSettings::selectedVoiceSpeed() const
{
    return m_voice.selectedVoiceSpeed();
}
void ChatVoiceSettings::setSelectedVoiceSpeed(SpeechRatePreset speed)
{
    m_voice.setSelectedVoiceSpeed(speed);
}
bool ChatVoiceSettings::autoReadResponses() const
{
    return m_voice.autoReadResponses();
}
void ChatVoiceSettings::setAutoReadResponses(bool value)
{
    m_voice.setAutoReadResponses(value);
}
void ChatVoiceSettings::previewSelectedVoice()
{
    m_voice.previewSelectedVoice();
}
// No setter here calls this, so a caller that relies on an explicit save has to make it after the
// last change.
void ChatVoiceSettings::saveVoiceSettings()
{
    m_voice.saveVoiceSettings();
}

ChatWeChatAnalysis::ChatWeChatAnalysis(ComputerAssistant &assistant, QObject *parent)
    : WeChatAnalysisSource(parent), m_assistant(assistant)
{
    // One connection for each of the three getters below; a getter added without its own would
    // leave listeners showing an old value.
    connect(&assistant, &ComputerAssistant::weChatWindowAnalysisChanged, this,
            &WeChatAnalysisSource::changed);
    connect(&assistant, &ComputerAssistant::isAnalyzingWeChatWindowChanged, this,
            &WeChatAnalysisSource::changed);
    connect(&assistant, &ComputerAssistant::isContinuouslyAnalyzingWeChatChanged, this,
            &WeChatAnalysisSource::changed);
}

std::optional<WeChatWindowAnalysis> ChatWeChatAnalysis::weChatWindowAnalysis() const
{
    return m_assistant.weChatWindowAnalysis();
}
bool ChatWeChatAnalysis::isAnalyzingWeChatWindow() const
{
    return m_assistant.isAnalyzingWeChatWindow();
}
bool ChatWeChatAnalysis::isContinuouslyAnalyzingWeChat() const
{
    return m_assistant.isContinuouslyAnalyzingWeChat();
}
void ChatWeChatAnalysis::beginWeChatWindowAnalysis()
{
    m_assistant.beginWeChatWindowAnalysis();
}
void ChatWeChatAnalysis::setContinuousWeChatAnalysis(bool enabled)
{
    m_assistant.setContinuousWeChatAnalysis(enabled);
}
void ChatWeChatAnalysis::analyzeRecognizedWeChatTextInChat()
{
    m_assistant.analyzeRecognizedWeChatTextInChat();
}

} // namespace nimbra
