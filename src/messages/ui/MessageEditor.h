#pragma once

#include "storage/WorkspaceEnums.h"

#include <QPlainTextEdit>

#include <functional>
#include <limits>

namespace nimbra {

// The composer's multi-line text input. Plain text only; the composer draws the placeholder.
//
// Inputs, set by the composer whenever they change (each setter is one "update"):
// - setText(): the composer text from outside. The editor's text is replaced only when it
//   differs (compared in NFC) and no input-method composition is in progress; the caret keeps
//   its place, clamped to the new length, and any selection is dropped. No cap is applied here.
// - setSendKeyBehavior(): which Return chord submits (Ctrl stands for the original's Command):
//       returnKey:     Return submits, Ctrl-Return inserts a line break;
//       commandReturn: Ctrl-Return submits, Return inserts a line break;
//   Shift with either always inserts a line break; keypad Enter counts as Return; Alt and Meta
//   play no part. A submit needs the editor enabled and no composition in progress.
// - setEditorEnabled(): while disabled the text can be neither edited nor selected (read-only,
//   not greyed), and Return does nothing.
// - setMaximumCharacterCount(): the cap in Unicode scalars (4000 for the composer). An edit
//   that goes over it cuts the text back to its first scalars and puts the caret at the end; the
//   cut is part of the edit's undo step, so one undo restores the text before the edit.
// - setFocusRequest(): every new counter value asks for the keyboard focus, taken on the next
//   turn of the event loop and only while enabled; a request made while disabled is served when
//   the editor is enabled again. The first enabled update takes the focus too.
//
// Tab and Shift-Tab move the focus on; a dragged file is left to the host (a text drag is
// inserted as text).
//
// Outputs: textEdited() after every user edit with the whole text ('\n' line breaks, no-break
// spaces kept); during a composition it includes the preedit text and is not capped.
// submitted() when the send key is accepted; setOnSubmit() is the same as a callback.
class MessageEditor : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit MessageEditor(QWidget *parent = nullptr);

    void setText(const QString &text);
    // The text as the composer sees it: the document's text with the preedit spliced in.
    QString text() const;
    void setSendKeyBehavior(SendKeyBehavior behavior);
    SendKeyBehavior sendKeyBehavior() const { return m_sendKeyBehavior; }
    void setEditorEnabled(bool enabled);
    bool isEditorEnabled() const { return m_enabled; }
    void setMaximumCharacterCount(qint64 count);
    qint64 maximumCharacterCount() const { return m_maximumCharacterCount; }
    void setFocusRequest(qint64 request);
    void setOnSubmit(std::function<void()> onSubmit) { m_onSubmit = std::move(onSubmit); }

    // Whether an input method is composing (its preedit is the "marked text").
    bool hasMarkedText() const { return !m_preedit.isEmpty(); }

    static constexpr qint64 defaultMaximumCharacterCount = 4000;

signals:
    void textEdited(const QString &text);
    void submitted();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    QString documentText() const;
    void onContentsChanged();
    void serveFocusRequest();

    SendKeyBehavior m_sendKeyBehavior = SendKeyBehavior::returnKey;
    bool m_enabled = true;
    qint64 m_maximumCharacterCount = defaultMaximumCharacterCount;
    qint64 m_focusRequest = 0;
    qint64 m_lastFocusRequest = std::numeric_limits<qint64>::min();
    std::function<void()> m_onSubmit;
    QString m_preedit;
    bool m_applyingUpdate = false;
    bool m_inInputMethodEvent = false;
    bool m_capping = false;
};

} // namespace nimbra
