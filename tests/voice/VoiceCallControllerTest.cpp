// The voice call's state machine with a scripted recogniser, microphone and clock: time only moves
// when a test advances it, so no case depends on how fast the machine is.
#include "voice/VoiceCallController.h"

#include "VoiceCallFakes.h"
#include "support/TestSupport.h"

#include <QLoggingCategory>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

using namespace nimbra;
using namespace std::chrono_literals;
using Phase = VoiceCallPhase;
using namespace nimbra::test;
using namespace Qt::StringLiterals;

namespace {

// The general message, expected when the recogniser is unavailable and no more precise reason
// applies.
const QString recognitionUnavailable = QStringLiteral("当前语音识别暂时不可用。");

// Answers the permission questions as scripted; prompts answer from another thread, as the
// system's do.
class ScriptedPermissions final : public VoicePermissions {
public:
    SpeechAuthorization speechStatus() override { return speech; }
    void requestSpeech(std::function<void(SpeechAuthorization)> answer) override
    {
        ++speechPrompts;
        // The join means the answer has been given before requestSpeech returns, though on a
        // foreign thread. A callback that waited for the calling thread would therefore hang here;
        // it has to pass the answer on and return.
        std::thread([answer, a = speechAnswer] { answer(a); }).join();
    }
    MicrophoneAuthorization microphoneStatus() override { return microphone; }
    void requestMicrophone(std::function<void(bool)> answer) override
    {
        ++microphonePrompts;
        std::thread([answer, a = microphoneAnswer] { answer(a); }).join();
    }

    // By default everything is granted, so start() reaches listening at once, without a prompt or
    // the event loop. Tests of refusals change these fields before they call start().
    SpeechAuthorization speech = SpeechAuthorization::authorized;
    SpeechAuthorization speechAnswer = SpeechAuthorization::authorized;
    MicrophoneAuthorization microphone = MicrophoneAuthorization::authorized;
    bool microphoneAnswer = true;
    int speechPrompts = 0;
    int microphonePrompts = 0;
};

// A call wired to the fakes, which the tests script and inspect through the shared pointers. The
// callbacks capture `this`, so a Call must not be copied or moved.
struct Call {
    Call()
        : voice(VoiceCallServices{recognizer, input, permissions, clock,
                                  [this] { return languages; }})
    {
        // The phase and the input are recorded inside the callback, because the owner may act on
        // the text right there; looking after the clock has advanced would not show what it found.
        voice.setOnUtterance([this](const QString &text) {
            utterances.append(text);
            phaseAtUtterance = voice.phase();
            inputRunningAtUtterance = input->running;
        });
        voice.setOnInterruption([this] {
            ++interruptions;
            phaseAtInterruption = voice.phase();
        });
    }

    // Starts a call and has the answer read aloud with the microphone open again, as after the
    // user unmuted during the answer.
    void speakWithMicrophoneOpen(const QString &answer)
    {
        // The answer is set before it is marked as speaking, so there is text to compare with what
        // the microphone hears. The two toggles mute and unmute, and the unmute opens a second
        // session. From then on the phase is listening, although the answer still counts as
        // playing.
        voice.start();
        voice.setAssistantTranscript(answer);
        voice.markSpeaking();
        voice.toggleMute();
        voice.toggleMute();
    }

    // Both are needed: without a tap, a running input hands no sound to the recogniser.
    bool listening() const { return input->running && input->tap; }

    // The fakes and the languages stand before `voice`, since its constructor uses them. Members
    // are initialised in the order of declaration, so moving them below it would hand over empty
    // pointers.
    std::shared_ptr<FakeRecognizer> recognizer = std::make_shared<FakeRecognizer>();
    std::shared_ptr<FakeAudioInput> input = std::make_shared<FakeAudioInput>();
    std::shared_ptr<ScriptedPermissions> permissions = std::make_shared<ScriptedPermissions>();
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
    QStringList languages{QStringLiteral("en-GB"), QStringLiteral("zh-Hans-CN")};
    VoiceCallController voice;

    QStringList utterances;
    Phase phaseAtUtterance;
    // Starts as true so that the check for a closed microphone can only pass once the callback has
    // really recorded it.
    bool inputRunningAtUtterance = true;
    int interruptions = 0;
    Phase phaseAtInterruption;
};

} // namespace

TEST(VoiceCallController, ATypicalCallListensCommitsAnswersAndListensAgain)
{
    Call c;
    EXPECT_EQ(c.voice.phase(), Phase::idle());
    EXPECT_EQ(c.voice.statusText(), QStringLiteral("轻点开始，与 Nimbra 实时对话"));
    EXPECT_FALSE(c.voice.isActive());

    c.voice.start();
    EXPECT_TRUE(c.voice.isActive());
    EXPECT_EQ(c.voice.phase(), Phase::listening());
    ASSERT_TRUE(c.listening());
    ASSERT_EQ(c.recognizer->sessions.size(), 1u);
    // The first language is en-GB, but English is recognised with one fixed locale, en-US.
    EXPECT_EQ(c.recognizer->last().locale, QStringLiteral("en-US"));
    EXPECT_EQ(c.recognizer->last().sampleRate, 48000);
    EXPECT_EQ(c.voice.statusText(), QStringLiteral("请说话"));
    c.input->feed(0.1f);
    EXPECT_EQ(c.recognizer->last().frames, 512);

    // Partial results replace the live text; each restarts the 0.6 s of silence.
    c.recognizer->last().partial(QStringLiteral("what is"));
    EXPECT_EQ(c.voice.transcript(), QStringLiteral("what is"));
    EXPECT_EQ(c.voice.statusText(), QStringLiteral("what is"));
    // The second result comes 500 ms after the first, and 599 ms later 1099 ms have passed since
    // the first. A silence timer that was not restarted would have committed by then. The last
    // millisecond brings the silence to exactly 600 ms.
    c.clock->advance(500ms);
    c.recognizer->last().partial(QStringLiteral(" what is the weather "));
    c.clock->advance(599ms);
    EXPECT_TRUE(c.utterances.isEmpty());
    EXPECT_EQ(c.voice.phase(), Phase::listening());
    c.clock->advance(1ms);
    // The utterance is trimmed, while the recogniser's text had a space at both ends.
    EXPECT_EQ(c.utterances, QStringList{QStringLiteral("what is the weather")});
    EXPECT_EQ(c.phaseAtUtterance, Phase::thinking());
    // The microphone is already closed when the owner gets the text, so an answer started from the
    // callback is not picked up as the user's speech.
    EXPECT_FALSE(c.inputRunningAtUtterance);
    EXPECT_TRUE(c.recognizer->last().cancelled);
    EXPECT_EQ(c.voice.lastUtterance(), QStringLiteral("what is the weather"));
    EXPECT_EQ(c.voice.statusText(), QStringLiteral("正在思考"));
    EXPECT_EQ(c.voice.inputLevel(), 0);

    // The answer is read aloud with the microphone closed, then the call listens again.
    c.voice.setAssistantTranscript(QStringLiteral("  Sunny, 20 degrees. "));
    // The answer is kept as given, with its outer spaces; only the user's utterance is trimmed.
    EXPECT_EQ(c.voice.assistantTranscript(), QStringLiteral("  Sunny, 20 degrees. "));
    c.voice.markSpeaking();
    EXPECT_EQ(c.voice.phase(), Phase::speaking());
    EXPECT_EQ(c.voice.statusText(), QStringLiteral("正在回答 · 你可以直接打断"));
    EXPECT_EQ(c.voice.transcript(), QString());
    EXPECT_FALSE(c.listening());
    // The commit cancelled the first session, so listening again takes a second one.
    c.voice.resumeAfterResponse();
    EXPECT_EQ(c.voice.phase(), Phase::listening());
    EXPECT_TRUE(c.listening());
    EXPECT_EQ(c.recognizer->sessions.size(), 2u);

    c.voice.end();
    EXPECT_FALSE(c.voice.isActive());
    EXPECT_EQ(c.voice.phase(), Phase::idle());
    EXPECT_FALSE(c.listening());
    EXPECT_TRUE(c.recognizer->last().cancelled);
    EXPECT_EQ(c.voice.assistantTranscript(), QString());
    // The last utterance stays for the next call's sheet.
    EXPECT_EQ(c.voice.lastUtterance(), QStringLiteral("what is the weather"));
    // Nothing waits to restart an ended call.
    c.clock->advance(10s);
    EXPECT_EQ(c.recognizer->sessions.size(), 2u);
    EXPECT_EQ(c.utterances.size(), 1);
}

TEST(VoiceCallController, CommitsOnlyNonEmptyTextOnce)
{
    struct Case {
        const char *name;
        std::vector<std::pair<QString, bool>> results; // text, final
        QStringList expectedUtterances;
    };
    const Case cases[] = {
            {"a final result commits at once", {{QStringLiteral("hi"), true}}, {u"hi"_s}},
            {"a final empty result commits nothing", {{QString(), true}}, {}},
            {"white space is not an utterance", {{QStringLiteral(" \n "), false}}, {}},
            {"one character is enough", {{QStringLiteral("好"), false}}, {u"好"_s}},
            {"the final result after partials commits once",
             {{QStringLiteral("so"), false}, {QStringLiteral("so it is"), true}},
             {u"so it is"_s}},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        Call c;
        c.voice.start();
        // The flag picks the member function to call, so partial and final results can be mixed in
        // one row.
        for (const auto &[text, isFinal] : test.results)
            std::invoke(isFinal ? &Session::finalResult : &Session::partial, c.recognizer->last(),
                        text);
        // Far longer than the 0.6 s of silence, so a commit still waiting would show. In the last
        // row the final result must also call off the timer that "so" started, or the text would
        // be committed twice.
        c.clock->advance(5s);
        EXPECT_EQ(c.utterances, test.expectedUtterances);
        // Without a commit the session goes on: no restart, no new session.
        if (test.expectedUtterances.isEmpty()) {
            EXPECT_EQ(c.voice.phase(), Phase::listening());
            EXPECT_EQ(c.recognizer->sessions.size(), 1u);
            EXPECT_TRUE(c.listening());
        }
    }
}

TEST(VoiceCallController, ResultsOfAnEndedSessionAreDropped)
{
    Call c;
    c.voice.start();
    // A copy of the pointer keeps the first session within reach; after the unmute, last() means
    // the second one.
    const std::shared_ptr<Session> first = c.recognizer->sessions.back();
    c.voice.toggleMute();
    c.voice.toggleMute();
    ASSERT_EQ(c.recognizer->sessions.size(), 2u);
    first->finalResult(QStringLiteral("late words"));
    // A late failure must not count against the running session: it would close it and open a
    // third one 0.25 s later, well within the 5 s below.
    first->fail();
    c.clock->advance(5s);
    EXPECT_TRUE(c.utterances.isEmpty());
    EXPECT_EQ(c.voice.transcript(), QString());
    EXPECT_EQ(c.recognizer->sessions.size(), 2u);
    EXPECT_TRUE(c.listening());
}

TEST(VoiceCallController, EchoTestComparesNormalisedCharacters)
{
    struct Case {
        const char *name;
        QString heard;
        QString answer;
        bool echo;
    };
    const QString twenty = QStringLiteral("abcdefghijklmnopqrst");
    // Text found whole in the answer is an echo from two characters on. Otherwise the share of
    // distinct characters decides, and the rows hold the limit between two values: 13 / 20 = 0.65
    // is an echo, 16 / 25 = 0.64 is not. The second row also shows that the share is not taken of
    // the answer's characters, since all 16 of those were heard.
    const Case cases[] = {
            {"two characters inside the answer", QStringLiteral("天气"),
             QStringLiteral("今天天气很好"), true},
            {"one character is never an echo", QStringLiteral("天"), QStringLiteral("今天天气"),
             false},
            {"case, spaces and punctuation do not count", QStringLiteral("hello, world"),
             QStringLiteral("Hello world!"), true},
            {"13 of 20 distinct characters shared", twenty,
             QStringLiteral("abcdefghijklm") + QStringLiteral("0123456"), true},
            {"16 of 25 distinct characters shared", QStringLiteral("abcdefghijklmnopqrstuvwxy"),
             QStringLiteral("abcdefghijklmnop"), false},
            {"an answer of one character", QStringLiteral("ok"), QStringLiteral("o"), false},
            {"other words", QStringLiteral("stop please"), QStringLiteral("明天下雨"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The order of the arguments matters: what was heard comes first, the answer second.
        EXPECT_EQ(VoiceCallController::isLikelyPlaybackEcho(c.heard, c.answer), c.echo);
    }
    // Letters are lowered but keep their accents, digits stay, and spaces, punctuation and symbols
    // go, in Chinese text too.
    EXPECT_EQ(VoiceCallController::normalizedSpeech(QStringLiteral("Ünï, 你好！ 42 ☺")),
              QStringLiteral("ünï你好42"));
}

TEST(VoiceCallController, WithTheMicrophoneOpenDuringAnAnswerEchoesAreDroppedAndVoiceInterrupts)
{
    Call c;
    c.speakWithMicrophoneOpen(QStringLiteral("今天的天气晴朗，气温二十度。"));
    ASSERT_TRUE(c.listening());
    EXPECT_EQ(c.voice.phase(), Phase::listening());

    // The answer's own voice: the live text is cleared and nothing is committed.
    c.recognizer->last().partial(QStringLiteral("天气晴朗"));
    EXPECT_EQ(c.voice.transcript(), QString());
    // Longer than the 0.6 s of silence, so an echo must not leave a commit waiting.
    c.clock->advance(1s);
    EXPECT_TRUE(c.utterances.isEmpty());
    EXPECT_EQ(c.interruptions, 0);

    // A final echo ends the session; a new one starts 0.1 s later and shows the answer again.
    c.recognizer->last().finalResult(QStringLiteral("气温二十度"));
    EXPECT_FALSE(c.listening());
    // 99 ms and then 1 ms fix the pause at exactly 0.1 s.
    c.clock->advance(99ms);
    EXPECT_FALSE(c.listening());
    c.clock->advance(1ms);
    EXPECT_TRUE(c.listening());
    EXPECT_EQ(c.voice.phase(), Phase::speaking());
    EXPECT_TRUE(c.utterances.isEmpty());

    // The user's own words interrupt the answer once; later text is no longer tested for echoes.
    c.recognizer->last().partial(QStringLiteral("等一下"));
    // None of these three characters occurs in the answer, so this cannot pass for an echo. The
    // interruption is reported on the first partial result, without waiting for silence or a final
    // one.
    EXPECT_EQ(c.interruptions, 1);
    EXPECT_EQ(c.phaseAtInterruption, Phase::listening());
    c.recognizer->last().partial(QStringLiteral("等一下 天气晴朗"));
    EXPECT_EQ(c.interruptions, 1);
    EXPECT_EQ(c.voice.transcript(), QStringLiteral("等一下 天气晴朗"));
    // The silence counts from the last partial result, and the whole live text is committed,
    // including the words it shares with the answer.
    c.clock->advance(600ms);
    EXPECT_EQ(c.utterances, QStringList{QStringLiteral("等一下 天气晴朗")});
}

TEST(VoiceCallController, AnOrbTapInterruptsOnlyWhileSpeakingInACall)
{
    Call c;
    // markSpeaking sets the phase even without a call, but interruptAndListen then neither changes
    // it nor opens a session.
    c.voice.markSpeaking(); // no call in progress
    c.voice.interruptAndListen();
    EXPECT_EQ(c.voice.phase(), Phase::speaking());
    EXPECT_TRUE(c.recognizer->sessions.empty());
    c.voice.end(); // a call begins with the answer's audio as the last one left it

    c.voice.start();
    // A final result commits at once, which brings the call to thinking with the microphone closed
    // and no need to move the clock.
    c.recognizer->last().finalResult(QStringLiteral("hello"));
    ASSERT_EQ(c.voice.phase(), Phase::thinking());
    c.voice.interruptAndListen(); // thinking: nothing
    EXPECT_EQ(c.voice.phase(), Phase::thinking());
    EXPECT_FALSE(c.listening());

    c.voice.markSpeaking();
    c.voice.interruptAndListen();
    EXPECT_EQ(c.voice.phase(), Phase::listening());
    EXPECT_TRUE(c.listening());
    // The answer no longer counts as playing: its words are the user's now.
    c.voice.setAssistantTranscript(QStringLiteral("hello there"));
    // The text equals the answer, so it would be cleared as an echo if the answer still counted as
    // playing.
    c.recognizer->last().partial(QStringLiteral("hello there"));
    EXPECT_EQ(c.voice.transcript(), QStringLiteral("hello there"));
    // Neither the tap nor the words after it reach the interruption callback: the tap has already
    // ended the answer, so there is nothing left to interrupt.
    EXPECT_EQ(c.interruptions, 0);
}

TEST(VoiceCallController, RecognitionErrorsRestartListeningInEveryPhase)
{
    // While listening: a new session 0.25 s later.
    {
        Call c;
        c.voice.start();
        c.recognizer->last().partial(QStringLiteral("half"));
        c.recognizer->last().fail();
        EXPECT_FALSE(c.listening());
        // 249 ms and then 1 ms fix the delay after an error at exactly 0.25 s, longer than the 0.1
        // s after a final echo.
        c.clock->advance(249ms);
        EXPECT_EQ(c.recognizer->sessions.size(), 1u);
        c.clock->advance(1ms);
        EXPECT_EQ(c.recognizer->sessions.size(), 2u);
        EXPECT_TRUE(c.listening());
        EXPECT_EQ(c.voice.phase(), Phase::listening());
    }
    // While the answer is read aloud with the microphone open: the failed session is closed and
    // a new one started, the phase kept; the call never shows it listens while nothing listens.
    {
        Call c;
        c.speakWithMicrophoneOpen(QStringLiteral("今天的天气晴朗。"));
        // The unmute left the phase at listening. A final echo and its restart 0.1 s later are the
        // way to the speaking phase with an open microphone, which this case needs.
        c.recognizer->last().finalResult(QStringLiteral("天气晴朗"));
        c.clock->advance(100ms);
        ASSERT_EQ(c.voice.phase(), Phase::speaking());
        c.recognizer->last().fail();
        EXPECT_FALSE(c.listening());
        c.clock->advance(250ms);
        EXPECT_TRUE(c.listening());
        EXPECT_EQ(c.voice.phase(), Phase::speaking());
        // After the answer, the call hears the user again.
        c.recognizer->last().fail();
        c.voice.resumeAfterResponse();
        EXPECT_TRUE(c.listening());
        // Counted after the resume, so that any session added from here on would have to come from
        // the old restart.
        const size_t sessions = c.recognizer->sessions.size();
        c.recognizer->last().finalResult(QStringLiteral("thanks"));
        EXPECT_EQ(c.utterances, QStringList{QStringLiteral("thanks")});
        c.clock->advance(1s); // the restart that resume made unnecessary starts nothing
        EXPECT_EQ(c.recognizer->sessions.size(), sessions);
        EXPECT_EQ(c.voice.phase(), Phase::thinking());
    }
    // Muted: nothing restarts, not even a restart already pending.
    {
        Call c;
        c.voice.start();
        c.recognizer->last().fail();
        // Muting comes after the failure, while the restart is waiting, so checking for mute only
        // when an error arrives would not be enough.
        c.voice.toggleMute();
        c.clock->advance(1s);
        EXPECT_EQ(c.recognizer->sessions.size(), 1u);
        EXPECT_FALSE(c.listening());
        EXPECT_EQ(c.voice.phase(), Phase::idle());
    }
}

TEST(VoiceCallController, MuteStopsListeningButNotTheAnswer)
{
    Call c;
    c.voice.start();
    // Starts the 0.6 s timer, so there is a commit for the mute to call off.
    c.recognizer->last().partial(QStringLiteral("half a sentence"));
    c.voice.toggleMute();
    EXPECT_TRUE(c.voice.isMuted());
    EXPECT_EQ(c.voice.phase(), Phase::idle());
    EXPECT_EQ(c.voice.transcript(), QString());
    EXPECT_FALSE(c.listening());
    c.clock->advance(1s); // the silence commit went with the session
    EXPECT_TRUE(c.utterances.isEmpty());
    // Muting does not end the call, even though the phase is idle in both cases; isActive tells
    // them apart.
    EXPECT_TRUE(c.voice.isActive());

    // Resuming while muted shows listening although nothing listens; unmuting starts it.
    c.voice.resumeAfterResponse();
    EXPECT_EQ(c.voice.phase(), Phase::listening());
    EXPECT_FALSE(c.listening());
    c.voice.toggleMute();
    EXPECT_FALSE(c.voice.isMuted());
    EXPECT_TRUE(c.listening());

    // Resuming while listening keeps the running session.
    c.voice.resumeAfterResponse();
    // One session from start() and one from the unmute; the resume adds none.
    EXPECT_EQ(c.recognizer->sessions.size(), 2u);

    // Unmuting after the call ended does nothing.
    c.voice.end();
    // Two toggles, so the second is an unmute, the one that would open the microphone if the call
    // were still going.
    c.voice.toggleMute();
    c.voice.toggleMute();
    EXPECT_EQ(c.voice.phase(), Phase::idle());
    EXPECT_FALSE(c.listening());
}

TEST(VoiceCallController, RefusalsAndMissingPartsShowWhyTheCallCannotListen)
{
    struct Case {
        const char *name;
        SpeechAuthorization speech;
        SpeechAuthorization speechAnswer;
        MicrophoneAuthorization microphone;
        bool microphoneAnswer;
        bool recognizerAvailable;
        double sampleRate;
        bool startFails;
        std::optional<QString> expectedMessage; // nothing: listening
    };
    using S = SpeechAuthorization;
    using M = MicrophoneAuthorization;
    // A refusal given earlier and one given in the prompt have different messages. In the rows
    // refused before, the scripted speech answer is still a grant, so a call that wrongly prompted
    // again would end up listening and fail the row. A sample rate of 0 stands for no usable
    // input.
    const Case cases[] = {
            {"speech refused before", S::denied, S::authorized, M::authorized, true, true, 48000,
             false, QStringLiteral("请在系统设置中允许 Nimbra 使用语音识别。")},
            {"speech restricted", S::restricted, S::authorized, M::authorized, true, true, 48000,
             false, QStringLiteral("请在系统设置中允许 Nimbra 使用语音识别。")},
            {"speech refused in the prompt", S::notDetermined, S::denied, M::authorized, true, true,
             48000, false, QStringLiteral("请在系统设置中允许语音识别。")},
            {"microphone refused before", S::authorized, S::authorized, M::denied, true, true,
             48000, false, QStringLiteral("请在系统设置中允许 Nimbra 使用麦克风。")},
            {"microphone refused in the prompt", S::notDetermined, S::authorized, M::notDetermined,
             false, true, 48000, false, QStringLiteral("请在系统设置中允许麦克风访问。")},
            {"both granted in prompts", S::notDetermined, S::authorized, M::notDetermined, true,
             true, 48000, false, std::nullopt},
            {"no recogniser", S::authorized, S::authorized, M::authorized, true, false, 48000,
             false, recognitionUnavailable},
            {"no microphone input", S::authorized, S::authorized, M::authorized, true, true, 0,
             false, QStringLiteral("没有检测到可用的麦克风输入。")},
            {"the microphone does not start", S::authorized, S::authorized, M::authorized, true,
             true, 48000, true, QStringLiteral("麦克风启动失败，请检查系统权限。")},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        Call c;
        c.permissions->speech = test.speech;
        c.permissions->speechAnswer = test.speechAnswer;
        c.permissions->microphone = test.microphone;
        c.permissions->microphoneAnswer = test.microphoneAnswer;
        c.recognizer->available = test.recognizerAvailable;
        c.input->format.sampleRate = test.sampleRate;
        c.input->failStart = test.startFails;
        c.voice.start();
        // Prompt answers come back through the event loop.
        const Phase expected = test.expectedMessage ? Phase::unavailable(*test.expectedMessage)
                                                    : Phase::listening();
        // The phase alone would not do for the rows that listen: the microphone must be open as
        // well before the checks below run.
        EXPECT_TRUE(test::waitUntil([&] {
            return c.voice.phase() == expected && (test.expectedMessage || c.listening());
        }));
        EXPECT_EQ(c.voice.statusText(), test.expectedMessage.value_or(QStringLiteral("请说话")));
        EXPECT_EQ(c.listening(), !test.expectedMessage);
        // The call stays active although it cannot listen, so it can be resumed, as the last part
        // of this test does.
        EXPECT_TRUE(c.voice.isActive());
        // Phases with different messages must differ. If the comparison ignored the text, the wait
        // above would accept a wrong reason.
        EXPECT_NE(c.voice.phase(), Phase::unavailable(QStringLiteral("another reason")));
    }

    // The owner's own reason; a new start asks again and listens.
    Call c;
    c.voice.start();
    // Called while the call is listening: it closes the microphone and shows the owner's text as
    // the status.
    c.voice.showUnavailable(QStringLiteral("请先在设置 → 回答中下载语音模型。"));
    EXPECT_EQ(c.voice.statusText(), QStringLiteral("请先在设置 → 回答中下载语音模型。"));
    EXPECT_FALSE(c.listening());
    // Resuming is enough to leave the unavailable phase; the call was not ended in between.
    c.voice.resumeAfterResponse();
    EXPECT_EQ(c.voice.phase(), Phase::listening());
    EXPECT_TRUE(c.listening());
}

TEST(VoiceCallController, WithoutAChineseRecognitionModelTheCallSaysSo)
{
    struct Case {
        const char *name;
        QStringList languages;
        bool available;
        bool modelMissing;
        std::optional<QString> expectedMessage; // nothing: listening
    };
    // The message about the missing model needs both a Chinese locale and a missing model. English
    // without a model, or Chinese unavailable for another reason, gets the general one.
    const Case cases[] = {
            {"Chinese without a model",
             {u"zh-Hans-CN"_s},
             false,
             true,
             u"这台电脑上没有安装中文语音识别模型。"_s},
            {"Chinese unavailable for another reason",
             {u"zh-Hans-CN"_s},
             false,
             false,
             recognitionUnavailable},
            {"English without a model", {u"en-GB"_s}, false, true, recognitionUnavailable},
            {"Chinese with a model", {u"zh-Hans-CN"_s}, true, false, std::nullopt},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        Call c;
        // The controller asks for the languages through a callback that reads this member, so a
        // change made after its construction still counts.
        c.languages = test.languages;
        c.recognizer->available = test.available;
        c.recognizer->modelMissing = test.modelMissing;
        c.voice.start();
        // Checked at once, without the event loop, because the permissions are already granted and
        // no prompt has to be answered.
        EXPECT_EQ(c.voice.phase(),
                  test.expectedMessage ? Phase::unavailable(*test.expectedMessage)
                                       : Phase::listening());
        EXPECT_EQ(c.listening(), !test.expectedMessage);
    }
}

TEST(VoiceCallController, RecognisesInTheUsersFirstLanguage)
{
    struct Case {
        QStringList languages;
        const char *expected;
    };
    // Only the first entry counts: French stays French with English behind it. For Chinese and
    // English the region is replaced, so "ZH-TW" gives zh-CN whatever its case, and "ja" without a
    // region gets one. An empty list falls back to zh-CN.
    const Case cases[] = {
            {{u"zh-Hans-CN"_s, u"en-US"_s}, "zh-CN"},
            {{u"en-GB"_s}, "en-US"},
            {{u"ja"_s}, "ja-JP"},
            {{u"ko-KR"_s}, "ko-KR"},
            {{u"fr-FR"_s, u"en"_s}, "fr-FR"},
            {{}, "zh-CN"},
            {{u"ZH-TW"_s}, "zh-CN"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(VoiceCallController::recognitionLocale(c.languages),
                  QString::fromUtf8(c.expected));
    }
}

TEST(VoiceCallController, InputLevelFollowsTheMicrophoneWithinItsRange)
{
    Call c;
    c.voice.start();
    // The level may approach its value over several buffers, so the test feeds many and checks
    // that it comes close to 1 without passing it.
    for (int i = 0; i < 40; ++i)
        c.input->feed(1.0f);
    EXPECT_GT(c.voice.inputLevel(), 0.99);
    EXPECT_LE(c.voice.inputLevel(), 1.0);
    // A NaN taken into a running level would stay in every later value. The range checks below
    // catch it, since each comparison with NaN is false.
    c.input->feed(std::numeric_limits<float>::quiet_NaN());
    c.input->feed(-std::numeric_limits<float>::infinity());
    EXPECT_GE(c.voice.inputLevel(), 0.0);
    EXPECT_LE(c.voice.inputLevel(), 1.0);
    for (int i = 0; i < 60; ++i)
        c.input->feed(0.0f);
    EXPECT_LT(c.voice.inputLevel(), 0.001);
    // Quiet sound must move the level too, and it also leaves a value above zero for markThinking
    // to clear.
    c.input->feed(0.02f);
    EXPECT_GT(c.voice.inputLevel(), 0.0);
    c.voice.markThinking();
    // Exactly zero at once, not a slow fall as after silence.
    EXPECT_EQ(c.voice.inputLevel(), 0);
}

TEST(VoiceCallController, LogsTheCallsCourseWithoutWhatWasSaid)
{
    // Static, because a Qt message handler is a plain function pointer: its lambda can capture
    // nothing, but may use a static local. The list outlives the test, so it is cleared for a
    // repeated run.
    static QStringList messages;
    messages.clear();
    QLoggingCategory::setFilterRules(QStringLiteral("com.orsk.nimbra.VoiceCall.debug=true"));
    // The handler serves the whole process, so the previous one is kept and put back after the
    // call.
    const QtMessageHandler previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext &context, const QString &message) {
                if (QByteArrayView(context.category) == "com.orsk.nimbra.VoiceCall")
                    messages.append(message);
            });
    {
        // The inner block destroys the Call while the handler is still installed, so anything
        // logged on the way out is checked too.
        Call c;
        c.speakWithMicrophoneOpen(QStringLiteral("secret answer words"));
        c.recognizer->last().partial(QStringLiteral("secret answer"));
        // Not an echo: of its 12 distinct letters, 7 occur in the answer, about 0.58 and below the
        // limit. It is committed, so words of the user pass through the code that logs a commit.
        c.recognizer->last().finalResult(QStringLiteral("private question"));
        c.voice.resumeAfterResponse();
        c.recognizer->last().fail();
        // The first session ended with the mute in speakWithMicrophoneOpen, so its result is an
        // expired one and leads to the message about that.
        c.recognizer->sessions.front()->partial(QStringLiteral("old"));
        c.clock->advance(1s);
        c.voice.end();
    }
    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QString());

    // These must all have been logged; otherwise the search for spoken words below could pass
    // simply because little or nothing was recorded.
    for (const char *expected :
         {"Voice call starting", "Requesting speech and microphone access",
          "Speech permission status: 3", "Microphone permission status: 3",
          "Speech recognition is listening", "Speech utterance committed",
          "Recognition task stopped; restarting",
          "Ignoring a result from an expired recognition session", "Voice call ended"})
        EXPECT_TRUE(messages.contains(QString::fromUtf8(expected))) << expected;
    // "secret" stands only in the answer and "private" only in the user's words, so each check
    // covers one side of the conversation.
    for (const QString &message : messages) {
        EXPECT_FALSE(message.contains(QStringLiteral("secret"))) << message.toStdString();
        EXPECT_FALSE(message.contains(QStringLiteral("private"))) << message.toStdString();
    }
}
