/*
 * Pins the voice and speech-rate presets to exact values: raw strings, shown labels, the model's
 * speaker names, languages and playback rates. Each test walks a local table and compares the
 * lookups with it, with the case's raw name in the trace. Raw strings are checked from enum to
 * string for the voices and from string to enum for the rates, and an unknown string has to give
 * no value.
 */
#include "voice/VoicePresets.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace nimbra;

TEST(VoicePresets, EachVoiceHasItsLabelSpeakerAndLanguage)
{
    struct Case {
        LocalVoicePreset voice;
        const char *raw;
        const char *displayName;
        const char *modelVoice;
        const char *language;
    };
    const Case cases[] = {
            {LocalVoicePreset::xiaoxiao, "xiaoxiao", "晓晓 · 温柔女声", "Vivian", "Chinese"},
            {LocalVoicePreset::xiaobei, "xiaobei", "晓北 · 清亮女声", "Serena", "Chinese"},
            {LocalVoicePreset::yunxi, "yunxi", "云希 · 北京男声", "Dylan", "Chinese"},
            {LocalVoicePreset::yunyang, "yunyang", "云扬 · 沉稳男声", "Uncle_Fu", "Chinese"},
            {LocalVoicePreset::heart, "heart", "瑞安 · 英语男声", "Ryan", "English"},
            {LocalVoicePreset::adam, "adam", "艾登 · 英语男声", "Aiden", "English"},
    };
    // An assertion, because the loop below indexes allCases() by this table's positions and would
    // read past the end of a shorter list. It also fails when a voice is added without a row here.
    ASSERT_EQ(allCases<LocalVoicePreset>().size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(allCases<LocalVoicePreset>()[i], c.voice); // the settings' order
        EXPECT_EQ(toRaw(c.voice), QString::fromUtf8(c.raw));
        EXPECT_EQ(voicePreset::displayName(c.voice), QString::fromUtf8(c.displayName));
        EXPECT_EQ(voicePreset::modelVoice(c.voice), QString::fromUtf8(c.modelVoice));
        EXPECT_EQ(voicePreset::languageCode(c.voice), QString::fromUtf8(c.language));
    }
}

TEST(VoicePresets, RatesAndStoredValuesAreExact)
{
    struct Case {
        SpeechRatePreset rate;
        const char *raw;
        const char *displayName;
        float playbackRate;
    };
    const Case cases[] = {
            {SpeechRatePreset::relaxed, "relaxed", "舒缓", 0.9f},
            {SpeechRatePreset::natural, "natural", "自然", 1.0f},
            {SpeechRatePreset::brisk, "brisk", "轻快", 1.1f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(fromRaw<SpeechRatePreset>(QString::fromUtf8(c.raw)), c.rate);
        EXPECT_EQ(ratePreset::displayName(c.rate), QString::fromUtf8(c.displayName));
        // 0.9 and 1.1 have no exact binary form, so the rates are compared with gtest's small
        // float tolerance.
        EXPECT_FLOAT_EQ(ratePreset::playbackRate(c.rate), c.playbackRate);
    }
    // A stored value is recognised only as written.
    for (const char *stored : {"Heart", " heart", "heart ", "Ryan", "", "NATURAL"}) {
        SCOPED_TRACE(stored);
        // "Ryan" is the speaker behind heart, not its raw string, so it must not be found either.
        EXPECT_EQ(fromRaw<LocalVoicePreset>(QString::fromUtf8(stored)), std::nullopt);
        EXPECT_EQ(fromRaw<SpeechRatePreset>(QString::fromUtf8(stored)), std::nullopt);
    }
    EXPECT_EQ(fromRaw<LocalVoicePreset>(u"heart"), LocalVoicePreset::heart);
}
