// The voice call sheet of the window: the window state's flag shows it, showing it begins the call,
// and every way it goes (its "结束", Escape, the call ended elsewhere) ends the call and writes the
// flag back.
#include "app/shell/SheetHost.h"
#include "app/shell/ShellHarness.h"
#include "voice/VoiceCallController.h"
#include "voice/ui/VoiceCallView.h"

#include "voice/VoiceCallFakes.h"
#include "voice/VoiceTestSupport.h"

#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace nimbra;

namespace {

// Runs one window through three rounds of showing the voice call sheet and closing it, each round
// by a different route. Setting the window state's flag makes the sheet host show the view, which
// starts the call on a fake recognizer and microphone. Whichever side ends it, the flag, the
// sheet, the call and the microphone must all be back at rest, which is also the starting point of
// the next round.
TEST(VoiceCallSheet, ShowingItBeginsTheCallAndEveryWayItGoesEndsIt)
{
    test::ShellHarness harness;
    test::layOutModel(harness.home);
    auto recognizer = std::make_shared<test::FakeRecognizer>();
    auto microphone = std::make_shared<test::FakeAudioInput>();
    // Has to be set before makeWindow, which builds the services and applies this hook as it does
    // so.
    harness.customize = [&](ChatServices &services) {
        services.voiceCall = VoiceCallServices{recognizer, microphone, nullptr,
                                               std::make_shared<test::ManualScheduler>(),
                                               [] { return QStringList{QStringLiteral("en")}; }};
    };
    // The harness keeps track of the window and deletes it in its destructor, so the test must
    // not.
    RootWindow *window = harness.makeWindow();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    WindowState *state = window->windowState();
    VoiceChat &voice = window->controller()->voice();
    // Looked up afresh on each use, since closing removes the dialog; the cast also gives null for
    // a dialog of another type.
    const auto sheet
            = [&] { return qobject_cast<VoiceCallView *>(window->sheets()->currentDialog()); };

    enum class Closing { endButton, escape, callEnded };
    for (const Closing closing : {Closing::endButton, Closing::escape, Closing::callEnded}) {
        // A failure shows the route as a number: 0 for the button, 1 for Escape, 2 for the call
        // ended elsewhere.
        SCOPED_TRACE(int(closing));
        state->setIsShowingVoiceCall(true);
        ASSERT_NE(sheet(), nullptr);
        EXPECT_EQ(sheet()->windowModality(), Qt::WindowModal);
        ASSERT_TRUE(test::waitUntil([&] { return sheet()->isVisible(); }));
        EXPECT_TRUE(voice.isVoiceCallActive());
        EXPECT_EQ(voice.voiceCallController().phase(), VoiceCallPhase::listening());
        EXPECT_TRUE(microphone->running);

        switch (closing) {
        case Closing::endButton:
            QTest::mouseClick(sheet()->findChild<QPushButton *>(QStringLiteral("voiceCallEnd")),
                              Qt::LeftButton);
            break;
        case Closing::escape: QTest::keyClick(sheet(), Qt::Key_Escape); break;
        case Closing::callEnded: voice.endVoiceCall(); break;
        }
        // Nothing is waited for here, so the flag and the call must be settled by the time the
        // closing action returns.
        EXPECT_FALSE(state->isShowingVoiceCall());
        EXPECT_EQ(window->sheets()->currentDialog(), nullptr);
        EXPECT_FALSE(voice.isVoiceCallActive());
        EXPECT_FALSE(microphone->running);
    }
}

} // namespace
