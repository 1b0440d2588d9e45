/*
 * Drives a real MessageEditor inside a shown window with synthetic key, input method and focus
 * events, and checks what it submits, stores and reports. The fixture counts calls of the submit
 * callback and collects each textEdited signal, so a test can tell an edit by the user from a text
 * set by the program. Text set through setText is expected to show up in text() but not in the
 * collected edits. Tests place the caret explicitly before typing, because the position decides
 * both where text lands and what the length cap cuts off.
 */
#include "messages/ui/MessageEditor.h"

#include "platform/Text.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

using namespace nimbra;

namespace {

// Each test gets a new window, editor, counter and edit list, so nothing carries over from one
// test to the next.
class MessageEditorTest : public ::testing::Test {
protected:
    // The line edit exists to give the focus somewhere else to go. The callbacks are connected
    // before the window is shown, and waiting for exposure makes sure that later events reach a
    // window that is really on screen.
    void SetUp() override
    {
        m_window = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(m_window.get());
        m_other = new QLineEdit(m_window.get());
        m_editor = new MessageEditor(m_window.get());
        layout->addWidget(m_other);
        layout->addWidget(m_editor);
        m_editor->setOnSubmit([this] { ++m_submits; });
        // The editor is also the context object, so the connection ends with it and the lambda
        // cannot run afterwards.
        QObject::connect(m_editor, &MessageEditor::textEdited, m_editor,
                         [this](const QString &text) { m_edits << text; });
        m_window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    }

    void placeCaret(int position)
    {
        // textCursor() returns a copy, so moving it has no effect on the editor until it is handed
        // back. Positions count UTF-16 units.
        QTextCursor cursor = m_editor->textCursor();
        cursor.setPosition(position);
        m_editor->setTextCursor(cursor);
    }

    void compose(const QString &preedit, const QString &commit = {})
    {
        // The preedit is the unfinished text of a composition and the commit string is its final
        // result. An event with an empty preedit and a commit ends the composition. sendEvent
        // delivers at once, so callers can check the result on the next line.
        QInputMethodEvent event(preedit, {});
        if (!commit.isEmpty())
            event.setCommitString(commit);
        QApplication::sendEvent(m_editor, &event);
    }

    // Owns the layout, the line edit and the editor through Qt parenthood, so the two raw pointers
    // below must not be deleted by hand.
    std::unique_ptr<QWidget> m_window;
    QLineEdit *m_other = nullptr;
    MessageEditor *m_editor = nullptr;
    int m_submits = 0;
    QStringList m_edits;
};

} // namespace

TEST_F(MessageEditorTest, SendKeyTable)
{
    using B = SendKeyBehavior;
    struct Case {
        B behavior;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool submits;
    };
    const Qt::KeyboardModifiers none;
    // With returnKey a press submits unless Ctrl or Shift is held. With commandReturn it needs
    // Ctrl and no Shift. Alt and Meta do not change the outcome: Alt+Return still submits with
    // returnKey, as does Ctrl+Alt+Return with commandReturn. The keypad Enter follows the same
    // rules as Return.
    const Case cases[] = {
            {B::returnKey, Qt::Key_Return, none, true},
            {B::returnKey, Qt::Key_Enter, Qt::KeypadModifier, true},
            {B::returnKey, Qt::Key_Return, Qt::ControlModifier, false},
            {B::returnKey, Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier, false},
            {B::returnKey, Qt::Key_Return, Qt::ShiftModifier, false},
            {B::returnKey, Qt::Key_Return, Qt::ShiftModifier | Qt::ControlModifier, false},
            {B::returnKey, Qt::Key_Return, Qt::AltModifier, true},
            {B::returnKey, Qt::Key_Return, Qt::MetaModifier, true},
            {B::commandReturn, Qt::Key_Return, none, false},
            {B::commandReturn, Qt::Key_Enter, Qt::KeypadModifier, false},
            {B::commandReturn, Qt::Key_Return, Qt::ControlModifier, true},
            {B::commandReturn, Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier, true},
            {B::commandReturn, Qt::Key_Return, Qt::ShiftModifier | Qt::ControlModifier, false},
            {B::commandReturn, Qt::Key_Return, Qt::ControlModifier | Qt::AltModifier, true},
    };
    for (const Case &c : cases) {
        const std::string what = "behavior " + std::to_string(int(c.behavior)) + ", key "
                + std::to_string(c.key) + ", modifiers " + std::to_string(c.modifiers.toInt());
        m_editor->setSendKeyBehavior(c.behavior);
        // Text and caret are set anew for each row, since a row that does not submit leaves a line
        // break behind. With the caret at 2, the end of the two characters, that break must come
        // last.
        m_editor->setText(QStringLiteral("问题"));
        placeCaret(2);
        m_submits = 0;
        QTest::keyClick(m_editor, c.key, c.modifiers);
        EXPECT_EQ(m_submits, c.submits ? 1 : 0) << what;
        EXPECT_EQ(m_editor->text(), c.submits ? QStringLiteral("问题") : QStringLiteral("问题\n"))
                << what << ": a line break is '\\n', never U+2028";
    }

    m_editor->setSendKeyBehavior(B::returnKey);
    m_editor->setText(QStringLiteral("问题"));
    m_editor->setEditorEnabled(false);
    m_submits = 0;
    // With returnKey, plain Return would submit and Shift+Return would break the line, so the two
    // presses cover both ways a disabled editor could still react.
    for (Qt::KeyboardModifiers modifiers : {none, Qt::KeyboardModifiers(Qt::ShiftModifier)})
        QTest::keyClick(m_editor, Qt::Key_Return, modifiers);
    QTest::keyClick(m_editor, Qt::Key_A);
    EXPECT_EQ(m_submits, 0) << "disabled: no submit";
    EXPECT_EQ(m_editor->text(), QStringLiteral("问题")) << "disabled: no edit";
    EXPECT_EQ(m_editor->textInteractionFlags(), Qt::NoTextInteraction) << "nor selection";
    EXPECT_TRUE(m_editor->isEnabled()) << "read-only, not greyed";
}

TEST_F(MessageEditorTest, CapCutsTheTailInScalarsAndOneUndoRestores)
{
    // The lengths below are worked out for this cap, so a different default stops the test here.
    ASSERT_EQ(m_editor->maximumCharacterCount(), 4000);
    const QString full = QString(3999, u'a');
    m_editor->setText(full);
    placeCaret(int(full.size()));
    QTest::keyClicks(m_editor, QStringLiteral("b"));
    EXPECT_EQ(m_edits.last(), full + u'b') << "exactly 4000 stays whole";
    QTest::keyClicks(m_editor, QStringLiteral("c"));
    EXPECT_EQ(m_edits.last(), full + u'b') << "one more is cut";
    EXPECT_EQ(m_editor->text(), full + u'b');

    // A paste in the middle of a nearly full draft cuts the end of the draft, not the paste.
    m_editor->setText(QStringLiteral("head") + QString(3990, u'x') + QStringLiteral("tail"));
    // The draft has 4 + 3990 + 4 = 3998 characters. Six pasted ones make 4004, so the last four,
    // the word "tail", are cut.
    placeCaret(4);
    m_editor->insertPlainText(QStringLiteral("PASTED"));
    const QString capped = QStringLiteral("headPASTED") + QString(3990, u'x');
    EXPECT_EQ(m_editor->text(), capped);
    EXPECT_EQ(m_edits.last(), capped);
    EXPECT_EQ(m_editor->textCursor().position(), capped.size()) << "caret to the end";
    m_editor->undo();
    EXPECT_EQ(m_editor->text(),
              QStringLiteral("head") + QString(3990, u'x') + QStringLiteral("tail"))
            << "one undo takes back the paste and the cut together";

    // Scalars, not UTF-16 units: an emoji counts once; a flag (two scalars) may be split.
    QString emoji;
    // Each emoji is one scalar but two UTF-16 units, so the text has 3999 scalars and a size of
    // 7998. The flag adds two scalars, one too many, and left(2) is its first scalar.
    for (int i = 0; i < 3999; ++i)
        emoji += QStringLiteral("😀");
    m_editor->setText(emoji);
    placeCaret(int(emoji.size()));
    m_editor->insertPlainText(QStringLiteral("🇨🇳"));
    EXPECT_EQ(text::scalarCount(m_editor->text()), 4000);
    EXPECT_EQ(m_editor->text(), emoji + QStringLiteral("🇨🇳").left(2));

    m_editor->setText(QString(4100, u'z'));
    EXPECT_EQ(m_editor->text().size(), 4100) << "text from outside is shown whole";
}

TEST_F(MessageEditorTest, InputMethodCompositionIsPartOfTheTextAndNeverDisturbed)
{
    // A cap of 5 leaves room for one more character, so both the composition and its commit go
    // over it.
    m_editor->setMaximumCharacterCount(5);
    m_editor->setText(QStringLiteral("abcd"));
    placeCaret(2);

    // Five preedit letters at caret 2 give nine characters in the reported text, although the cap
    // is 5.
    compose(QStringLiteral("nihao"));
    EXPECT_TRUE(m_editor->hasMarkedText());
    EXPECT_EQ(m_edits.last(), QStringLiteral("abnihaocd")) << "preedit spliced in, not capped";

    m_editor->setText(QStringLiteral("replaced from outside"));
    EXPECT_EQ(m_editor->text(), QStringLiteral("abnihaocd")) << "no replacement while composing";

    // The ignored setText left "abcd" in place, so the commit gives "ab你好cd", six characters, and
    // the cap drops the final "d".
    compose(QString(), QStringLiteral("你好"));
    EXPECT_FALSE(m_editor->hasMarkedText());
    EXPECT_EQ(m_edits.last(), QStringLiteral("ab你好c")) << "the commit is an edit: capped";
    EXPECT_EQ(m_editor->text(), QStringLiteral("ab你好c"));

    compose(QStringLiteral("a"));
    m_submits = 0;
    QTest::keyClick(m_editor, Qt::Key_Return);
    EXPECT_EQ(m_submits, 0) << "Return during a composition is not the send key";
}

TEST_F(MessageEditorTest, OutsideTextKeepsTheCaretClampedAndTheRawCharacters)
{
    m_editor->setText(QStringLiteral("0123456789"));
    // The caret at 8 lies beyond the new length of 4 and moves to the end. A longer text
    // afterwards does not bring it back to 8, and an empty text leaves 0 as the one possible
    // position.
    placeCaret(8);
    m_editor->setText(QStringLiteral("0123"));
    EXPECT_EQ(m_editor->textCursor().position(), 4);
    EXPECT_FALSE(m_editor->textCursor().hasSelection());
    m_editor->setText(QStringLiteral("abcdefgh"));
    EXPECT_EQ(m_editor->textCursor().position(), 4);
    m_editor->setText(QString());
    EXPECT_EQ(m_editor->textCursor().position(), 0);
    EXPECT_TRUE(m_edits.isEmpty()) << "updates from outside are not edits";

    // An "e" with a combining accent and the single character "é" look alike but differ in code
    // units. QString compares code units, so the check can tell which of the two the editor holds.
    const QString decomposed = QStringLiteral("e\u0301");
    m_editor->setText(QStringLiteral("\u00e9"));
    placeCaret(1);
    m_editor->setText(decomposed);
    EXPECT_EQ(m_editor->text(), QStringLiteral("\u00e9")) << "canonically equal: left alone";

    m_editor->setText(QString());
    QTest::keyClicks(m_editor, QStringLiteral("a"));
    QTest::keyClick(m_editor, Qt::Key_Return, Qt::ShiftModifier);
    // Qt's own plain text export turns a no-break space into an ordinary one, so the editor has to
    // hand out the raw character for this to hold.
    m_editor->insertPlainText(QStringLiteral("b\u00a0c"));
    EXPECT_EQ(m_edits.last(), QStringLiteral("a\nb\u00a0c"));
}

TEST_F(MessageEditorTest, FocusRequestsAreServedOncePerValueAndOnlyWhileEnabled)
{
    // hasFocus() is true only in an active window, so activation has to come before any focus
    // check.
    m_window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_window.get()));
    ASSERT_TRUE(test::waitUntil([&] { return m_editor->hasFocus(); }))
            << "the first enabled update takes the focus";

    m_other->setFocus();
    m_editor->setFocusRequest(0);
    // Focus is taken from the event loop, so pending events must run before the test can say that
    // nothing happened.
    QCoreApplication::processEvents();
    EXPECT_TRUE(m_other->hasFocus()) << "an unchanged counter does not move the focus";

    m_editor->setEditorEnabled(false);
    // The new value arrives while the editor is disabled. It has to be remembered, because the
    // test enables the editor later without sending the value again.
    m_editor->setFocusRequest(1);
    QCoreApplication::processEvents();
    EXPECT_TRUE(m_other->hasFocus()) << "not while disabled";
    m_editor->setEditorEnabled(true);
    EXPECT_TRUE(m_other->hasFocus()) << "taken on the next turn of the event loop";
    ASSERT_TRUE(test::waitUntil([&] { return m_editor->hasFocus(); }))
            << "a request made while disabled is served once enabled";

    m_other->setFocus();
    // Enabling once more with the counter still at 1 must not steal the focus back from the line
    // edit.
    m_editor->setEditorEnabled(true);
    QCoreApplication::processEvents();
    EXPECT_TRUE(m_other->hasFocus()) << "served once";
}
