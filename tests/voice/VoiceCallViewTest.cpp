// The voice call sheet, offscreen, over a real voice call controller driven by scripted parts.
#include "voice/ui/VoiceCallView.h"

#include "VoiceCallFakes.h"
#include "design/GlassButton.h"
#include "design/Theme.h"
#include "support/TestSupport.h"
#include "voice/VoiceCallController.h"

#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

using namespace nimbra;
using namespace nimbra::test;
using namespace Qt::StringLiterals;
using Phase = VoiceCallPhase;

namespace {

// A sheet and its controller wired to the fakes. The three actions just count, so opening the
// sheet does not start the call: a test drives the controller itself through voice. The actions
// capture this, so a Sheet has to stay where it was built.
struct Sheet {
    Sheet()
        : voice(VoiceCallServices{recognizer, input, nullptr, clock,
                                  [] { return QStringList{u"en-US"_s}; }}),
          view(&voice,
               VoiceCallSheetActions{.beginVoiceCall = [this] { ++begins; },
                                     .endVoiceCall = [this] { ++ends; },
                                     .interruptVoiceCallResponse = [this] { ++interruptions; }},
               nullptr, [] { return 1000.0; })
    { }

    template<typename T = QWidget>
    T *child(const char *name)
    {
        auto *found = view.findChild<T *>(QString::fromUtf8(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QString text(const char *name) { return child<QLabel>(name)->text(); }
    // Asks whether the widget would show if the sheet did, so the answer depends on the widget and
    // its parents below the sheet, not on the sheet's own window.
    bool shown(const char *name) { return child(name)->isVisibleTo(&view); }

    // Presses the orb's centre the way a pointer does.
    void pressOrb()
    {
        auto *orb = child<VoiceCallOrb>("voiceCallOrb");
        QTest::mouseClick(orb, Qt::LeftButton, {}, orb->rect().center());
    }

    int begins = 0;
    int ends = 0;
    int interruptions = 0;
    // Members are built in declaration order and destroyed in reverse: the fakes must precede
    // voice, which receives them, and voice must precede view, which keeps its address.
    std::shared_ptr<FakeRecognizer> recognizer = std::make_shared<FakeRecognizer>();
    std::shared_ptr<FakeAudioInput> input = std::make_shared<FakeAudioInput>();
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
    VoiceCallController voice;
    VoiceCallView view;
};

} // namespace

TEST(VoiceCallView, ShowsTheCallsStateAndFollowsIt)
{
    Sheet s;
    s.view.open();
    EXPECT_EQ(s.begins, 1);
    EXPECT_GE(s.view.width(), VoiceCallView::minimumWidth);
    EXPECT_GE(s.view.height(), VoiceCallView::minimumHeight);
    EXPECT_EQ(s.text("voiceCallTitle"), u"Nimbra 语音通话"_s);
    EXPECT_EQ(s.text("voiceCallSubtitle"), u"本地识别 · 实时回答"_s);
    EXPECT_EQ(s.text("voiceCallStatus"), u"轻点开始，与 Nimbra 实时对话"_s);
    // No exchange yet: no transcript rows.
    EXPECT_FALSE(s.shown("voiceCallUserRow"));
    EXPECT_FALSE(s.shown("voiceCallAssistantRow"));
    EXPECT_EQ(s.child<GlassButton>("voiceCallMute")->text(), u"静音"_s);
    EXPECT_EQ(s.text("voiceCallHint"), u"停顿后自动发送；回答结束后自动继续聆听。"_s);

    // The begin action merely raised a counter, so the call is still idle until this.
    s.voice.start();
    EXPECT_EQ(s.text("voiceCallStatus"), u"请说话"_s);
    // The markup is deliberate: heard words must appear literally, tags and ampersand included,
    // which is why the label's format is checked as well.
    s.recognizer->last().partial(u"what's <b>new</b> & next"_s);
    EXPECT_EQ(s.text("voiceCallStatus"), u"what's <b>new</b> & next"_s);
    EXPECT_EQ(s.child<QLabel>("voiceCallStatus")->textFormat(), Qt::PlainText);
    // No final result is delivered. Silence for the full delay is enough to commit the partial
    // text, which moves the call to thinking and brings up the user's row.
    s.clock->advance(VoiceCallController::silenceCommitDelay);
    EXPECT_EQ(s.text("voiceCallStatus"), u"正在思考"_s);
    EXPECT_TRUE(s.shown("voiceCallUserRow"));
    EXPECT_FALSE(s.shown("voiceCallAssistantRow"));

    s.voice.setAssistantTranscript(u"Nothing much."_s);
    s.voice.markSpeaking();
    EXPECT_TRUE(s.shown("voiceCallAssistantRow"));
    EXPECT_EQ(s.text("voiceCallStatus"), u"正在回答 · 你可以直接打断"_s);
    EXPECT_EQ(s.text("voiceCallHint"), u"点击动态球可打断回答并开始说话。"_s);
    auto *orb = s.child<VoiceCallOrb>("voiceCallOrb");
    EXPECT_EQ(orb->accessibleName(), u"打断回答并开始说话"_s);

    // Muting in the middle of an answer takes the sheet back to its idle status, and the orb stops
    // offering to interrupt.
    s.child<GlassButton>("voiceCallMute")->click();
    EXPECT_TRUE(s.voice.isMuted());
    EXPECT_EQ(s.child<GlassButton>("voiceCallMute")->text(), u"取消静音"_s);
    EXPECT_EQ(s.child<GlassButton>("voiceCallMute")->accessibleName(), u"取消静音"_s);
    EXPECT_EQ(s.text("voiceCallStatus"), u"轻点开始，与 Nimbra 实时对话"_s);
    EXPECT_EQ(orb->accessibleName(), u"语音状态"_s);
    // Unmuting goes directly to listening, not back to the answer that was being read.
    s.child<GlassButton>("voiceCallMute")->click();
    EXPECT_FALSE(s.voice.isMuted());
    EXPECT_EQ(s.voice.phase(), Phase::listening());
}

TEST(VoiceCallView, TheOrbInterruptsOnlyAnAnswerBeingRead)
{
    Sheet s;
    s.view.open();
    s.voice.start();
    // The order matters, since each phase is reached from the one before: listening comes from
    // start above and needs no branch, and idle comes from muting a call that is thinking.
    for (const Phase &phase : {Phase::listening(), Phase::thinking(), Phase::idle(),
                               Phase::unavailable(u"当前语音识别暂时不可用。"_s)}) {
        if (phase == Phase::thinking())
            s.voice.markThinking();
        else if (phase == Phase::idle())
            s.voice.toggleMute();
        else if (phase.kind == Phase::Kind::unavailable)
            s.voice.showUnavailable(phase.message);
        // Stops the test if the transition failed, as a count of zero would otherwise say nothing
        // about the phase meant.
        ASSERT_EQ(s.voice.phase(), phase);
        s.pressOrb();
        EXPECT_EQ(s.interruptions, 0);
        EXPECT_EQ(VoiceCallOrb::symbolName(phase),
                  phase == Phase::listening()          ? u"waveform"_s
                          : phase == Phase::thinking() ? u"brain.head.profile"_s
                                                       : u"mic.fill"_s);
    }
    s.voice.markSpeaking();
    EXPECT_EQ(VoiceCallOrb::symbolName(s.voice.phase()), u"speaker.wave.3.fill"_s);
    s.pressOrb();
    // The action leaves the phase at speaking, so the key press below finds an answer still to
    // interrupt and raises the count again.
    EXPECT_EQ(s.interruptions, 1);
    // From the keyboard too.
    auto *orb = s.child<VoiceCallOrb>("voiceCallOrb");
    orb->setFocus();
    QTest::keyClick(orb, Qt::Key_Space);
    EXPECT_EQ(s.interruptions, 2);
}

TEST(VoiceCallView, EndingClosesTheSheetAndEndsTheCall)
{
    Sheet s;
    s.view.open();
    s.voice.start();
    s.child<GlassButton>("voiceCallEnd")->click();
    EXPECT_FALSE(s.view.isVisible());
    // Once by the button, once by the sheet going away; the owner ignores the second.
    EXPECT_EQ(s.ends, 2);

    // However the sheet goes, the call ends.
    Sheet escaped;
    // A fresh sheet, so its count starts at zero. Its call was never started, yet closing still
    // reports an end, and just once because the end button plays no part.
    escaped.view.open();
    QTest::keyClick(&escaped.view, Qt::Key_Escape);
    EXPECT_FALSE(escaped.view.isVisible());
    EXPECT_EQ(escaped.ends, 1);
}

TEST(VoiceCallView, OrbLayersFollowTheLevelAndThePhase)
{
    // The halos grow by 0.18 at full input, whatever the instant.
    for (const double t : {0.0, 1.3, 777.7})
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(VoiceCallOrb::haloScale(t, i, 1) - VoiceCallOrb::haloScale(t, i, 0), 0.18,
                        1e-12);
    // The resting size of the first halo at time zero; with the growth checked above, full input
    // brings it to 0.82 + 0.18 = 1.00.
    EXPECT_NEAR(VoiceCallOrb::haloScale(0, 0, 0), 0.82, 1e-12);

    Sheet s;
    s.view.open();
    auto *orb = s.child<VoiceCallOrb>("voiceCallOrb");
    EXPECT_EQ(orb->ringScale(), 1.0);
    s.voice.start();
    // The ring reaches its new size over time, so the test polls for it. The long limit is just a
    // ceiling for slow machines; the wait ends once the size matches.
    EXPECT_TRUE(waitUntil([&] { return qFuzzyCompare(orb->ringScale(), 1.12); }, 60000));
    s.voice.markThinking();
    EXPECT_TRUE(waitUntil([&] { return qFuzzyCompare(orb->ringScale(), 1.0); }, 60000));
    // The orb's hit area is the sphere: a corner of the widget is outside it.
    s.voice.markSpeaking();
    // The phase is speaking, in which a press at the centre would count, so a count of zero can
    // only come from where the click landed.
    QTest::mouseClick(orb, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_EQ(s.interruptions, 0);
}

TEST(VoiceCallView, LongTextsWrapWithinTheSheet)
{
    Sheet s;
    s.view.open();
    s.voice.start();
    // 18 characters repeated 12 times give 216 without a single space, so wrapping cannot rely on
    // word gaps.
    const QString longText = QString(u"很长的一句话，没有任何停顿地说下去。"_s).repeated(12);
    s.recognizer->last().finalResult(longText);
    s.voice.setAssistantTranscript(longText);
    // Lets pending layout work run before the widths are read.
    QCoreApplication::processEvents();
    EXPECT_LE(s.child("voiceCallStatus")->width(), 430);
    EXPECT_LE(s.child("voiceCallTranscripts")->width(), 460);
    EXPECT_LE(s.view.width(), 800);
}

// Pictures for review, not a check: NIMBRA_RENDER_DIR=/tmp/x tests_voice --gtest_filter=*Render*
TEST(VoiceCallView, RenderForReview)
{
    const QString folder = qEnvironmentVariable("NIMBRA_RENDER_DIR");
    // Unset and empty are treated alike, so an ordinary run skips this test.
    if (folder.isEmpty())
        GTEST_SKIP() << "NIMBRA_RENDER_DIR not set";
    Sheet s;
    s.view.open();
    // Writes two pictures per name, such as voice-call-idle-light.png and
    // voice-call-idle-dark.png. The theme is shared by the whole process, so light is put back at
    // the end.
    const auto render = [&](const QString &name) {
        for (const AppAppearance appearance : {AppAppearance::light, AppAppearance::dark}) {
            Theme::shared().apply(appearance);
            QCoreApplication::processEvents();
            const QString suffix = appearance == AppAppearance::dark ? u"-dark"_s : u"-light"_s;
            // The folder must already exist, as saving does not create it. A failed save is
            // reported and the remaining pictures are still attempted.
            EXPECT_TRUE(s.view.grab().save(folder + u'/' + name + suffix + u".png"_s));
        }
        Theme::shared().apply(AppAppearance::light);
    };
    render(u"voice-call-idle"_s);
    s.voice.start();
    s.recognizer->last().finalResult(u"明天北京会下雨吗？"_s);
    s.voice.setAssistantTranscript(u"明天北京多云转小雨，气温 12 到 18 度，出门记得带伞。"_s);
    s.voice.markSpeaking();
    render(u"voice-call-speaking"_s);
    s.voice.toggleMute();
    render(u"voice-call-muted"_s);
    // Undoes the mute first, so the last picture shows the missing model on a call that is not
    // muted.
    s.voice.toggleMute();
    s.voice.showUnavailable(u"这台电脑上没有安装中文语音识别模型。"_s);
    render(u"voice-call-no-chinese-model"_s);
}
