// The window reader's steps against a fake desktop: permission, window, picture, recognition.
#include "FakeDesktop.h"

#include "assistant/WindowTextReader.h"

#include "support/RecordingSettingsOpener.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace nimbra;
using nimbra::test::FakeDesktop;

namespace {

// Runs WindowTextReader over a FakeDesktop passed for two of its dependencies, so one object
// supplies the windows, pictures and recognized readings and counts the listing requests. The
// first test breaks one step per row and expects that step's error. The second lets every step
// succeed and checks which window was read and how its lines were joined.
ComputerPermissionStore permissions(bool screenCapture)
{
    return ComputerPermissionStore(
            {.accessibilityTrusted = [] { return true; },
             .screenCaptureAllowed = [screenCapture] { return screenCapture; }},
            std::make_shared<test::RecordingSettingsOpener>());
}

// Size, layer and alpha pass the choosing rules, so only the owner and the id tell these windows
// apart.
WindowListEntry window(const QString &owner, quint32 id)
{
    return {.ownerName = owner,
            .layer = 0,
            .alpha = 1,
            .bounds = QSizeF(800, 600),
            .windowNumber = id};
}

// The left edge is fixed, so height alone orders these readings.
TextObservation line(const QString &text, double midY)
{
    return {.bestCandidate = text, .minX = 0.1, .midY = midY};
}

} // namespace

TEST(WindowTextReader, EachFailingStepHasItsError)
{
    using E = LocalIntegrationError;
    struct Case {
        const char *name;
        bool screenCapture;
        std::function<void(FakeDesktop &)> arrange;
        WindowReadingFailure expected;
    };
    // Rows follow the order of the steps, and from the third on each sets up what the earlier
    // steps need. The expected value takes either error type, since a recognition failure is
    // reported as it came.
    const Case cases[] = {
            {"no screen capture", false, [](FakeDesktop &) {},
             E::screenRecordingPermissionRequired()},
            {"no window list", true, [](FakeDesktop &d) { d.windowList.reset(); },
             E::weChatWindowUnavailable()},
            {"only another application's window", true,
             [](FakeDesktop &d) { d.windowList = {window(QStringLiteral("otherapp"), 1)}; },
             E::weChatWindowUnavailable()},
            {"a window without an id", true,
             [](FakeDesktop &d) {
                 auto entry = window(QStringLiteral("wechat"), 1);
                 // The owner still matches, so the missing id is the only reason for the failure.
                 entry.windowNumber.reset();
                 d.windowList = {entry};
             },
             E::weChatWindowUnavailable()},
            {"no picture of the window", true,
             [](FakeDesktop &d) {
                 d.windowList = {window(QStringLiteral("wechat"), 1)};
                 d.unpicturable = {1};
             },
             E::weChatWindowUnavailable()},
            {"the engine fails", true,
             [](FakeDesktop &d) {
                 d.windowList = {window(QStringLiteral("wechat"), 1)};
                 d.recognitionError = TextRecognitionError{QStringLiteral("no data")};
             },
             TextRecognitionError{QStringLiteral("no data")}},
            {"only blank readings", true,
             [](FakeDesktop &d) {
                 d.windowList = {window(QStringLiteral("wechat"), 1)};
                 // Readings are keyed by window id. The one line trims to nothing, so recognition
                 // succeeds but leaves no text.
                 d.readings[1] = {line(QStringLiteral("  "), 0.5)};
             },
             E::noVisibleText()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new desktop per row keeps windows, errors and the request count from carrying over.
        auto desktop = std::make_shared<FakeDesktop>();
        c.arrange(*desktop);
        const WindowTextReader reader(permissions(c.screenCapture), desktop, desktop);
        const auto analysis = reader.analyzeVisibleWeChatWindow();
        ASSERT_FALSE(analysis);
        EXPECT_EQ(analysis.error(), c.expected);
        // No row lists a Doubao window, so this is empty throughout. It runs before the count
        // check below, which therefore covers both calls.
        EXPECT_FALSE(reader.captureVisibleDoubaoText());
        if (!c.screenCapture) {
            EXPECT_EQ(desktop->listRequests, 0) << "nothing is looked at without permission";
        }
    }
}

TEST(WindowTextReader, ReadsTheChosenWindowInReadingOrder)
{
    auto desktop = std::make_shared<FakeDesktop>();
    // Front to back: the first entry has a foreign owner, and id 1 lies in front of id 3, so id 1
    // is read.
    desktop->windowList
            = {window(QStringLiteral("otherapp"), 9), window(QStringLiteral("微信"), 1),
               window(QStringLiteral("doubao"), 2), window(QStringLiteral("wechat"), 3)};
    desktop->readings[1]
            = {line(QStringLiteral("second"), 0.4), line(QStringLiteral("first"), 0.8)};
    desktop->readings[2] = {line(QStringLiteral("豆包"), 0.5)};
    // The fixed clock makes the time in the analysis exactly 42.0.
    const WindowTextReader reader(permissions(true), desktop, desktop, [] { return 42.0; });

    const auto analysis = reader.analyzeVisibleWeChatWindow();
    ASSERT_TRUE(analysis);
    EXPECT_EQ(*analysis, (WeChatWindowAnalysis{QStringLiteral("first\nsecond"), 2, 42.0}));
    EXPECT_EQ(reader.captureVisibleDoubaoText(), QStringLiteral("豆包"));
}
