// The welcome of an empty conversation: its starter cards, what they send and how they are laid
// out, the quick-start card, what a screen reader hears.
#include "WorkspaceTestSupport.h"

#include "account/ui/AccountQuickStartView.h"
#include "workspace/ConversationEmptyState.h"
#include "workspace/WorkspacePane.h"

#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QStackedWidget>
#include <QTest>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace nimbra {
namespace {

using test::accessibleText;
using test::ChatHarness;

// Puts a real chat controller behind a WorkspacePane, with bare widgets standing where the
// timeline and the composer go, so the tests can press starter cards and read the outcome from the
// conversation. Members are built in the order they are declared: the harness makes the
// controller, and the pane takes that controller and both widgets, so the pane must stay last. It
// is also destroyed first, while the controller it refers to still exists. The constructor shows
// the pane and runs the event loop once, so geometry and visibility can be read straight away.
struct EmptyStatePane {
    ChatHarness harness;
    ChatController &chat = harness.make();
    QWidget *timeline = new QWidget;
    QWidget *composer = new QWidget;
    WorkspacePane pane{chat, [](SettingsSection) {}, timeline, composer};

    EmptyStatePane()
    {
        timeline->setObjectName(u"timeline"_s);
        composer->setObjectName(u"composer"_s);
        // A bare QWidget has no size hint, so without a minimum the layout could leave the
        // composer no height.
        composer->setMinimumHeight(120);
        pane.resize(900, 760);
        pane.show();
        QCoreApplication::processEvents();
    }
    StarterCard *card(int index) { return pane.emptyState()->starterCards().value(index); }
};

TEST(ConversationEmptyState, FourFixedStartersWithTheirTexts)
{
    const struct {
        QString icon, title, prompt;
    } expected[] = {
            {u"lightbulb"_s, u"一起想点子"_s, u"帮我想三个今天就能开始的小项目"_s},
            {u"text.badge.checkmark"_s, u"整理文字"_s, u"帮我把一段文字整理得更清楚"_s},
            {u"function"_s, u"解决问题"_s, u"一步一步帮我分析这个问题"_s},
            {u"camera.viewfinder"_s, u"看懂照片"_s, u"我会发一张照片，请帮我仔细描述"_s},
    };
    EmptyStatePane f;
    const auto &cards = f.pane.emptyState()->starterCards();
    // Fatal, because the loop below indexes four cards.
    ASSERT_EQ(cards.size(), 4);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cards[i]->starter().icon, expected[i].icon);
        EXPECT_EQ(cards[i]->starter().title, expected[i].title);
        EXPECT_EQ(cards[i]->starter().prompt, expected[i].prompt);
        EXPECT_EQ(accessibleText(cards[i]), expected[i].title);
        EXPECT_EQ(accessibleText(cards[i], QAccessible::Description), expected[i].prompt);
        EXPECT_GE(cards[i]->height(), 70);
    }
    auto *title = f.pane.emptyState()->findChild<QLabel *>(u"heroTitle"_s);
    auto *subtitle = f.pane.emptyState()->findChild<QLabel *>(u"heroSubtitle"_s);
    ASSERT_TRUE(title && subtitle);
    EXPECT_EQ(title->text(), u"今天想做什么？"_s);
    EXPECT_EQ(subtitle->text(), u"Nimbra 在这台电脑上回答。你可以聊天、算题，或者发一张照片。"_s);
    // The pane is 900 wide here, so this limit and the 620 of the quick-start card come from the
    // widgets themselves and not from a lack of room.
    EXPECT_LE(subtitle->width(), 520);
    ASSERT_TRUE(f.pane.emptyState()->quickStartCard());
    EXPECT_TRUE(f.pane.emptyState()->quickStartCard()->isVisible());
    EXPECT_LE(f.pane.emptyState()->quickStartCard()->width(), 620);
}

TEST(ConversationEmptyState, TwoColumnsAtAnyWidthAndLongPromptsOnTwoLines)
{
    EmptyStatePane f;
    // 900 leaves space beyond the 620 limit, 360 is well below it. At 360 the cards have to get
    // narrower instead of stacking in one column.
    for (const int width : {900, 360}) {
        SCOPED_TRACE(width);
        f.pane.resize(width, 760);
        QCoreApplication::processEvents();
        // Row by row: 1 and 2, then 3 and 4, side by side, sharing the width.
        EXPECT_EQ(f.card(0)->y(), f.card(1)->y());
        EXPECT_EQ(f.card(2)->y(), f.card(3)->y());
        EXPECT_GT(f.card(2)->y(), f.card(0)->y());
        // Card 0's last pixel column is x + width - 1. At x 100 and width 200 that is 299, so card
        // 1 may start at 300 but must not overlap.
        EXPECT_GT(f.card(1)->x(), f.card(0)->x() + f.card(0)->width() - 1);
        EXPECT_LE(f.card(1)->x() + f.card(1)->width() - f.card(0)->x(), 620);
        // One pixel of slack, since an odd width cannot be split into equal halves.
        EXPECT_NEAR(f.card(0)->width(), f.card(1)->width(), 1);
    }

    StarterCard card(StarterPrompt{u"lightbulb"_s, u"标题"_s, QString(200, u'长')});
    // The width is passed in, so wrapping can be checked on a card that was never laid out or
    // shown. 200 characters overflow two lines at 260, which forces the ellipsis.
    const QStringList lines = card.promptLines(260);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[1].endsWith(u'…'));
    StarterCard shortCard(StarterPrompt{u"lightbulb"_s, u"标题"_s, u"短"_s});
    EXPECT_EQ(shortCard.promptLines(260), QStringList{u"短"_s});
    // 70 is the floor: a one-line title and a one-line prompt give exactly this height, and only
    // longer content goes past it.
    EXPECT_EQ(shortCard.heightForWidth(260), 70);
    // A long title wraps, and the card grows with it.
    StarterCard longTitle(StarterPrompt{u"lightbulb"_s, QString(60, u'题'), u"短"_s});
    EXPECT_GT(longTitle.heightForWidth(260), 70);
}

TEST(ConversationEmptyState, ACardSendsItsPromptWithTheAttachmentsAndTheTimelineTakesOver)
{
    EmptyStatePane f;
    const QString picture = f.harness.home.filePath(u"照片.png"_s);
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    ASSERT_TRUE(image.save(picture, "PNG"));
    f.chat.composer().attachImportedPhoto(picture);
    // Checked before the click, so that the empty list afterwards proves the picture was taken
    // along and not that it was never attached.
    ASSERT_EQ(f.chat.composer().pendingAttachments().size(), 1);
    f.chat.composer().setDraft(u"打了一半的字"_s);

    ASSERT_FALSE(f.pane.isShowingTimeline());
    // A QPointer turns null when its object is deleted, which lets the check further down tell a
    // hidden card from a destroyed one.
    QPointer<StarterCard> clicked = f.card(1);
    QTest::mouseClick(clicked, Qt::LeftButton);

    // The prompt, never the title, is sent; the draft is dropped and the picture goes along.
    const QList<WorkspaceMessage> messages = f.chat.conversationList().messages();
    // At least one, because the answer may already have its own entry; only the first message is
    // the prompt. Nothing is waited for, so the click itself must have added it.
    ASSERT_GE(messages.size(), 1);
    EXPECT_EQ(messages[0].text, u"帮我把一段文字整理得更清楚"_s);
    EXPECT_TRUE(messages[0].imageURL.has_value());
    EXPECT_TRUE(f.chat.composer().draft().isEmpty());
    EXPECT_TRUE(f.chat.composer().pendingAttachments().isEmpty());

    // The timeline shows; the card that was clicked is hidden, not destroyed.
    EXPECT_TRUE(f.pane.isShowingTimeline());
    EXPECT_TRUE(clicked);
    EXPECT_FALSE(f.pane.emptyState()->isVisible());
    EXPECT_TRUE(f.timeline->isVisible());
    // Lets the answer finish before the harness is torn down.
    ASSERT_TRUE(f.harness.waitForAnswer());
}

TEST(ConversationEmptyState, ACardSendsNothingWhileAnAnswerRuns)
{
    EmptyStatePane f;
    // An answer runs in another conversation; this one is empty.
    test::startEndlessAnswer(f.chat, u"很长的问题"_s);
    // Switching conversation does not end the running answer, so the cards are on screen and
    // clickable while sending is still blocked.
    f.chat.conversationList().newConversation();
    ASSERT_FALSE(f.pane.isShowingTimeline());
    ASSERT_TRUE(f.composer->isVisible()) << "the composer stays below the welcome";

    f.card(0)->setFocus();
    QTest::keyClick(f.card(0), Qt::Key_Space);
    QTest::mouseClick(f.card(2), Qt::LeftButton);
    EXPECT_TRUE(f.chat.conversationList().messages().isEmpty());
    EXPECT_FALSE(f.pane.isShowingTimeline());
    test::stopEndlessAnswer(f.harness);

    // Once it has ended, the keyboard sends as a click does.
    f.card(0)->setFocus();
    QTest::keyClick(f.card(0), Qt::Key_Space);
    // Exactly one: the two attempts made during the other answer were dropped, not queued for
    // later.
    ASSERT_EQ(f.chat.conversationList().messages().size(), 1);
    EXPECT_EQ(f.chat.conversationList().messages()[0].text, u"帮我想三个今天就能开始的小项目"_s);
    EXPECT_TRUE(f.pane.isShowingTimeline());
    ASSERT_TRUE(f.harness.waitForAnswer());
}

} // namespace
} // namespace nimbra
