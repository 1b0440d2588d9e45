// A whole turn of a voice call with the real parts joined as the chat controller joins them:
// English speech from a WAV reaches pocketsphinx through the call's microphone, the utterance is
// committed and "sent", the reply is spoken through the stand-in worker with real espeak-ng, and
// the call listens again. Only the sound devices are stand-ins, and the call's clock moves when the
// test moves it (after the words have been recognised, however slowly).
#include "voice/LocalSpeechController.h"
#include "voice/PocketsphinxRecognizer.h"
#include "voice/VoiceCallController.h"

#include "VoiceCallFakes.h"
#include "VoiceTestSupport.h"
#include "platform/JobPool.h"
#include "support/TestSupport.h"

#include <QTimer>

#include <gtest/gtest.h>

using namespace nimbra;
using namespace nimbra::test;
using Phase = VoiceCallPhase;

namespace {

constexpr int slowWaitMs = 120000;

// A microphone that hears a recording once, in 512-frame buffers from the main loop.
class RecordingMicrophone final : public AudioInput {
public:
    explicit RecordingMicrophone(Sound sound) : m_sound(std::move(sound))
    {
        m_timer.setInterval(0);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const size_t left = m_sound.samples.size() - m_position;
            if (left == 0 || !m_tap) {
                m_timer.stop();
                return;
            }
            const size_t count = std::min<size_t>(512, left);
            m_tap(m_sound.samples.data() + m_position, qsizetype(count));
            m_position += count;
        });
    }
    Format inputFormat() override { return {m_sound.sampleRate, 1}; }
    void installTap(Tap tap) override { m_tap = std::move(tap); }
    void removeTap() override { m_tap = {}; }
    tl::expected<void, QString> start() override
    {
        ++starts;
        m_running = true;
        m_timer.start();
        return {};
    }
    void stop() override
    {
        m_running = false;
        m_timer.stop();
    }
    bool isRunning() const override { return m_running; }

    int starts = 0;

private:
    Sound m_sound;
    size_t m_position = 0;
    bool m_running = false;
    QTimer m_timer;
    Tap m_tap;
};

} // namespace

TEST(VoiceLoop, HearsAnUtteranceSpeaksTheReplyAndListensAgain)
{
    ScratchHome home;
    layOutModel(home);
    const QString project = makeProject(home);

    // "yes", a pause, "hello world", and silence after it.
    const Sound first = speakEnglish(QStringLiteral("yes"));
    const Sound second = speakEnglish(QStringLiteral("hello world"));
    Sound heard{first.sampleRate, std::vector<float>(size_t(first.sampleRate / 2), 0.0f)};
    heard.samples.insert(heard.samples.end(), first.samples.begin(), first.samples.end());
    heard.samples.insert(heard.samples.end(), size_t(first.sampleRate), 0.0f);
    heard.samples.insert(heard.samples.end(), second.samples.begin(), second.samples.end());
    heard.samples.insert(heard.samples.end(), size_t(first.sampleRate), 0.0f);

    JobPool jobs;
    auto playbackLog = std::make_shared<RecordingPlayback::Log>();
    LocalSpeechController speech(
            LocalSpeechServices{.projectRoot = [project] { return std::optional(project); },
                                .installVoiceSupport = {},
                                .jobs = &jobs,
                                .makePlayback = [playbackLog]() -> std::unique_ptr<SpeechPlayback> {
                                    return std::make_unique<RecordingPlayback>(playbackLog);
                                }});
    auto microphone = std::make_shared<RecordingMicrophone>(heard);
    auto clock = std::make_shared<ManualScheduler>();
    VoiceCallController voice(
            VoiceCallServices{std::make_shared<PocketsphinxRecognizer>(jobs), microphone, nullptr,
                              clock, [] { return QStringList{QStringLiteral("en-US")}; }});

    // The chat controller's part: send the utterance, read the reply aloud, listen after it.
    QStringList sent;
    const QString reply = QStringLiteral("Hello! How can I help you today?");
    voice.setOnUtterance([&](const QString &text) {
        sent.append(text);
        voice.setAssistantTranscript(reply);
        voice.markSpeaking();
        speech.speak(QUuid::createUuid(), reply, LocalVoicePreset::heart, SpeechRatePreset::natural,
                     project);
    });
    voice.setOnInterruption([&] { speech.stop(); });
    speech.setOnPlaybackFinished([&] { voice.resumeAfterResponse(); });

    voice.start();
    ASSERT_EQ(voice.phase(), Phase::listening());
    ASSERT_TRUE(waitUntil([&] { return voice.transcript().endsWith(QStringLiteral("world")); },
                          slowWaitMs))
            << voice.transcript().toStdString();
    EXPECT_TRUE(sent.isEmpty()); // pocketsphinx's own pause committed nothing
    clock->advance(VoiceCallController::silenceCommitDelay);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent.first(), QStringLiteral("yes hello world"));
    EXPECT_EQ(voice.phase(), Phase::speaking());

    // The reply is real speech of a plausible length and level.
    ASSERT_TRUE(waitUntil([&] { return !playbackLog->files.isEmpty(); }, slowWaitMs))
            << speech.errorMessage().value_or(QString()).toStdString();
    const auto [duration, peak] = soxFacts(playbackLog->files.first());
    EXPECT_GT(duration, 1.0);
    EXPECT_GT(peak, 0.1);

    static_cast<RecordingPlayback *>(playbackLog->current.data())
            ->finish(SpeechPlayback::Outcome::finished);
    EXPECT_EQ(voice.phase(), Phase::listening());
    EXPECT_EQ(microphone->starts, 2);
    EXPECT_EQ(speech.errorMessage(), std::nullopt);
    voice.end();
}
