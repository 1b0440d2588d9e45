// The chat's voice: answers read aloud through the stand-in speech worker (real espeak-ng), the
// voice settings kept in user defaults, reading new answers by themselves, and the voice call
// joined to the answers. Only the sound devices, the recogniser and the call's clock are
// stand-ins; every answer comes from the stand-in runtime.
#include "chat/ChatHarness.h"
#include "voice/VoiceCallController.h"

#include "voice/VoiceCallFakes.h"
#include "voice/VoiceTestSupport.h"

#include <QRegularExpression>

#include <gtest/gtest.h>
#include "BuildPaths.h"

using namespace Qt::StringLiterals;

namespace nimbra {
namespace {

using test::ChatHarness;
using Phase = VoiceCallPhase;

// Upper bound in milliseconds for the waits on the speech worker and on the model download. A wait
// ends as soon as its condition holds, so a quick machine does not spend this time.
constexpr int speechWaitMs = 60000;

// The instruction a request carries during a voice call. The tests use its length alone, so a
// change of wording that keeps the length would go unnoticed here, while one that alters it must
// be repeated in this constant.
const QString callSuffix = u"\n请直接用用户的语言简短回答，控制在两句话内。"_s;

// The length of the message the stand-in received, from its reply's "消息长度：<n>".
qsizetype messageLengthOf(const QString &reply)
{
    const auto match = QRegularExpression(u"消息长度：(\\d+)"_s).match(reply);
    // A reply without the length gives -1, which no real message can have. If both replies of a
    // comparison lacked it, their difference would be 0 and the check against the instruction's
    // length would still fail.
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

// Counts Unicode code points, where QString::size() counts UTF-16 units: a character outside the
// basic plane is one here and two there.
qsizetype scalars(const QString &text)
{
    return text.toUcs4().size();
}

// A chat controller whose voice plays into a recording, listens through a scripted microphone and
// recogniser, and waits for a clock the test moves.
struct VoiceChatFixture {
    // Passing false leaves the speech model out, for the tests of a refused reading, a refused
    // call and the download.
    explicit VoiceChatFixture(bool model = true)
    {
        // Laid out in the constructor, so the model is in place before a test calls make().
        if (model)
            test::layOutModel(harness.home);
        // The hook keeps a pointer to this fixture, so the fixture must stay where it was built
        // and not be copied or moved.
        harness.customize = [this](ChatServices &services) {
            // The log is captured as a shared pointer of its own. Each player made here writes to
            // the same log, which lets a test see the files, rates and stops of successive
            // readings together, and the log lives as long as this function does.
            services.speech.makePlayback = [log = playback]() -> std::unique_ptr<SpeechPlayback> {
                return std::make_unique<test::RecordingPlayback>(log);
            };
            // The call gets the same recogniser, microphone and clock objects that the tests
            // drive. The language list is fixed to en-US, so the result does not hang on the
            // settings of the machine.
            services.voiceCall = VoiceCallServices{recognizer, microphone, nullptr, clock,
                                                   [] { return QStringList{u"en-US"_s}; }};
        };
    }

    ChatController &make() { return harness.make(); }
    // This and the two accessors below go through the harness's controller, so they may be used
    // only after make().
    VoiceChat &voice() { return harness.controller->voice(); }
    LocalSpeechController &speech() { return voice().speechController(); }
    VoiceCallController &call() { return voice().voiceCallController(); }
    // Ends the reading being played, as the player does at the end of the file.
    void finishPlayback()
    {
        // A failed assertion leaves this helper but not the test that called it. Call it once a
        // file has reached the player; before that there is nothing to finish.
        ASSERT_TRUE(playback->current);
        // The cast holds because the factory in the constructor makes no other kind of player.
        static_cast<test::RecordingPlayback *>(playback->current.data())
                ->finish(SpeechPlayback::Outcome::finished);
    }
    // The user says `text` and pauses.
    void say(const QString &text)
    {
        // The text goes to the newest recogniser session, so the call must be listening. Moving
        // the clock by exactly the silence delay commits the utterance without any real waiting.
        recognizer->last().partial(text);
        clock->advance(VoiceCallController::silenceCommitDelay);
    }

    ChatHarness harness;
    std::shared_ptr<test::RecordingPlayback::Log> playback
            = std::make_shared<test::RecordingPlayback::Log>();
    std::shared_ptr<test::FakeRecognizer> recognizer = std::make_shared<test::FakeRecognizer>();
    std::shared_ptr<test::FakeAudioInput> microphone = std::make_shared<test::FakeAudioInput>();
    std::shared_ptr<test::ManualScheduler> clock = std::make_shared<test::ManualScheduler>();
};

TEST(ChatVoiceSettings, AreRestoredFromUserDefaultsAndSavedWhenTheSettingsClose)
{
    struct Case {
        const char *name;
        QVariantMap stored;
        LocalVoicePreset voice;
        SpeechRatePreset speed;
        bool autoRead;
    };
    // A stored value must equal a raw value exactly. "Heart" differs in case and " relaxed" has a
    // leading space, so both fall back to the defaults, and the number 1.1 is not accepted for the
    // speed although brisk plays at that rate.
    const Case cases[] = {
            {"nothing stored", {}, LocalVoicePreset::xiaoxiao, SpeechRatePreset::natural, false},
            {"all three",
             {{VoiceChat::selectedVoiceKey, u"heart"_s},
              {VoiceChat::speechSpeedKey, u"brisk"_s},
              {VoiceChat::autoReadKey, true}},
             LocalVoicePreset::heart,
             SpeechRatePreset::brisk,
             true},
            {"only exact raw values count",
             {{VoiceChat::selectedVoiceKey, u"Heart"_s},
              {VoiceChat::speechSpeedKey, u" relaxed"_s},
              {VoiceChat::autoReadKey, false}},
             LocalVoicePreset::xiaoxiao,
             SpeechRatePreset::natural,
             false},
            {"unknown values",
             {{VoiceChat::selectedVoiceKey, u"Ryan"_s}, {VoiceChat::speechSpeedKey, 1.1}},
             LocalVoicePreset::xiaoxiao,
             SpeechRatePreset::natural,
             false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChatHarness harness;
        // The values are written before make(), because the controller picks them up while it is
        // built. A new harness for each case keeps one case's values out of the next.
        for (auto it = c.stored.cbegin(); it != c.stored.cend(); ++it)
            harness.defaults.setValue(it.key(), it.value());
        VoiceChat &voice = harness.make().voice();
        EXPECT_EQ(voice.selectedVoice(), c.voice);
        EXPECT_EQ(voice.selectedVoiceSpeed(), c.speed);
        EXPECT_EQ(voice.autoReadResponses(), c.autoRead);
    }

    ChatHarness harness;
    VoiceChat &voice = harness.make().voice();
    QSignalSpy voiceChanges(&voice, &VoiceChat::selectedVoiceChanged);
    // Choosing the same voice twice must signal once, since the second call changes nothing.
    voice.setSelectedVoice(LocalVoicePreset::yunyang);
    voice.setSelectedVoice(LocalVoicePreset::yunyang);
    EXPECT_EQ(voiceChanges.size(), 1);
    voice.setSelectedVoiceSpeed(SpeechRatePreset::relaxed);
    voice.setAutoReadResponses(true);
    EXPECT_FALSE(harness.defaults.contains(VoiceChat::selectedVoiceKey))
            << "a choice alone writes nothing";
    // Saving the memory settings is also what writes the voice, the speed and the automatic
    // reading, each under its own key and the two presets as their raw text.
    harness.controller->workspaceSettings().saveMemorySettings();
    EXPECT_EQ(harness.defaults.value(VoiceChat::selectedVoiceKey), u"yunyang"_s);
    EXPECT_EQ(harness.defaults.value(VoiceChat::speechSpeedKey), u"relaxed"_s);
    EXPECT_EQ(harness.defaults.value(VoiceChat::autoReadKey), true);

    // The next window starts with them.
    VoiceChat &next = harness.make().voice();
    EXPECT_EQ(next.selectedVoice(), LocalVoicePreset::yunyang);
    EXPECT_EQ(next.selectedVoiceSpeed(), SpeechRatePreset::relaxed);
    EXPECT_TRUE(next.autoReadResponses());
}

TEST(ChatVoiceReading, AnAnswerIsReadAloudThroughTheWorkerAndStopsOnASecondPress)
{
    VoiceChatFixture fixture;
    ChatController &controller = fixture.make();
    controller.generation().send(u"你好"_s);
    ASSERT_TRUE(fixture.harness.waitForAnswer());
    const WorkspaceMessage answer = controller.conversationList().messages().last();
    ASSERT_EQ(answer.role, WorkspaceMessage::Role::assistant);

    VoiceChat &voice = fixture.voice();
    voice.setSelectedVoiceSpeed(SpeechRatePreset::brisk);
    voice.toggleSpeech(answer);
    // The reading belongs to the message at once, while the sound is still being made. Preparing
    // lasts until the player is handed a file, which is what the wait below looks for.
    EXPECT_EQ(fixture.speech().activeMessageID(), answer.id);
    EXPECT_TRUE(fixture.speech().isPreparing());
    ASSERT_TRUE(test::waitUntil([&] { return !fixture.playback->files.isEmpty(); }, speechWaitMs))
            << fixture.speech().errorMessage().value_or(QString()).toStdString();
    EXPECT_FALSE(fixture.speech().isPreparing());
    EXPECT_EQ(fixture.playback->rates.first(), 1.1f);
    // Real speech: long enough for the reply and well above silence.
    const QString file = fixture.playback->files.first();
    // The file has to be measured before the second press, which removes its folder.
    const auto [duration, peak] = test::soxFacts(file);
    EXPECT_GT(duration, 1.0);
    EXPECT_GT(peak, 0.1);

    // The same message again means stop: the player is stopped once, no message stays active and
    // no error is left behind.
    voice.toggleSpeech(answer);
    EXPECT_EQ(fixture.speech().activeMessageID(), std::nullopt);
    EXPECT_EQ(fixture.playback->stops, 1);
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(file).absolutePath())) << "the reading's folder goes";
    EXPECT_EQ(fixture.speech().errorMessage(), std::nullopt);

    // The sample sentence goes the same way, with a message of its own.
    voice.previewSelectedVoice();
    const std::optional<QUuid> sample = fixture.speech().activeMessageID();
    ASSERT_TRUE(sample);
    EXPECT_NE(*sample, answer.id);
    // The log still holds the answer's file, so the sample's file is the second one.
    ASSERT_TRUE(test::waitUntil([&] { return fixture.playback->files.size() == 2; }, speechWaitMs));
    // This reading ends by itself instead of being stopped, and must leave the same state: no
    // active message and no error.
    fixture.finishPlayback();
    EXPECT_EQ(fixture.speech().activeMessageID(), std::nullopt);
    EXPECT_EQ(fixture.speech().errorMessage(), std::nullopt);
    EXPECT_EQ(controller.generation().errorMessage(), std::nullopt);
}

TEST(ChatVoiceReading, WithoutAProjectNothingIsReadOrDownloaded)
{
    VoiceChatFixture fixture(false);
    ChatController &controller = fixture.make();
    // Taken away after the controller was built, so the project has to be looked up at each
    // request and not remembered from the start.
    fixture.harness.hasProject = false;
    // The message belongs to no conversation; reading needs just the message passed in. The model
    // is missing as well, yet the error expected below names the project, so that check comes
    // first.
    const WorkspaceMessage answer{
            .id = codec::newUuid(), .role = WorkspaceMessage::Role::assistant, .text = u"答案"_s};
    fixture.voice().toggleSpeech(answer);
    EXPECT_EQ(controller.generation().errorMessage(), u"应用缺少项目路径，无法运行本地语音。"_s);
    EXPECT_EQ(fixture.speech().activeMessageID(), std::nullopt);
    fixture.voice().downloadVoiceModel();
    EXPECT_EQ(controller.generation().errorMessage(), u"应用缺少项目路径，无法下载本地语音。"_s);
    EXPECT_FALSE(fixture.speech().isDownloadingModel());
}

TEST(ChatVoiceReading, TheModelDownloadOfTheInstallsIsTheWindowsSpeechController)
{
    // The download must not be steered by a source or cache set on the machine running the test.
    // Each guard holds until the end of the test.
    const test::ScopedEnvironmentVariable noSource("NIMBRA_HF_SOURCE", std::nullopt);
    const test::ScopedEnvironmentVariable noCache("HF_HUB_CACHE", std::nullopt);
    const test::ScopedEnvironmentVariable noHome("HF_HOME", std::nullopt);
    // Lets Python import the runtime project's modules straight from the source tree.
    const test::ScopedEnvironmentVariable path(
            "PYTHONPATH", QByteArray(NIMBRA_SOURCE_DIR "/runtime-project/src"));
    VoiceChatFixture fixture(false);
    QStringList installs;
    // Assigning a new hook replaces the fixture's, so the old one is copied into the capture first
    // and called from inside. Captured by reference it would be the new hook itself, calling
    // itself without end.
    fixture.harness.customize = [&, earlier = fixture.harness.customize](ChatServices &services) {
        earlier(services);
        // Stands in for the installation: it notes the root it was given and returns no error,
        // which lets the download go on.
        services.speech.installVoiceSupport = [&](const QString &root) -> std::optional<QString> {
            installs.append(root);
            return std::nullopt;
        };
    };
    ChatController &controller = fixture.make();
    ASSERT_FALSE(fixture.speech().isModelDownloaded());
    controller.capabilities().downloadVoiceModel();
    EXPECT_TRUE(fixture.speech().isDownloadingModel());
    ASSERT_TRUE(
            test::waitUntil([&] { return !fixture.speech().isDownloadingModel(); }, speechWaitMs));
    // Exactly one installation, in the runtime's own root.
    EXPECT_EQ(installs, QStringList{fixture.harness.runtime.root()});
    EXPECT_EQ(fixture.speech().errorMessage(), std::nullopt);
    EXPECT_TRUE(fixture.speech().isModelDownloaded());
}

TEST(ChatVoiceReading, ANewAnswerIsReadByItselfOnlyWhenAskedAndInView)
{
    struct Case {
        const char *name;
        bool autoRead;
        bool leaveTheConversation;
        bool expectReading;
    };
    const Case cases[] = {
            {"on, in view", true, false, true},
            {"off", false, false, false},
            {"on, another conversation in view", true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VoiceChatFixture fixture;
        ChatController &controller = fixture.make();
        fixture.voice().setAutoReadResponses(c.autoRead);
        controller.generation().send(u"你好"_s);
        // Remembered before a new conversation can take over the selection, so the test can find
        // its way back to the answer.
        const QUuid asked = controller.conversationList().selectedConversationID();
        if (c.leaveTheConversation)
            controller.conversationList().newConversation();
        ASSERT_TRUE(fixture.harness.waitForAnswer());
        // Coming back after the answer is complete must not start the reading late: the third case
        // still expects silence.
        controller.conversationList().selectConversation(asked);
        const WorkspaceMessage answer = controller.conversationList().messages().last();
        ASSERT_EQ(answer.role, WorkspaceMessage::Role::assistant);
        // No wait for sound is needed, because the active message is set as soon as a reading
        // starts preparing.
        EXPECT_EQ(fixture.speech().activeMessageID(),
                  c.expectReading ? std::optional(answer.id) : std::nullopt);
        EXPECT_EQ(fixture.speech().failedMessageID(), std::nullopt);
    }
}

TEST(ChatVoiceCall, AnUtteranceIsSentShortAnsweredSpokenAndTheCallListensAgain)
{
    VoiceChatFixture fixture;
    ChatController &controller = fixture.make();
    VoiceChat &voice = fixture.voice();
    QSignalSpy active(&voice, &VoiceChat::isVoiceCallActiveChanged);
    voice.beginVoiceCall();
    EXPECT_TRUE(voice.isVoiceCallActive());
    EXPECT_EQ(active.size(), 1);
    EXPECT_EQ(fixture.call().phase(), Phase::listening());
    ASSERT_EQ(fixture.recognizer->sessions.size(), 1u);
    voice.beginVoiceCall(); // the sheet shown: the call runs already
    EXPECT_EQ(fixture.recognizer->sessions.size(), 1u);

    const QString said = u"what time is it"_s;
    fixture.say(said);
    // The request goes out within say() itself: the phase has changed and the draft is empty
    // before the event loop runs again.
    EXPECT_EQ(fixture.call().phase(), Phase::thinking());
    EXPECT_TRUE(controller.generation().isGenerating());
    EXPECT_EQ(controller.composer().draft(), QString());
    ASSERT_TRUE(fixture.harness.waitForAnswer());
    const QList<WorkspaceMessage> messages = controller.conversationList().messages();
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages[0].text, said) << "the user's message keeps the plain text";
    const WorkspaceMessage &reply = messages[1];
    // The length of what the model was sent, instruction included, although the conversation shows
    // the plain text. It is compared at the end with the same question asked outside a call.
    const qsizetype asked = messageLengthOf(reply.text);

    // Speaking begins with the finished answer, before any sound file exists.
    EXPECT_EQ(fixture.call().phase(), Phase::speaking());
    EXPECT_EQ(fixture.call().assistantTranscript(), reply.text);
    EXPECT_EQ(fixture.speech().activeMessageID(), reply.id);
    ASSERT_TRUE(test::waitUntil([&] { return !fixture.playback->files.isEmpty(); }, speechWaitMs))
            << fixture.speech().errorMessage().value_or(QString()).toStdString();
    fixture.finishPlayback();
    // The end of playback leads straight back to listening, with a second recogniser session in
    // place of the used one.
    EXPECT_EQ(fixture.call().phase(), Phase::listening());
    EXPECT_EQ(fixture.recognizer->sessions.size(), 2u);
    EXPECT_TRUE(fixture.microphone->running);

    // A tap on the orb counts only while the answer is read aloud.
    voice.interruptVoiceCallResponse();
    EXPECT_EQ(fixture.recognizer->sessions.size(), 2u);
    fixture.say(u"and tomorrow"_s);
    ASSERT_TRUE(fixture.harness.waitForAnswer());
    ASSERT_EQ(fixture.call().phase(), Phase::speaking());
    // Nothing waited for the sound this time, so an interruption must also work while the reading
    // may still be in preparation.
    voice.interruptVoiceCallResponse();
    EXPECT_EQ(fixture.call().phase(), Phase::listening());
    EXPECT_EQ(fixture.speech().activeMessageID(), std::nullopt);
    EXPECT_EQ(fixture.recognizer->sessions.size(), 3u);

    // Ended by "结束" and again by the sheet going away.
    QSignalSpy ended(&voice, &VoiceChat::voiceCallEnded);
    voice.endVoiceCall();
    voice.endVoiceCall();
    // Each call of endVoiceCall() signals, even when no call is running any more.
    EXPECT_EQ(ended.size(), 2);
    EXPECT_FALSE(voice.isVoiceCallActive());
    EXPECT_EQ(fixture.call().phase(), Phase::idle());
    EXPECT_FALSE(fixture.microphone->running);

    // Without a call, a request carries no instruction and an answer is not spoken.
    controller.generation().send(said);
    ASSERT_TRUE(fixture.harness.waitForAnswer());
    const WorkspaceMessage plain = controller.conversationList().messages().last();
    // Both requests carry the same 15 characters. The instruction adds 23, its line break
    // included, so the reply given during the call must report exactly 23 more.
    EXPECT_EQ(asked - messageLengthOf(plain.text), scalars(callSuffix))
            << "during the call the model was asked for a short answer";
    EXPECT_EQ(fixture.speech().activeMessageID(), std::nullopt);
}

TEST(ChatVoiceCall, ListensAgainWhenNoAnswerWillBeSpoken)
{
    enum class Trigger { busy, failure, stop, picture };
    struct Case {
        const char *name;
        Trigger trigger;
    };
    const Case cases[] = {
            {"an answer runs already", Trigger::busy},
            {"the answer fails", Trigger::failure},
            {"the answer is stopped", Trigger::stop},
            {"the answer is a picture", Trigger::picture},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Optional, so that cases without a special behaviour leave the environment alone.
        // Declared before the fixture, it outlives it and is undone before the next case.
        std::optional<test::ScopedEnvironmentVariable> runtimeBehaviour;
        if (c.trigger == Trigger::busy || c.trigger == Trigger::stop)
            runtimeBehaviour.emplace("NIMBRA_STANDIN_HANG", QByteArray("1"));
        if (c.trigger == Trigger::failure)
            runtimeBehaviour.emplace("NIMBRA_STANDIN_EXIT", QByteArray("3"));
        VoiceChatFixture fixture;
        ChatController &controller = fixture.make();
        Generation &generation = controller.generation();
        // Started before the call, so the utterance meets an answer already in progress. It is
        // refused and its text stays in the composer.
        if (c.trigger == Trigger::busy)
            generation.send(u"一个很长的问题"_s);
        if (c.trigger == Trigger::picture) {
            fixture.harness.placeImageModel();
            controller.composer().setMode(AnswerMode::image);
        }
        fixture.voice().beginVoiceCall();
        fixture.say(u"draw a cat"_s);

        switch (c.trigger) {
        case Trigger::busy:
            EXPECT_TRUE(generation.isGenerating());
            EXPECT_EQ(controller.composer().draft(), u"draw a cat"_s) << "the draft stays";
            break;
        case Trigger::failure:
            ASSERT_TRUE(fixture.harness.waitForAnswer());
            EXPECT_TRUE(generation.errorMessage());
            break;
        case Trigger::stop:
            // The answer must still be pending here, otherwise cancelling it would prove nothing.
            ASSERT_EQ(fixture.call().phase(), Phase::thinking());
            generation.cancelGeneration();
            break;
        case Trigger::picture:
            ASSERT_TRUE(fixture.harness.waitForAnswer(60000));
            ASSERT_EQ(controller.conversationList().messages().last().attachmentIsImage, true)
                    << generation.errorMessage().value_or(QString()).toStdString();
            break;
        }
        // All four ways end alike. The first session took the utterance and the second shows that
        // the call listens again, with nothing being read.
        EXPECT_EQ(fixture.call().phase(), Phase::listening());
        EXPECT_EQ(fixture.recognizer->sessions.size(), 2u);
        EXPECT_EQ(fixture.speech().activeMessageID(), std::nullopt);
        // In the busy case the first answer is still hanging and has to be cancelled before the
        // fixture goes away.
        if (generation.isGenerating())
            generation.cancelGeneration();
        fixture.voice().endVoiceCall();
    }
}

TEST(ChatVoiceCall, WithoutTheSpeechModelTheCallSaysSoAndDoesNotStart)
{
    VoiceChatFixture fixture(false);
    fixture.make();
    fixture.voice().beginVoiceCall();
    // The phase itself carries the text that tells the user what to do.
    EXPECT_EQ(fixture.call().phase(), Phase::unavailable(u"请先在设置 → 回答中下载语音模型。"_s));
    EXPECT_FALSE(fixture.voice().isVoiceCallActive());
    // The model is checked before any listening starts, so no recogniser session was opened.
    EXPECT_TRUE(fixture.recognizer->sessions.empty());
}

} // namespace
} // namespace nimbra
