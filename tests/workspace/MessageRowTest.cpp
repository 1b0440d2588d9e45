// One message row: where its bubble stands, what its footer holds, the read-aloud control as the
// real speech controller moves through a reading, and the bubble's fill under Reduce Transparency.
#include "TimelineHarness.h"

#include "design/DisplayTexts.h"
#include "design/GlassSurface.h"
#include "design/Theme.h"

#include <QLabel>

#include <gtest/gtest.h>

using namespace nimbra;
using namespace nimbra::test;
using namespace Qt::StringLiterals;

namespace {

// The width each row is settled at. Every horizontal limit below is worked out from it.
constexpr int rowWidth = 700;

// Holds one row without a timeline around it, so a test can pick its message, time flag,
// controller and actions directly. The row takes host as its parent and the fixture never deletes
// it itself. Tests change accessibility after construction to see how the live row reacts.
struct ShownRow {
    ShownRow(const WorkspaceMessage &message, bool showTimestamp,
             LocalSpeechController *speech = nullptr, MessageRowActions actions = {})
    {
        host.resize(rowWidth + 20, 900);
        host.show();
        row = new MessageRow(message, showTimestamp, speech, accessibility, std::move(actions),
                             &host);
        row->show();
        // Settling comes last because the tests read geometry straight after construction, with no
        // event loop run in between.
        row->settle(rowWidth);
    }
    template<typename T = QWidget>
    T *part(const QString &name) const
    {
        return row->findChild<T *>(name);
    }
    // Asks whether the part would show if the row did, so the answer doesn't hang on the host
    // being on screen. A part that doesn't exist counts as not shown; use part() where a hidden
    // widget and an absent one must be told apart.
    bool shows(const QString &name) const
    {
        QWidget *widget = part(name);
        return widget && widget->isVisibleTo(row);
    }

    QWidget host;
    AccessibilitySettings accessibility;
    MessageRow *row = nullptr;
};

} // namespace

TEST(MessageRow, UserBubblesStandRightAndRepliesLeftBehindTheMark)
{
    struct Case {
        const char *name;
        WorkspaceMessage message;
    };
    // For each role the short text has to come before the long one, since the long case is
    // measured against the width the short case stored.
    const Case cases[] = {
            {"short user text", userMessage(u"你好"_s)},
            {"long user text", userMessage(u"很长的一段话，会换行。"_s.repeated(30))},
            {"short reply", assistantMessage(u"好的"_s)},
            {"long reply", assistantMessage(u"一段很长的回答，会在气泡里换行。"_s.repeated(30))},
    };
    // Index 0 is for the user's bubble and 1 for the reply's. A long case run before its short one
    // would be compared with 0 and pass whatever its width.
    int shortWidth[2] = {0, 0};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ShownRow shown(c.message, false);
        const QRect bubble = shown.row->bubble()->geometry();
        const bool user = c.message.role == WorkspaceMessage::Role::user;
        if (user) {
            // QRect::right() is the last column inside the rectangle, so a bubble flush with a 700
            // px row ends at 699, not 700.
            EXPECT_EQ(bubble.right(), rowWidth - 1);
            // The left edge may not pass 111, so the widest user bubble covers columns 111 to 699,
            // which is 589 px.
            EXPECT_GE(bubble.left(), 100 + 11);
        } else {
            EXPECT_EQ(bubble.left(), 28 + 11);
            // The mirrored limit: 700 - 1 - 100 - 11 = 588. With the left edge fixed at 39, a
            // reply's bubble can be at most 550 px wide.
            EXPECT_LE(bubble.right(), rowWidth - 1 - 100 - 11);
        }
        EXPECT_EQ(bubble.top(), 0);
        EXPECT_LE(bubble.bottom(), shown.row->height() - 1);
        // A short text gets a bubble of its own size; a long one the whole width it may take.
        if (c.message.text.size() < 5) {
            shortWidth[user ? 0 : 1] = bubble.width();
        } else {
            EXPECT_GT(bubble.width(), 3 * shortWidth[user ? 0 : 1]);
        }
        // Settling again at the same width must give the height the row already has, so a repeated
        // layout pass cannot make it creep.
        EXPECT_EQ(shown.row->height(), shown.row->settle(rowWidth)) << "settled";
    }
}

TEST(MessageRow, TheFooterHoldsTheTimeAndTheRepliesButtons)
{
    struct Case {
        const char *name;
        WorkspaceMessage::Role role;
        bool showTimestamp;
        bool footer;
        bool time;
        bool buttons;
    };
    // The footer column is true when the time or the buttons are: only a user message without time
    // has neither.
    const Case cases[] = {
            {"user without time", WorkspaceMessage::Role::user, false, false, false, false},
            {"user with time", WorkspaceMessage::Role::user, true, true, true, false},
            {"reply without time", WorkspaceMessage::Role::assistant, false, true, false, true},
            {"reply with time", WorkspaceMessage::Role::assistant, true, true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WorkspaceMessage message{.role = c.role, .text = u"文字"_s};
        // Every case gets all three actions, user rows included, so missing buttons follow from
        // the role and not from a missing callback. The speak action is set too, which leaves the
        // null controller as the reason there is no speak button.
        ShownRow shown(message, c.showTimestamp, nullptr,
                       MessageRowActions{.speak = [] {}, .regenerate = [] {}, .copy = [] {}});
        EXPECT_EQ(shown.shows(u"messageFooter"_s), c.footer);
        EXPECT_EQ(shown.shows(u"messageTime"_s), c.time);
        if (c.time) {
            // The expected text is formatted from the message's own createdAt, so the check needs
            // no fixed clock.
            EXPECT_EQ(shown.part<QLabel>(u"messageTime"_s)->text(),
                      messageTimeText(message.createdAt));
        }
        EXPECT_EQ(shown.shows(u"regenerateButton"_s), c.buttons);
        EXPECT_EQ(shown.shows(u"copyButton"_s), c.buttons);
        EXPECT_FALSE(shown.part(u"speakButton"_s)) << "no speech controller, no read aloud";
        if (c.buttons) {
            EXPECT_EQ(accessibleName(shown.part(u"regenerateButton"_s)), u"重新生成回答"_s);
            EXPECT_EQ(accessibleName(shown.part(u"copyButton"_s)), u"复制回答"_s);
        }
        if (!c.footer) {
            EXPECT_EQ(shown.row->height(), shown.row->bubble()->height())
                    << "an empty footer takes no space";
        }
        // Flips the flag on the live row, so the time must appear or vanish without the row being
        // rebuilt. It runs last because it changes the footer that the checks above measure.
        shown.row->setShowTimestamp(!c.showTimestamp);
        EXPECT_EQ(shown.shows(u"messageTime"_s), !c.showTimestamp);
    }
}

TEST(MessageRow, ReadAloudFollowsTheSpeechController)
{
    TimelineHarness h;
    // The ids come in the order of the messages, so 1 and 3 are the replies and 0 and 2 the
    // user's.
    const QList<QUuid> ids = h.add({userMessage(u"问"_s), assistantMessage(u"第一条回答。"_s),
                                    userMessage(u"再问"_s), assistantMessage(u"第二条回答。"_s)});
    MessageTimeline &timeline = h.show();
    MessageRow *first = timeline.rowFor(ids[1]);
    MessageRow *second = timeline.rowFor(ids[3]);
    ASSERT_TRUE(first && second);
    FooterButton *speakFirst = first->speakButton();
    FooterButton *speakSecond = second->speakButton();
    ASSERT_TRUE(speakFirst && speakSecond);
    EXPECT_FALSE(timeline.rowFor(ids[0])->speakButton()) << "only replies are read aloud";

    struct Face {
        bool busy;
        QString symbol;
        QString name;
    };
    const auto expectFace = [](FooterButton *button, const Face &face) {
        EXPECT_EQ(button->isBusy(), face.busy);
        // A busy button's symbol is not compared, which is why the preparing face can leave it
        // empty.
        if (!face.busy) {
            EXPECT_EQ(button->symbol(), face.symbol);
        }
        EXPECT_EQ(accessibleName(button), face.name);
    };
    const Face idle{false, u"speaker.wave.2"_s, u"朗读回答"_s};
    const Face preparing{true, {}, u"停止朗读"_s};
    const Face playing{false, u"stop.fill"_s, u"停止朗读"_s};
    expectFace(speakFirst, idle);

    // Preparing, then playing; the other row stays as it was.
    QTest::mouseClick(speakFirst, Qt::LeftButton);
    // Nothing waits between the click and this check, so the controller must enter the preparing
    // state, and the button show it, within the click itself.
    expectFace(speakFirst, preparing);
    expectFace(speakSecond, idle);
    // Preparing ends in its own time, so the test waits up to 60 seconds for the first file to
    // reach playback before it expects the stop symbol.
    ASSERT_TRUE(waitUntil([&] { return h.playback->files.size() == 1; }, 60000));
    expectFace(speakFirst, playing);

    // A press of the other row's button reads that one instead.
    QTest::mouseClick(speakSecond, Qt::LeftButton);
    expectFace(speakFirst, idle);
    expectFace(speakSecond, preparing);
    // A press while preparing stops the reading.
    QTest::mouseClick(speakSecond, Qt::LeftButton);
    expectFace(speakSecond, idle);
    // The press that stopped the reading is recorded like the others, hence ids[3] twice: the
    // button sends the same toggle each time, and what it does depends on the controller's state.
    EXPECT_EQ(h.toggled, (QList<QUuid>{ids[1], ids[3], ids[3]}));

    // A reading that fails shows its text in orange under that reply only; stopping hides it.
    h.speech->speak(ids[3], u" ** ## \n ``` "_s, LocalVoicePreset::xiaoxiao,
                    SpeechRatePreset::natural, *h.chat.projectRoot());
    auto *error = second->findChild<QLabel *>(u"speechError"_s);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isVisibleTo(second));
    EXPECT_EQ(error->text(), u"这条回答没有可朗读的文字。"_s);
    EXPECT_EQ(error->textFormat(), Qt::PlainText);
    // The label exists in the first row as well and is merely hidden there, so a row must match
    // the failure to its own message before showing it.
    EXPECT_FALSE(first->findChild<QLabel *>(u"speechError"_s)->isVisibleTo(first));
    h.speech->stop();
    EXPECT_FALSE(error->isVisibleTo(second)) << "stop clears the failed message";
    // A non-empty errorMessage() therefore doesn't mean that a failure is showing; the label's
    // visibility cannot be derived from the text alone.
    EXPECT_EQ(h.speech->errorMessage(), u"这条回答没有可朗读的文字。"_s) << "but keeps the text";
}

TEST(MessageRow, RepliesTurnOpaqueUnderReduceTransparencyWhileUserBubblesKeepTheTint)
{
    for (const auto role : {WorkspaceMessage::Role::assistant, WorkspaceMessage::Role::user}) {
        SCOPED_TRACE(role == WorkspaceMessage::Role::user ? "user" : "assistant");
        ShownRow shown(WorkspaceMessage{.role = role, .text = u"一段文字"_s}, false);
        // A point of the bubble's padding, inside the rounded corners.
        const auto fillAt
                = [&] { return shown.row->bubble()->grab().toImage().pixelColor(QPoint(6, 20)); };
        // Each call grabs the bubble afresh, so the two colours are the fill before and after the
        // setting changes on the same row.
        const QColor translucent = fillAt();
        shown.accessibility.setReduceTransparency(true);
        const QColor opaque = fillAt();
        if (role == WorkspaceMessage::Role::assistant) {
            // rgba() includes alpha, so a fill of the right colour that is still partly
            // transparent fails here.
            EXPECT_EQ(opaque.rgba(), Theme::shared().colors().controlBackground.rgba());
            EXPECT_NE(translucent.rgba(), opaque.rgba()) << "the material lets the window through";
        } else {
            EXPECT_EQ(opaque, translucent);
        }
    }
}

// A screen reader meets each message as one group that holds its text and its actions, each of
// them an element of its own.
TEST(MessageRow, IsOneAccessibleGroupHoldingItsTextAndActions)
{
    TimelineHarness h;
    const QList<QUuid> ids = h.add({userMessage(u"问"_s), assistantMessage(u"这是回答"_s)});
    MessageTimeline &timeline = h.show();
    ASSERT_TRUE(timeline.rowFor(ids[1]));
    // The interface belongs to Qt's accessibility cache, so the test must not delete it.
    QAccessibleInterface *row = QAccessible::queryAccessibleInterface(timeline.rowFor(ids[1]));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->role(), QAccessible::Grouping);

    // Everything the row holds, as a screen reader walks it.
    QStringList names;
    QStringList texts;
    // A std::function rather than auto, because the lambda calls itself through the captured name.
    const std::function<void(QAccessibleInterface *)> walk = [&](QAccessibleInterface *face) {
        for (int i = 0; i < face->childCount(); ++i) {
            QAccessibleInterface *child = face->child(i);
            // Skipping an invisible child also skips everything below it, so a hidden part adds
            // neither a name nor a text.
            if (!child || child->state().invisible)
                continue;
            // Names and texts are gathered apart: the buttons are found by name, while the
            // message's wording is looked for in what the text interfaces return.
            names.append(child->text(QAccessible::Name));
            if (QAccessibleTextInterface *text = child->textInterface())
                texts.append(text->text(0, text->characterCount()));
            walk(child);
        }
    };
    walk(row);
    // The read-aloud action is expected here because the harness supplies a speech controller,
    // unlike the rows built without one above.
    for (const QString &action : {u"重新生成回答"_s, u"朗读回答"_s, u"复制回答"_s})
        EXPECT_TRUE(names.contains(action)) << action.toStdString();
    // One element containing the answer is enough, so the check doesn't depend on which child
    // holds it or on other text around it. On failure all the texts found are printed.
    EXPECT_TRUE(std::any_of(texts.cbegin(), texts.cend(), [](const QString &text) {
        return text.contains(u"这是回答"_s);
    })) << texts.join(u'|').toStdString();
}
