#include "messages/ui/MessageEditor.h"

#include "design/TextStyle.h"
#include "platform/Text.h"

#include <QDropEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QPointer>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>

#include <algorithm>

namespace nimbra {

MessageEditor::MessageEditor(QWidget *parent) : QPlainTextEdit(parent)
{
    setFrameShape(QFrame::NoFrame);
    setBackgroundVisible(false);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    QPalette transparent = palette();
    transparent.setColor(QPalette::Base, Qt::transparent);
    setPalette(transparent);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    document()->setDocumentMargin(0);
    setViewportMargins(5, 7, 5, 7);
    setFont(textStyle::font(TextStyle::body));
    setTabChangesFocus(true);
    setObjectName(QStringLiteral("messageEditor"));
    setAccessibleName(QStringLiteral("给 Nimbra 发消息"));
    connect(document(), &QTextDocument::contentsChanged, this, &MessageEditor::onContentsChanged);
    // Creation counts as the first update.
    serveFocusRequest();
}

QString MessageEditor::documentText() const
{
    // toPlainText() would turn no-break spaces into spaces; blocks are the line breaks.
    QString raw = document()->toRawText();
    raw.replace(QChar::ParagraphSeparator, u'\n');
    return raw;
}

QString MessageEditor::text() const
{
    QString value = documentText();
    if (!m_preedit.isEmpty())
        value.insert(qMin<qsizetype>(textCursor().position(), value.size()), m_preedit);
    return value;
}

void MessageEditor::setText(const QString &text)
{
    if (hasMarkedText())
        return; // never disturb a composition
    const QString current = documentText();
    if (current.normalized(QString::NormalizationForm_C)
        == text.normalized(QString::NormalizationForm_C))
        return;
    const int location = textCursor().position();
    m_applyingUpdate = true;
    setPlainText(text);
    m_applyingUpdate = false;
    QTextCursor cursor = textCursor();
    cursor.setPosition(qMin(location, int(text.size())));
    setTextCursor(cursor);
}

void MessageEditor::setSendKeyBehavior(SendKeyBehavior behavior)
{
    m_sendKeyBehavior = behavior;
}

void MessageEditor::setEditorEnabled(bool enabled)
{
    m_enabled = enabled;
    // setEnabled(false) would grey the text; the original only stops editing and selecting.
    setReadOnly(!enabled);
    setTextInteractionFlags(enabled ? Qt::TextEditorInteraction : Qt::NoTextInteraction);
    if (!enabled) {
        QTextCursor cursor = textCursor();
        cursor.clearSelection();
        setTextCursor(cursor);
    }
    serveFocusRequest();
}

void MessageEditor::setMaximumCharacterCount(qint64 count)
{
    m_maximumCharacterCount = count;
}

void MessageEditor::setFocusRequest(qint64 request)
{
    m_focusRequest = request;
    serveFocusRequest();
}

void MessageEditor::serveFocusRequest()
{
    if (!m_enabled || m_focusRequest == m_lastFocusRequest)
        return;
    m_lastFocusRequest = m_focusRequest;
    QTimer::singleShot(0, this, [editor = QPointer<MessageEditor>(this)] {
        if (editor)
            editor->setFocus(Qt::OtherFocusReason);
    });
}

void MessageEditor::onContentsChanged()
{
    if (m_applyingUpdate || m_inInputMethodEvent || m_capping)
        return;
    if (hasMarkedText()) {
        emit textEdited(text());
        return;
    }
    const QString value = documentText();
    if (text::scalarCount(value) <= m_maximumCharacterCount) {
        emit textEdited(value);
        return;
    }
    // Over the cap: the edit's own undo step is taken back and redone with the tail cut, as one
    // step, so that a single undo returns to the text before the edit (undoing only the cut would
    // bring back a text over the cap, which would be cut again at once).
    const QString kept = text::scalarPrefix(value, m_maximumCharacterCount);
    m_capping = true;
    if (document()->isUndoAvailable())
        document()->undo();
    QTextCursor cursor(document());
    cursor.beginEditBlock();
    cursor.select(QTextCursor::Document);
    cursor.insertText(kept);
    cursor.endEditBlock();
    m_capping = false;
    QTextCursor caret = textCursor();
    caret.movePosition(QTextCursor::End);
    setTextCursor(caret);
    emit textEdited(documentText());
}

void MessageEditor::keyPressEvent(QKeyEvent *event)
{
    const bool isReturn = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (!isReturn || hasMarkedText()) {
        QPlainTextEdit::keyPressEvent(event);
        return;
    }
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    event->accept();
    if (!(modifiers & Qt::ShiftModifier)) {
        const bool command = modifiers & Qt::ControlModifier;
        const bool submits
                = m_sendKeyBehavior == SendKeyBehavior::commandReturn ? command : !command;
        if (submits && m_enabled) {
            if (m_onSubmit)
                m_onSubmit();
            emit submitted();
            return;
        }
    }
    // A line break is '\n' (a new block); Qt's own Shift-Return would insert U+2028.
    if (m_enabled && !isReadOnly())
        insertPlainText(QStringLiteral("\n"));
}

namespace {

bool carriesFiles(const QMimeData *data)
{
    if (!data || !data->hasUrls())
        return false;
    const QList<QUrl> urls = data->urls();
    return std::any_of(urls.begin(), urls.end(), [](const QUrl &url) { return url.isLocalFile(); });
}

} // namespace

// A file is not text: ignored here, its drag goes on to the host below.
void MessageEditor::dragEnterEvent(QDragEnterEvent *event)
{
    if (carriesFiles(event->mimeData()))
        event->ignore();
    else
        QPlainTextEdit::dragEnterEvent(event);
}

void MessageEditor::dragMoveEvent(QDragMoveEvent *event)
{
    if (carriesFiles(event->mimeData()))
        event->ignore();
    else
        QPlainTextEdit::dragMoveEvent(event);
}

void MessageEditor::dropEvent(QDropEvent *event)
{
    if (carriesFiles(event->mimeData()))
        event->ignore();
    else
        QPlainTextEdit::dropEvent(event);
}

void MessageEditor::inputMethodEvent(QInputMethodEvent *event)
{
    m_inInputMethodEvent = true;
    const QString before = text();
    QPlainTextEdit::inputMethodEvent(event);
    m_preedit = event->preeditString();
    m_inInputMethodEvent = false;
    if (text() != before || !event->commitString().isEmpty())
        onContentsChanged();
}

} // namespace nimbra
