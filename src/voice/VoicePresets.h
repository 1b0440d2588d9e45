#pragma once

#include "platform/RawEnum.h"

#include <QString>

#include <array>
#include <utility>

namespace nimbra {

// The voices reading aloud offers. The raw value is what the settings store; it is not the
// speaker's name (heart speaks as Ryan, adam as Aiden).
enum class LocalVoicePreset { xiaoxiao, xiaobei, yunxi, yunyang, heart, adam };

// The reading speeds: a playback rate of the finished audio, never part of the worker's request.
enum class SpeechRatePreset { relaxed, natural, brisk };

template<>
struct RawValues<LocalVoicePreset> {
    static constexpr std::array cases = {
            std::pair{LocalVoicePreset::xiaoxiao, "xiaoxiao"},
            std::pair{LocalVoicePreset::xiaobei, "xiaobei"},
            std::pair{LocalVoicePreset::yunxi, "yunxi"},
            std::pair{LocalVoicePreset::yunyang, "yunyang"},
            std::pair{LocalVoicePreset::heart, "heart"},
            std::pair{LocalVoicePreset::adam, "adam"},
    };
};

template<>
struct RawValues<SpeechRatePreset> {
    static constexpr std::array cases = {
            std::pair{SpeechRatePreset::relaxed, "relaxed"},
            std::pair{SpeechRatePreset::natural, "natural"},
            std::pair{SpeechRatePreset::brisk, "brisk"},
    };
};

namespace voicePreset {
QString displayName(LocalVoicePreset voice); // "晓晓 · 温柔女声"
QString modelVoice(LocalVoicePreset voice); // the speaker the model is asked for, e.g. "Uncle_Fu"
QString languageCode(LocalVoicePreset voice); // "Chinese" or "English"
} // namespace voicePreset

namespace ratePreset {
QString displayName(SpeechRatePreset rate); // "舒缓", "自然", "轻快"
float playbackRate(SpeechRatePreset rate); // 0.9, 1.0, 1.1
} // namespace ratePreset

} // namespace nimbra
