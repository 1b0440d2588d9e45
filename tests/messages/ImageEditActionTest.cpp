/*
 * Pins the order, raw strings, titles and symbol names of the image edit actions in one table,
 * walked in step with the list of all cases.
 */
#include "messages/ImageEditAction.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace nimbra;

TEST(ImageEditAction, CasesInButtonOrderWithTheirTexts)
{
    struct Case {
        ImageEditAction action;
        QString raw;
        QString title;
        QString symbol;
    };
    const Case cases[] = {
            {ImageEditAction::upscale, QStringLiteral("upscale"), QStringLiteral("高清"),
             QStringLiteral("sparkles")},
            {ImageEditAction::removeContent, QStringLiteral("removeContent"),
             QStringLiteral("删除内容"), QStringLiteral("eraser")},
            {ImageEditAction::removeWatermark, QStringLiteral("removeWatermark"),
             QStringLiteral("去水印"), QStringLiteral("wand.and.stars")},
    };
    const auto all = allCases<ImageEditAction>();
    // Has to stop the test on a mismatch: the loop runs to all.size() and would read past the end
    // of cases if an action had no row.
    ASSERT_EQ(all.size(), std::size(cases));
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.raw.toStdString());
        EXPECT_EQ(all[i], c.action);
        EXPECT_EQ(fromRaw<ImageEditAction>(c.raw), c.action);
        EXPECT_EQ(imageEditAction::title(c.action), c.title);
        EXPECT_EQ(imageEditAction::symbolName(c.action), c.symbol);
    }
    // Raw lookup is case-sensitive: "upscale" gives an action, "Upscale" an empty result.
    EXPECT_FALSE(fromRaw<ImageEditAction>(u"Upscale"));
}
