/*
 * Maps the voice and speed presets to the texts the user sees and to the values speech synthesis
 * and playback need. Each function is a plain switch without state. Apart from languageCode, the
 * switches have no default, so a compiler can warn when a new preset is not handled; the return
 * after them covers values outside the enumeration.
 */
#include "voice/VoicePresets.h"

namespace nimbra {

namespace voicePreset {

QString displayName(LocalVoicePreset voice)
{
    switch (voice) {
    case LocalVoicePreset::xiaoxiao: return QStringLiteral("晓晓 · 温柔女声");
    case LocalVoicePreset::xiaobei: return QStringLiteral("晓北 · 清亮女声");
    case LocalVoicePreset::yunxi: return QStringLiteral("云希 · 北京男声");
    case LocalVoicePreset::yunyang: return QStringLiteral("云扬 · 沉稳男声");
    case LocalVoicePreset::heart: return QStringLiteral("瑞安 · 英语男声");
    case LocalVoicePreset::adam: return QStringLiteral("艾登 · 英语男声");
    }
    return {};
}

// These are identifiers for the model, not display text, so they must stay exactly as spelled,
// underscore included.
QString modelVoice(LocalVoicePreset voice)
{
    switch (voice) {
    case LocalVoicePreset::xiaoxiao: return QStringLiteral("Vivian");
    case LocalVoicePreset::xiaobei: return QStringLiteral("Serena");
    case LocalVoicePreset::yunxi: return QStringLiteral("Dylan");
    case LocalVoicePreset::yunyang: return QStringLiteral("Uncle_Fu");
    case LocalVoicePreset::heart: return QStringLiteral("Ryan");
    case LocalVoicePreset::adam: return QStringLiteral("Aiden");
    }
    return {};
}

QString languageCode(LocalVoicePreset voice)
{
    switch (voice) {
    case LocalVoicePreset::heart:
    case LocalVoicePreset::adam: return QStringLiteral("English");
    // A newly added preset counts as Chinese until it is listed above.
    default: return QStringLiteral("Chinese");
    }
}

} // namespace voicePreset

namespace ratePreset {

QString displayName(SpeechRatePreset rate)
{
    switch (rate) {
    case SpeechRatePreset::relaxed: return QStringLiteral("舒缓");
    case SpeechRatePreset::natural: return QStringLiteral("自然");
    case SpeechRatePreset::brisk: return QStringLiteral("轻快");
    }
    return {};
}

// A factor on playback speed: ten seconds of audio last about 11.1 s at 0.9 and 9.1 s at 1.1.
float playbackRate(SpeechRatePreset rate)
{
    switch (rate) {
    case SpeechRatePreset::relaxed: return 0.9f;
    case SpeechRatePreset::natural: return 1.0f;
    case SpeechRatePreset::brisk: return 1.1f;
    }
    return 1.0f;
}

} // namespace ratePreset

} // namespace nimbra
