// The window reader's logic on plain values: which window is read, the reading order, the line
// clean-up, the analysis value and the error texts.
#include "assistant/LocalIntegrationError.h"
#include "assistant/WeChatWindowAnalysis.h"
#include "assistant/WindowText.h"

#include "support/TestSupport.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace nimbra;

namespace {

// Checks the pure functions behind the window reader on hand-built values, with no desktop or
// recognition engine. The tests follow the path of the data: a window is chosen from a
// front-to-back list, its readings are put in order, and their text is cleaned and joined. The
// last two cover the analysis value made from that text and the error descriptions. The tests
// share only the small builders here and keep no state between them.
WindowListEntry window(const QString &owner, double width, double height, quint32 id)
{
    return WindowListEntry{.ownerName = owner,
                           .layer = 0,
                           .alpha = 1,
                           .bounds = QSizeF(width, height),
                           .windowNumber = id};
}

// A larger midY is higher in the window; minX orders readings within one line.
TextObservation reading(const QString &text, double minX, double midY)
{
    return TextObservation{.bestCandidate = text, .minX = minX, .midY = midY};
}

// The placeholder keeps a reading without a candidate visible in a comparison instead of dropping
// it.
QStringList texts(const QList<TextObservation> &observations)
{
    QStringList result;
    for (const auto &o : observations)
        result.append(o.bestCandidate.value_or(QStringLiteral("<none>")));
    return result;
}

} // namespace

TEST(WindowChoice, FrontmostQualifyingWindowOfTheNamedOwners)
{
    // Each of these four windows breaks a single rule and would otherwise qualify, so dropping any
    // one rule makes the row that lists them choose an id from 3 to 6 instead of 7.
    auto transparent = window(QStringLiteral("wechat"), 800, 600, 3);
    transparent.alpha = 0;
    auto panel = window(QStringLiteral("wechat"), 800, 600, 4);
    panel.layer = 1;
    auto unknownLayer = window(QStringLiteral("wechat"), 800, 600, 5);
    unknownLayer.layer = -1;
    auto noBounds = window(QStringLiteral("wechat"), 800, 600, 6);
    noBounds.bounds.reset();

    struct Case {
        const char *name;
        QList<WindowListEntry> frontToBack;
        QStringList owners;
        // Empty when no window may be chosen.
        std::optional<quint32> chosen;
    };
    const QStringList weChat = windowtext::weChatOwnerNames();
    // The size row sits on the limits: 319 wide and 239 high each miss by one, while 320 by 240 is
    // accepted. An owner name can hold several names separated by a newline, and the capitals row
    // matches only if case is ignored, as both of its parts are capitalized.
    const Case cases[] = {
            {"the nearer of two",
             {window(QStringLiteral("wechat"), 800, 600, 1),
              window(QStringLiteral("wechat"), 800, 600, 2)},
             weChat,
             1},
            {"too narrow, then too low, then the smallest that counts",
             {window(QStringLiteral("wechat"), 319, 600, 1),
              window(QStringLiteral("wechat"), 600, 239, 2),
              window(QStringLiteral("wechat"), 320, 240, 3)},
             weChat,
             3},
            {"transparent, panel, unknown layer, no bounds are passed over",
             {transparent, panel, unknownLayer, noBounds,
              window(QStringLiteral("wechat"), 800, 600, 7)},
             weChat,
             7},
            {"capitals match the lower-case name",
             {window(QStringLiteral("WeChat\nWeChat"), 800, 600, 1)},
             weChat,
             1},
            {"the Chinese name matches as it is",
             {window(QStringLiteral("微信"), 800, 600, 1)},
             weChat,
             1},
            {"another application is never read, even alone",
             {window(QStringLiteral("otherapp\nOtherapp"), 1200, 800, 1)},
             weChat,
             std::nullopt},
            {"Doubao's names",
             {window(QStringLiteral("wechat"), 800, 600, 1),
              window(QStringLiteral("doubao\nDoubao"), 800, 600, 2)},
             windowtext::doubaoOwnerNames(),
             2},
            {"an empty list", {}, weChat, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto chosen = windowtext::chooseWindow(c.frontToBack, c.owners);
        // The check comes first because an empty choice has no entry to take a number from.
        EXPECT_EQ(chosen ? chosen->windowNumber : std::nullopt, c.chosen);
    }
}

TEST(ReadingOrder, LinesFromTheTopEachLeftToRight)
{
    struct Case {
        const char *name;
        QList<TextObservation> observations;
        QStringList expected;
    };
    // Heights 0.500 and 0.490 differ by 0.010, so the left edge decides and 0.1 comes before 0.6.
    // With 0.5 and 0.485 the gap reaches the limit, so the higher reading comes first although it
    // lies further right. The last row mixes both rules: 0.7 and 0.695 form the upper line, 0.305
    // and 0.3 the lower.
    const Case cases[] = {
            {"higher first",
             {reading(QStringLiteral("low"), 0.1, 0.2), reading(QStringLiteral("high"), 0.5, 0.8)},
             {QStringLiteral("high"), QStringLiteral("low")}},
            {"closer than 0.015 is one line, read by the left edge",
             {reading(QStringLiteral("right"), 0.6, 0.500),
              reading(QStringLiteral("left"), 0.1, 0.490)},
             {QStringLiteral("left"), QStringLiteral("right")}},
            {"exactly 0.015 apart is two lines",
             {reading(QStringLiteral("right"), 0.6, 0.5),
              reading(QStringLiteral("left"), 0.1, 0.485)},
             {QStringLiteral("right"), QStringLiteral("left")}},
            {"two lines of two",
             {reading(QStringLiteral("d"), 0.5, 0.3), reading(QStringLiteral("b"), 0.5, 0.7),
              reading(QStringLiteral("c"), 0.1, 0.305), reading(QStringLiteral("a"), 0.1, 0.695)},
             {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(texts(windowtext::inReadingOrder(c.observations)), c.expected);
    }
}

TEST(ReadingOrder, ChainsOfCloseHeightsStillGiveEveryReadingOnce)
{
    // Each reading lies within 0.015 of its neighbours but not of the ones two away: the pairwise
    // rule orders no such chain consistently, and the sort must still end with all of them.
    QList<TextObservation> chain;
    // Heights fall by 0.01 a step, so neighbours are 0.01 apart and the next but one 0.02. The
    // left edges jump about (0, 37, 74, 10 over 101 for the first four), so the left-edge rule
    // often contradicts the height rule.
    for (int i = 0; i < 200; ++i)
        chain.append(reading(QString::number(i), (i * 37 % 101) / 101.0, 0.9 - i * 0.01));
    // A fixed seed gives the same shuffle on every run with the same standard library, so a
    // failure can be repeated.
    std::mt19937 random(7);
    std::shuffle(chain.begin(), chain.end(), random);
    const QList<TextObservation> ordered = windowtext::inReadingOrder(chain);
    QStringList sortedIn = texts(chain);
    QStringList sortedOut = texts(ordered);
    // Sorting both sides as strings compares content only. The labels are unique, so a lost or
    // doubled reading shows up as a difference.
    sortedIn.sort();
    sortedOut.sort();
    EXPECT_EQ(sortedOut, sortedIn);
    // After a reading at 0.87, one at 0.88 may follow, as it is below 0.885, but one at 0.89 may
    // not.
    for (qsizetype i = 1; i < ordered.size(); ++i) {
        // Never a reading far above the one before it.
        EXPECT_LT(ordered[i].midY, ordered[i - 1].midY + 0.015) << i;
    }
}

TEST(RecognizedText, TrimmedLinesWithoutBlanksOrNothing)
{
    struct Case {
        const char *name;
        QList<TextObservation> observations;
        std::optional<QString> expected;
    };
    // Readings are given from the top down, so these rows test the clean-up and not the order. The
    // wide space U+3000 counts as blank too. When nothing is left the result is nullopt, not an
    // empty string.
    const Case cases[] = {
            {"trimmed and joined",
             {reading(QStringLiteral("  你好\n"), 0.1, 0.9),
              reading(QStringLiteral("\tsee you "), 0.1, 0.5)},
             QStringLiteral("你好\nsee you")},
            {"blank readings and readings without a candidate are left out",
             {reading(QStringLiteral(" \u3000 "), 0.1, 0.9),
              TextObservation{.bestCandidate = std::nullopt, .minX = 0.2, .midY = 0.8},
              reading(QStringLiteral("kept"), 0.1, 0.5)},
             QStringLiteral("kept")},
            {"only blanks is nothing", {reading(QStringLiteral("\n"), 0.1, 0.9)}, std::nullopt},
            {"no readings is nothing", {}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(windowtext::recognizedText(c.observations), c.expected);
    }
}

TEST(WeChatWindowAnalysis, PreviewIsTheLastEighteenLines)
{
    QStringList thirty;
    for (int i = 1; i <= 30; ++i)
        thirty.append(QStringLiteral("第%1行").arg(i));
    const QString text = thirty.join(u'\n');
    // The analysis is handed its line count, so the check below tests lineCount() on the joined
    // text.
    const WeChatWindowAnalysis long_{text, windowtext::lineCount(text), 1.5};
    EXPECT_EQ(long_.lineCount, 30);
    EXPECT_EQ(long_.preview(), thirty.mid(12).join(u'\n'));

    const QString five = thirty.mid(0, 5).join(u'\n');
    const WeChatWindowAnalysis short_{five, windowtext::lineCount(five), 1.5};
    EXPECT_EQ(short_.lineCount, 5);
    // With fewer than eighteen lines the preview is the whole text.
    EXPECT_EQ(short_.preview(), five);
    // The empty line in the middle and the one after the final newline are not counted.
    EXPECT_EQ(windowtext::lineCount(QStringLiteral("a\n\nb\n")), 2);
}

TEST(LocalIntegrationError, EachCaseHasItsTextAndEqualsOnlyItself)
{
    using Kind = LocalIntegrationError::Kind;
    struct Case {
        Kind kind;
        QString text;
    };
    // The texts are written out in full, so any change of wording has to be made here as well.
    const Case cases[] = {
            {Kind::screenRecordingPermissionRequired,
             QStringLiteral("当前桌面会话不是 X11（例如 Wayland），不允许应用读取屏幕和其他窗口。"
                            "请在登录时选择 X11 会话，然后重新打开应用。")},
            {Kind::screenCaptureFailed, QStringLiteral("系统没有返回可用的屏幕画面。")},
            {Kind::weChatWindowUnavailable,
             QStringLiteral("没有找到可见的微信对话窗口。请先打开微信并进入需要分析的对话。")},
            {Kind::noVisibleText,
             QStringLiteral(
                     "当前微信窗口没有识别到可分析的文字，请把对话内容显示在窗口中后重试。")},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(LocalIntegrationError{c.kind}.description(), c.text);
        // Comparing all sixteen pairs catches an equality that ignores the kind as well as one
        // that is never true.
        for (const Case &other : cases)
            EXPECT_EQ(LocalIntegrationError{c.kind} == LocalIntegrationError{other.kind},
                      c.kind == other.kind);
    }
}
