// What may be sent, what the counter says and how an error text is classified.
#include "workspace/ComposerRules.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace nimbra {
namespace {

// A draft with visible text may go in each mode tried here. A blank one needs an attachment and a
// mode that takes a picture by itself: assistant and image do, while reasoning, native and agent
// still want words beside it.
TEST(ComposerRules, SendNeedsTextOrAPictureInAModeThatTakesOne)
{
    struct Case {
        QString draft;
        AnswerMode mode;
        bool attachment;
        bool canSend;
    };
    const Case cases[] = {
            {u"你好"_s, AnswerMode::reasoning, false, true},
            {u"  \n\t"_s, AnswerMode::assistant, false, false},
            {u" "_s, AnswerMode::assistant, false, false},
            {u"\u3000"_s, AnswerMode::assistant, false, false}, // ideographic space is blank
            {QString(), AnswerMode::assistant, true, true},
            {QString(), AnswerMode::image, true, true},
            {QString(), AnswerMode::reasoning, true, false},
            {QString(), AnswerMode::native, true, false},
            {QString(), AnswerMode::agent, true, false},
            {u"看看"_s, AnswerMode::agent, true, true},
    };
    for (const Case &c : cases) {
        // The raw mode goes into the trace because several rows share the same empty draft and
        // would otherwise look alike in a failure.
        SCOPED_TRACE(c.draft.toStdString() + " " + toRaw(c.mode).toStdString());
        EXPECT_EQ(composerRules::canSend(c.draft, c.mode, c.attachment), c.canSend);
    }
}

TEST(ComposerRules, RemainingCharactersCountScalarsAndStopAtZero)
{
    struct Case {
        QString draft;
        qsizetype remaining;
    };
    // Both scalars lie outside the basic plane, so each takes a surrogate pair. The last row below
    // is therefore 3504 units but 3502 scalars, and 4000 - 3502 = 498; counting units would give
    // 496, counting the flag as one visible character 499.
    const QString flag = u"🇨🇳"_s; // two scalars, four UTF-16 units
    const Case cases[] = {
            {QString(), 4000},
            {QString(3500, u'字'), 500},
            {QString(3501, u'字'), 499},
            {QString(4000, u'a'), 0},
            {QString(4100, u'a'), 0}, // over the cap while composing: never negative
            {QString(3500, u'a') + flag, 498},
    };
    // The number printed on a failure is the length in UTF-16 units, so the flag row reports 3504.
    for (const Case &c : cases)
        EXPECT_EQ(composerRules::remainingCharacters(c.draft), c.remaining) << c.draft.size();
    // 3500 scalars leave 500, so this holds the threshold to 500 at most. It compares numbers only
    // and builds no widget.
    EXPECT_GE(composerRules::remainingCharacters(QString(3500, u'a')),
              composerRules::counterThreshold)
            << "3500 scalars show no counter";
}

TEST(ComposerRules, BannerFlagsFollowTheErrorTextTheModeAndVisionReadiness)
{
    const QString vision = u"本地视觉能力尚未安装完成，请安装视觉依赖后重试。"_s;
    const QString assistantMissing = u"电脑助手能力尚未下载，请点击下方“下载电脑助手能力”。"_s;
    using Statuses = QMap<LocalCapability, CapabilityReadiness>;
    const Statuses ready{{LocalCapability::vision, CapabilityReadiness::ready}};
    // An empty map is a third situation beside these two: a capability with no entry has to count
    // as not ready.
    const Statuses unavailable{{LocalCapability::vision, CapabilityReadiness::unavailable}};
    struct Case {
        const char *name;
        QString message;
        AnswerMode mode;
        Statuses statuses;
        // Filled by position with three bools, so reordering the fields of BannerFlags would still
        // compile and silently change what each row expects.
        composerRules::BannerFlags flags; // vision, dependency, diagnostics
    };
    // Agent mode turns either capability text into a dependency error, and the vision text then
    // carries both flags. Diagnostics are withheld in a single row: the vision text in assistant
    // mode with vision ready. The same text with readiness unavailable or unrecorded offers them
    // again.
    const Case cases[] = {
            {"vision, assistant, not ready",
             vision,
             AnswerMode::assistant,
             unavailable,
             {true, false, true}},
            {"vision, assistant, ready",
             vision,
             AnswerMode::assistant,
             ready,
             {true, false, false}},
            {"vision, no readiness recorded",
             vision,
             AnswerMode::assistant,
             {},
             {true, false, true}},
            {"vision, agent", vision, AnswerMode::agent, unavailable, {true, true, true}},
            {"assistant capability, assistant",
             assistantMissing,
             AnswerMode::assistant,
             ready,
             {false, false, true}},
            {"assistant capability, agent",
             assistantMissing,
             AnswerMode::agent,
             ready,
             {false, true, true}},
            {"other text, agent",
             u"模型运行失败。"_s,
             AnswerMode::agent,
             ready,
             {false, false, true}},
            {"empty text", QString(), AnswerMode::image, {}, {false, false, true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto flags = composerRules::bannerFlags(c.message, c.mode, c.statuses);
        // Compared field by field so that a failure names the flag that differs.
        EXPECT_EQ(flags.isVisionError, c.flags.isVisionError);
        EXPECT_EQ(flags.isComputerAssistantDependencyError,
                  c.flags.isComputerAssistantDependencyError);
        EXPECT_EQ(flags.showsDiagnostics, c.flags.showsDiagnostics);
    }
}

} // namespace
} // namespace nimbra
