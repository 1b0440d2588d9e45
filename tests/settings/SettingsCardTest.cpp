// The titled card the settings pages are built from.
#include "design/SymbolTextLabel.h"
#include "design/Theme.h"
#include "settings/ui/SettingsCard.h"

#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

using namespace nimbra;
using namespace Qt::StringLiterals;

TEST(SettingsCard, HeadingAboveRowsPaddedOnAPanelWithoutShadow)
{
    Theme::shared().apply(AppAppearance::light, BrandAccent::teal);
    SettingsCard empty(u"回答来源"_s, u"network"_s);
    empty.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&empty));
    EXPECT_FALSE(empty.hasShadow());
    EXPECT_EQ(empty.cornerRadius(), 12);
    EXPECT_EQ(empty.heading()->text(), u"回答来源"_s);
    EXPECT_EQ(empty.heading()->symbol(), u"network"_s);
    EXPECT_EQ(empty.heading()->textLabel()->font().bold(), true) << "headline style";
    // Nothing inside: still the heading, 16 px in from every edge.
    EXPECT_EQ(empty.heading()->geometry().topLeft(), QPoint(16, 16));
    // The 32 is 16 px above and 16 px below; the 12 px gap between rows adds nothing while there
    // are none.
    EXPECT_EQ(empty.sizeHint().height(), empty.heading()->sizeHint().height() + 32);

    SettingsCard card(u"Kimi 连接"_s, u"key.fill"_s);
    auto *first = new QLabel(u"第一行"_s);
    auto *second = new QLabel(u"第二行"_s);
    card.addRow(first);
    card.addRow(second);
    // The card gets just the height it asks for, so no spare room is shared out between the rows
    // and the gaps below can be exact.
    card.resize(400, card.sizeHint().height());
    card.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));
    // QRect::bottom() is the last pixel inside, hence the + 1: a heading at 16 that is 20 high has
    // its bottom at 35, and the row starts at 35 + 1 + 12 = 48.
    EXPECT_EQ(first->geometry().top(), card.heading()->geometry().bottom() + 1 + 12);
    EXPECT_EQ(second->geometry().top(), first->geometry().bottom() + 1 + 12);
    EXPECT_EQ(first->geometry().left(), 16) << "rows against the leading edge";
    // Likewise, in a card 100 high a last row whose bottom is 83 leaves 100 - 1 - 83 = 16.
    EXPECT_EQ(card.height() - 1 - second->geometry().bottom(), 16);

    card.setTitle(u"DeepSeek 连接"_s); // headings that follow state
    EXPECT_EQ(card.title(), u"DeepSeek 连接"_s);
}
