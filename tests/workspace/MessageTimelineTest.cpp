// The message timeline over a real chat controller: lazy rows keyed by message id, updates that
// touch only their own row, the two scroll rules, the column and the status card's place.
#include "TimelineHarness.h"

#include <gtest/gtest.h>

using namespace nimbra;
using namespace nimbra::test;
using namespace Qt::StringLiterals;

namespace {

// The rows made, top to bottom, sit in the column 22 px apart.
void expectStacked(MessageTimeline &timeline)
{
    const QList<MessageRow *> rows = timeline.rows();
    for (qsizetype i = 1; i < rows.size(); ++i) {
        const QRect above = timeline.contentRectOf(rows[i - 1]->messageID());
        const QRect below = timeline.contentRectOf(rows[i]->messageID());
        if (below.top() == above.bottom() + 1 + MessageTimeline::rowSpacing)
            continue;
        // Rows made need not be adjacent in the list; the gap then holds unmade rows.
        EXPECT_GT(below.top(), above.bottom());
    }
    for (MessageRow *row : rows) {
        EXPECT_EQ(row->geometry().height(), timeline.contentRectOf(row->messageID()).height());
        EXPECT_EQ(row->geometry().top() + timeline.verticalScrollBar()->value(),
                  timeline.contentRectOf(row->messageID()).top());
    }
}

} // namespace

TEST(MessageTimeline, MakesRowsOnlyNearTheVisibleAreaOfAFullConversation)
{
    TimelineHarness h;
    h.accessibility.setReduceMotion(true);
    const QList<QUuid> ids = h.addConversation(2000);
    MessageTimeline &timeline = h.show();
    ASSERT_EQ(timeline.messageCount(), 2000);

    // Opened at the newest message, its bottom at the bottom of the view.
    const QUuid newest = ids.last();
    ASSERT_TRUE(timeline.rowFor(newest));
    EXPECT_EQ(h.scrollValue(), h.bottomAligned(timeline.contentRectOf(newest)));
    EXPECT_GT(timeline.rows().size(), 0);
    EXPECT_LT(timeline.rows().size(), 60) << "only rows near the view are made";
    EXPECT_FALSE(timeline.rowFor(ids.first()));
    expectStacked(timeline);

    // At the top the first rows are made and those at the end go.
    QPointer<MessageRow> last = timeline.rowFor(newest);
    timeline.verticalScrollBar()->setValue(0);
    QCoreApplication::processEvents();
    ASSERT_TRUE(timeline.rowFor(ids.first()));
    EXPECT_EQ(timeline.rowFor(ids.first())->geometry().top(), MessageTimeline::margin);
    EXPECT_FALSE(timeline.rowFor(newest));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(last.isNull());
    EXPECT_LT(timeline.findChildren<MessageRow *>().size(), 60);
    expectStacked(timeline);

    // One more at the limit: the oldest goes, the new one comes into view, the rest stay in order.
    const QUuid added = h.add({assistantMessage(u"到达上限后的新回答"_s)}).first();
    h.settle();
    QList<QUuid> listed;
    for (const WorkspaceMessage &message : h.list().messages())
        listed.append(message.id);
    ASSERT_EQ(listed.size(), 2000);
    EXPECT_EQ(listed.first(), ids[1]);
    EXPECT_EQ(timeline.messageIDs(), listed);
    ASSERT_TRUE(timeline.rowFor(added));
    EXPECT_EQ(h.scrollValue(), h.bottomAligned(timeline.contentRectOf(added)));
    expectStacked(timeline);
}

TEST(MessageTimeline, AStreamedUpdateTouchesOnlyTheLastRow)
{
    TimelineHarness h;
    h.accessibility.setReduceMotion(true);
    const QList<QUuid> ids = h.addConversation(24);
    MessageTimeline &timeline = h.show();
    const QUuid lastID = ids.last();
    QPointer<MessageRow> last = timeline.rowFor(lastID);
    ASSERT_TRUE(last);
    QList<QPointer<MessageRow>> others;
    TouchCounter counter;
    for (MessageRow *row : timeline.rows()) {
        if (row != last) {
            others.append(row);
            counter.watch(row);
        }
    }
    ASSERT_GT(others.size(), 2);
    const int scroll = h.scrollValue();

    // A reply streams into the last message: many updates, applied once a frame.
    WorkspaceMessage reply = h.list().messages().last();
    reply.text.clear();
    for (int i = 0; i < 40; ++i) {
        reply.text += QStringLiteral("流式输出的一小段文字，");
        if (i % 10 == 9)
            reply.text += u'\n';
        h.list().updateMessage(reply, h.selected());
    }
    ASSERT_TRUE(waitUntil([&] { return last && last->message().text == reply.text; }));
    QCoreApplication::processEvents();

    EXPECT_EQ(timeline.rowFor(lastID), last.data()) << "the same row, updated in place";
    EXPECT_EQ(counter.touches, 0) << "no other row was laid out, moved or drawn again";
    for (const auto &row : others)
        EXPECT_TRUE(row) << "no other row was made anew";
    EXPECT_EQ(h.scrollValue(), scroll) << "a growing text is no reason to scroll";
    EXPECT_EQ(timeline.contentRectOf(lastID).height(), last->height());
}

TEST(MessageTimeline, AnotherMessagesSpeechStateLeavesARowAlone)
{
    TimelineHarness h;
    const QList<QUuid> ids = h.add({userMessage(u"问"_s), assistantMessage(u"第一条回答。"_s),
                                    userMessage(u"再问"_s), assistantMessage(u"第二条回答。"_s)});
    MessageTimeline &timeline = h.show();
    MessageRow *first = timeline.rowFor(ids[1]);
    MessageRow *second = timeline.rowFor(ids[3]);
    ASSERT_TRUE(first && second);
    TouchCounter counter;
    counter.watch(second);

    // A reading of the first reply fails before it starts, then another is refused: the second
    // row never hears of it.
    h.speech->speak(ids[1], u" ** ## \n ``` "_s, LocalVoicePreset::xiaoxiao,
                    SpeechRatePreset::natural, *h.chat.projectRoot());
    ASSERT_EQ(h.speech->failedMessageID(), ids[1]);
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.touches, 0);
    EXPECT_EQ(timeline.rowFor(ids[3]), second);
    EXPECT_EQ(timeline.rowFor(ids[1]), first);
}

TEST(MessageTimeline, TheColumnIsAtMost760WideAndCentred)
{
    struct Case {
        int width;
        int column;
    };
    for (const Case &c : {Case{600, 600 - 56}, Case{816, 760}, Case{1200, 760}}) {
        SCOPED_TRACE(c.width);
        TimelineHarness h({c.width, 700});
        const QList<QUuid> ids = h.add({userMessage(u"你好"_s), assistantMessage(u"你好！"_s)});
        MessageTimeline &timeline = h.show();
        ASSERT_FALSE(timeline.verticalScrollBar()->isVisible());
        const QRect rect = timeline.contentRectOf(ids[0]);
        EXPECT_EQ(rect.width(), c.column);
        EXPECT_EQ(rect.left(), (c.width - c.column) / 2);
        EXPECT_EQ(rect.top(), MessageTimeline::margin);
        EXPECT_EQ(timeline.rowFor(ids[1])->geometry().left(), rect.left());
    }
}

TEST(MessageTimeline, ScrollsByItsTwoRulesOnly)
{
    enum class Goes { newest, statusCard, nowhere };
    struct Case {
        const char *name;
        bool reduceMotion;
        std::function<void(TimelineHarness &)> act;
        Goes goes;
        bool jumps; // there at once, without an animation
    };
    const auto appendOne = [](TimelineHarness &h) { h.add({assistantMessage(u"新回答"_s)}); };
    const std::vector<Case> cases = {
            {"an appended message, eased", false, appendOne, Goes::newest, false},
            {"an appended message with Reduce Motion", true, appendOne, Goes::newest, true},
            {"a removed message goes to the new last one", true,
             [](TimelineHarness &h) {
                 h.list().removeMessage(h.list().messages().last().id, h.selected());
             },
             Goes::newest, true},
            {"a generation here goes to the card, eased even with Reduce Motion", true,
             [](TimelineHarness &h) {
                 h.slowAnswers();
                 h.generation().send(u"讲个故事"_s);
             },
             Goes::statusCard, false},
            {"a growing text stays", false,
             [](TimelineHarness &h) {
                 WorkspaceMessage last = h.list().messages().last();
                 last.text += u"\n更多文字"_s.repeated(200);
                 h.list().updateMessage(last, h.selected());
             },
             Goes::nowhere, false},
            {"the expanded flag and the live text stay", false,
             [](TimelineHarness &h) {
                 h.generation().setIsStreamingThinkingExpanded(
                         !h.generation().isStreamingThinkingExpanded());
             },
             Goes::nowhere, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TimelineHarness h;
        h.accessibility.setReduceMotion(c.reduceMotion);
        h.addConversation(40);
        MessageTimeline &timeline = h.show();
        // The reader has gone back to the top.
        timeline.verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMinimum);
        QCoreApplication::processEvents();
        ASSERT_EQ(h.scrollValue(), 0);

        c.act(h);
        const auto target = [&] {
            if (c.goes == Goes::statusCard)
                return h.bottomAligned(timeline.contentRectOfStatusCard());
            if (c.goes == Goes::newest)
                return h.bottomAligned(timeline.contentRectOf(h.list().messages().last().id));
            return 0;
        };
        if (c.goes == Goes::statusCard) {
            EXPECT_TRUE(timeline.showsStatusCard());
        }
        if (c.goes == Goes::nowhere) {
            QTest::qWait(2 * MessageTimeline::newestMessageScrollMs);
            EXPECT_EQ(h.scrollValue(), 0);
        } else {
            EXPECT_EQ(h.scrollValue() == target(), c.jumps) << h.scrollValue();
            EXPECT_TRUE(h.settlesAt(target)) << h.scrollValue() << " vs " << target();
        }
        h.generation().cancelGeneration();
    }
}

TEST(MessageTimeline, TheStatusCardBelongsToTheConversationThatAsked)
{
    TimelineHarness h;
    h.accessibility.setReduceMotion(true);
    h.addConversation(30);
    const QUuid asking = h.selected();
    MessageTimeline &timeline = h.show();
    h.slowAnswers();
    h.generation().send(u"讲个长故事"_s);
    ASSERT_TRUE(h.generation().isGenerating());
    ASSERT_TRUE(timeline.showsStatusCard());
    EXPECT_TRUE(timeline.statusCard()->isVisible());
    // The card is the last row, inset from the column's leading edge.
    const QRect card = timeline.contentRectOfStatusCard();
    const QRect question = timeline.contentRectOf(h.list().messages().last().id);
    EXPECT_EQ(card.top(), question.bottom() + 1 + MessageTimeline::rowSpacing);
    EXPECT_EQ(card.left(), question.left() + MessageTimeline::statusCardInset);
    EXPECT_TRUE(h.settlesAt([&] { return h.bottomAligned(timeline.contentRectOfStatusCard()); }));

    // Another conversation: no card there, the list opens at its newest message.
    h.list().newConversation();
    const QList<QUuid> other = h.addConversation(12);
    EXPECT_FALSE(timeline.showsStatusCard());
    EXPECT_FALSE(timeline.statusCard()->isVisible());
    EXPECT_EQ(timeline.messageIDs(), other);
    EXPECT_TRUE(h.settlesAt([&] { return h.bottomAligned(timeline.contentRectOf(other.last())); }));

    // Back again: the card returns and the list goes to it.
    h.list().selectConversation(asking);
    EXPECT_TRUE(timeline.showsStatusCard());
    EXPECT_TRUE(h.settlesAt([&] { return h.bottomAligned(timeline.contentRectOfStatusCard()); }));

    // Stopped: the card goes at once, and nothing scrolls for it.
    const int scroll = h.scrollValue();
    h.generation().cancelGeneration();
    EXPECT_FALSE(timeline.showsStatusCard());
    EXPECT_FALSE(timeline.statusCard()->isVisible());
    QTest::qWait(2 * MessageTimeline::statusCardScrollMs);
    EXPECT_LE(h.scrollValue(), scroll);
}

TEST(MessageTimeline, RowButtonsCallTheControllerWithTheirMessage)
{
    TimelineHarness h;
    h.accessibility.setReduceMotion(true);
    const QList<QUuid> ids
            = h.add({userMessage(u"今天天气如何？"_s), assistantMessage(u"旧的回答"_s)});
    MessageTimeline &timeline = h.show();
    QPointer<MessageRow> reply = timeline.rowFor(ids[1]);
    ASSERT_TRUE(reply);

    QTest::mouseClick(reply->findChild<QAbstractButton *>(u"copyButton"_s), Qt::LeftButton);
    EXPECT_EQ(h.chat.copied, QStringList{u"旧的回答"_s});

    QTest::mouseClick(reply->findChild<QAbstractButton *>(u"speakButton"_s), Qt::LeftButton);
    EXPECT_EQ(h.toggled, QList<QUuid>{ids[1]});
    h.speech->stop();

    // Regenerate removes the very reply whose button was pressed, then answers anew.
    QTest::mouseClick(reply->findChild<QAbstractButton *>(u"regenerateButton"_s), Qt::LeftButton);
    EXPECT_FALSE(timeline.rowFor(ids[1]));
    ASSERT_TRUE(h.chat.waitForAnswer());
    ASSERT_EQ(timeline.messageCount(), 2);
    const QUuid fresh = timeline.messageIDs().last();
    EXPECT_NE(fresh, ids[1]);
    EXPECT_TRUE(timeline.rowFor(fresh));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(reply.isNull());
}

TEST(MessageTimeline, TheCardsHeaderFlipsTheControllersExpandedFlag)
{
    TimelineHarness h;
    h.add({userMessage(u"你好"_s)});
    MessageTimeline &timeline = h.show();
    h.slowAnswers();
    h.generation().send(u"想一想"_s);
    GenerationStatusCard *card = timeline.statusCard();
    ASSERT_TRUE(card->isVisible());
    ASSERT_TRUE(h.generation().isStreamingThinkingExpanded());
    EXPECT_EQ(card->chevronSymbol(), u"chevron.up"_s);

    // The empty stretch between the title and the chevron is part of the header.
    QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(card->width() / 2, 16));
    EXPECT_FALSE(h.generation().isStreamingThinkingExpanded());
    EXPECT_EQ(card->chevronSymbol(), u"chevron.down"_s);
    EXPECT_FALSE(card->showsLiveText());
    card->setFocus();
    QTest::keyClick(card, Qt::Key_Space);
    EXPECT_TRUE(h.generation().isStreamingThinkingExpanded());
    h.generation().cancelGeneration();
}

TEST(MessageTimeline, OnlyAButtonReachedWithTheKeyboardComesIntoView)
{
    struct Case {
        Qt::FocusReason reason;
        bool comesIntoView;
    };
    for (const Case &c :
         {Case{Qt::TabFocusReason, true}, Case{Qt::BacktabFocusReason, true},
          Case{Qt::ActiveWindowFocusReason, false}, Case{Qt::OtherFocusReason, false}}) {
        SCOPED_TRACE(c.reason);
        TimelineHarness h;
        h.accessibility.setReduceMotion(true);
        h.addConversation(60);
        MessageTimeline &timeline = h.show();
        QApplication::setActiveWindow(&timeline);
        // A reply made above the visible area (the list opened at its end).
        QAbstractButton *copy = nullptr;
        for (MessageRow *row : timeline.rows()) {
            auto *button = row->findChild<QAbstractButton *>(u"copyButton"_s);
            if (button && button->mapTo(timeline.viewport(), QPoint(0, 0)).y() < 0)
                copy = button;
        }
        ASSERT_TRUE(copy);
        const int before = h.scrollValue();
        copy->setFocus(c.reason);
        ASSERT_TRUE(copy->hasFocus());
        const QRect inView(copy->mapTo(timeline.viewport(), QPoint(0, 0)), copy->size());
        EXPECT_EQ(timeline.viewport()->rect().contains(inView), c.comesIntoView) << inView.y();
        if (!c.comesIntoView) {
            EXPECT_EQ(h.scrollValue(), before);
        }
    }
}

TEST(MessageTimeline, AFocusedRowScrolledFarAwayDoesNotPullTheViewBack)
{
    TimelineHarness h;
    h.accessibility.setReduceMotion(true);
    h.addConversation(400);
    MessageTimeline &timeline = h.show();
    QApplication::setActiveWindow(&timeline);
    const QUuid newest = h.list().messages().last().id;
    auto *copy = timeline.rowFor(newest)->findChild<QAbstractButton *>(u"copyButton"_s);
    ASSERT_TRUE(copy);
    copy->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(copy->hasFocus());

    // The reader drags the scroller half way up: the focused row goes, the view stays there
    // (rows made around it come after the row in the focus chain, some of them above the view).
    const auto rowAtTop = [&]() -> std::pair<QUuid, int> {
        for (MessageRow *row : timeline.rows()) {
            const QRect place = row->geometry().adjusted(0, 0, 0, MessageTimeline::rowSpacing);
            if (place.top() <= 0 && place.bottom() >= 0)
                return {row->messageID(), place.top()};
        }
        return {};
    };
    timeline.verticalScrollBar()->setValue(timeline.verticalScrollBar()->maximum() / 2);
    const auto reached = rowAtTop();
    ASSERT_FALSE(reached.first.isNull());
    h.settle();
    EXPECT_FALSE(timeline.rowFor(newest));
    EXPECT_EQ(rowAtTop(), reached);
}

// A new reply comes into view whole: once its row has settled, its footer's buttons sit inside the
// view and the row's bottom is the view's bottom, with or without the scroll's motion, whether the
// reply was answered here (after the status card) or came from elsewhere.
TEST(MessageTimeline, TheNewestReplyEndsAtTheBottomWithItsFooterOnceItSettles)
{
    const QString synced
            = u"下面是步骤：\n\n1. **准备**材料\n2. 打开 `设置`\n\n```\nint main() {}\n```\n"
              u"最后检查一遍结果，确认每一步都完成了。"_s.repeated(3);
    for (const bool reduceMotion : {true, false}) {
        for (const bool answered : {true, false}) {
            SCOPED_TRACE(std::string(reduceMotion ? "reduce motion" : "motion")
                         + (answered ? ", answered" : ", synced"));
            // A short conversation that the reply makes overflow: the scroll bar it brings
            // narrows the view, and the texts wrap again, taller, after the scroll.
            TimelineHarness h({700, 240});
            h.accessibility.setReduceMotion(reduceMotion);
            h.add({userMessage(u"你好"_s)});
            MessageTimeline &timeline = h.show();
            if (answered) {
                qputenv("NIMBRA_STANDIN_DELAY", "0");
                h.generation().send(u"请分步骤说明"_s);
                ASSERT_TRUE(waitUntil([&] { return !h.generation().isGenerating(); }, 60000));
            } else {
                h.add({assistantMessage(synced)});
            }
            ASSERT_EQ(h.list().messages().last().role, WorkspaceMessage::Role::assistant);
            const QUuid id = h.list().messages().last().id;
            const auto wholeAtTheBottom = [&] {
                MessageRow *row = timeline.rowFor(id);
                if (!row)
                    return false;
                QWidget *copy = row->findChild<QWidget *>(u"copyButton"_s);
                const QRect button(copy->mapTo(timeline.viewport(), QPoint(0, 0)), copy->size());
                const bool fits = timeline.verticalScrollBar()->maximum() == 0;
                return row->geometry().contains(button) && button.top() >= 0
                        && button.bottom() < timeline.viewport()->height()
                        && (fits || row->geometry().bottom() + 1 == timeline.viewport()->height());
            };
            EXPECT_TRUE(waitUntil(wholeAtTheBottom, 20000));
            // And it stays so once everything posted has run.
            h.settle();
            EXPECT_TRUE(wholeAtTheBottom());
        }
    }
}

// The list is a Tab stop of its own (its keys scroll it), so a screen reader hears its name.
TEST(MessageTimeline, IsANamedTabStop)
{
    TimelineHarness h;
    h.add({userMessage(u"你好"_s)});
    MessageTimeline &timeline = h.show();
    EXPECT_TRUE(timeline.focusPolicy() & Qt::TabFocus);
    EXPECT_EQ(accessibleName(&timeline), u"消息列表"_s);
}
