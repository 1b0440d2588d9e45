/*
 * Edits the user's custom memory under a length limit and switches the use of memory on and off.
 * The editor cuts typed, composed and pasted text to the room left before it enters the document.
 * Each remaining change goes from textChanged to the settings, and refreshEditor then compares the
 * editor with what was stored and rewrites it only if they differ. The m_writing flag marks such a
 * rewrite, so it is not taken for an edit by the user and stored again.
 */
#include "settings/ui/MemorySettingsSection.h"

#include "chat/WorkspaceSettings.h"
#include "design/Theme.h"
#include "platform/Text.h"
#include "settings/ui/SettingsCard.h"
#include "settings/ui/SettingsWidgets.h"
#include "storage/WorkspacePersistenceStore.h"

#include <QCheckBox>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QTextBlock>
#include <QTextLayout>
#include <QVBoxLayout>

namespace nimbra {

namespace {

constexpr qsizetype memoryLimit = WorkspacePersistenceStore::maximumCustomMemoryCharacters;
// The editor's least height at the body size of 13 points; a larger text makes it taller.
constexpr int editorMinimumHeight = 170;
// An editor font of this size or smaller gets the plain minimum height.
constexpr qreal bodyReferencePoints = 13;

// What a key press would type: printable text, a line break or a tab; nothing for shortcuts.
QString typedText(const QKeyEvent *event)
{
    // An empty result means the key adds no text, and keyPressEvent then leaves it to the base
    // class. Shortcuts such as copy and undo therefore work even when the limit is reached.
    if (event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier))
        return {};
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        return QStringLiteral("\n");
    const QString text = event->text();
    if (text.isEmpty())
        return {};
    for (QChar character : text) {
        // Backspace, Delete and Escape can carry control characters as their text; they must not
        // be held back by the limit, or a full editor could not be shortened.
        if (character.category() == QChar::Other_Control && character != u'\t')
            return {};
    }
    return text;
}

} // namespace

BoundedTextEdit::BoundedTextEdit(qsizetype limit, QWidget *parent)
    : QPlainTextEdit(parent), m_limit(limit)
{
    refreshMinimumHeight();
}

void BoundedTextEdit::refreshMinimumHeight()
{
    const QFont &own = font();
    // A font set in pixels reports a point size of -1, so its pixels are converted at 0.75 points
    // each: 16 pixels count as 12 points.
    const qreal points = own.pointSizeF() > 0 ? own.pointSizeF() : own.pixelSize() * 0.75;
    // Grows with large text but never shrinks: 26 points give a scale of 2 and a height of 340,
    // while 10 points stay at 170.
    const qreal scale = std::max(1.0, points / bodyReferencePoints);
    setMinimumHeight(qRound(editorMinimumHeight * scale));
}

void BoundedTextEdit::changeEvent(QEvent *event)
{
    QPlainTextEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        refreshMinimumHeight();
}

// How much may still be inserted. Selected text does not count, because the insertion replaces it:
// with a limit of 100, 98 in the document and 5 selected, 93 are kept and the room is 7. Text
// already over the limit gives 0, not a negative number.
qsizetype BoundedTextEdit::room() const
{
    const qsizetype kept
            = text::scalarCount(text()) - text::scalarCount(textCursor().selectedText());
    return std::max<qsizetype>(0, m_limit - kept);
}

QString BoundedTextEdit::text() const
{
    // toPlainText would turn non-breaking spaces into plain ones, and the comparison with the
    // stored memory in refreshEditor could then fail for text that is really the same. The raw
    // text separates paragraphs with U+2029, hence the replacement.
    QString raw = document()->toRawText();
    raw.replace(QChar::ParagraphSeparator, u'\n');
    return raw;
}

void BoundedTextEdit::keyPressEvent(QKeyEvent *event)
{
    const QString typed = typedText(event);
    // Steps in only when the key would overrun the limit; otherwise the base class handles it with
    // its normal behaviour.
    if (!typed.isEmpty() && !isReadOnly() && text::scalarCount(typed) > room()) {
        const QString fitting = text::scalarPrefix(typed, room());
        if (!fitting.isEmpty())
            textCursor().insertText(fitting);
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void BoundedTextEdit::inputMethodEvent(QInputMethodEvent *event)
{
    const QString commit = event->commitString();
    if (!commit.isEmpty() && text::scalarCount(commit) > room()) {
        // The commit string is replaced by the part that fits, while the preedit text, attributes
        // and replacement range are carried over. The base class must still get an event when
        // nothing fits, or the composition would not end properly in the editor.
        QInputMethodEvent bounded(event->preeditString(), event->attributes());
        bounded.setCommitString(text::scalarPrefix(commit, room()), event->replacementStart(),
                                event->replacementLength());
        QPlainTextEdit::inputMethodEvent(&bounded);
        event->accept();
        return;
    }
    QPlainTextEdit::inputMethodEvent(event);
}

// Handles pasted and dropped content, taking only its text and cutting it to the room left.
void BoundedTextEdit::insertFromMimeData(const QMimeData *source)
{
    if (!source || !source->hasText() || isReadOnly())
        return;
    const QString fitting = text::scalarPrefix(source->text(), room());
    // With a selection the insertion goes ahead even when nothing fits, so the selected text is
    // still removed.
    if (!fitting.isEmpty() || textCursor().hasSelection())
        textCursor().insertText(fitting);
}

void BoundedTextEdit::paintEvent(QPaintEvent *event)
{
    {
        // The rounded control background behind the text.
        QPainter painter(viewport());
        // This painter sits in its own scope because it has to be finished before the base class
        // opens another on the same viewport.
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::shared().colors().controlBackground);
        painter.drawRoundedRect(QRectF(viewport()->rect()), 10, 10);
    }
    QPlainTextEdit::paintEvent(event);
}

MemorySettingsSection::MemorySettingsSection(WorkspaceSettings *settings, QWidget *parent)
    : QWidget(parent), m_settings(settings)
{
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(16);

    auto *card = new SettingsCard(QStringLiteral("记忆篮子"), QStringLiteral("brain.head.profile"),
                                  this);
    card->setObjectName(QStringLiteral("memoryCard"));
    m_toggle = new QCheckBox(QStringLiteral("使用记忆"), card);
    m_toggle->setObjectName(QStringLiteral("memoryToggle"));
    card->addRow(m_toggle, Qt::AlignLeft);
    m_toggleCaption = new SettingsLabel(QString(), TextStyle::caption, ColorRole::secondary, card);
    m_toggleCaption->setObjectName(QStringLiteral("memoryCaption"));
    card->addRow(m_toggleCaption);
    page->addWidget(card);

    auto *basket = new QVBoxLayout;
    basket->setSpacing(8);
    auto *header = new QHBoxLayout;
    auto *title = new SettingsLabel(QStringLiteral("自定义记忆"), TextStyle::headline,
                                    ColorRole::primary, this);
    m_counter = new SettingsLabel(QString(), TextStyle::caption, ColorRole::secondary, this);
    m_counter->setObjectName(QStringLiteral("memoryCounter"));
    textStyle::follow(m_counter, [] { return textStyle::monospaced(TextStyle::caption); });
    m_counter->setWordWrap(false);
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(m_counter);
    basket->addLayout(header);

    m_editor = new BoundedTextEdit(memoryLimit, this);
    m_editor->setObjectName(QStringLiteral("memoryEditor"));
    m_editor->setAccessibleName(QStringLiteral("自定义记忆"));
    textStyle::follow(m_editor, TextStyle::body);
    m_editor->setFrameShape(QFrame::NoFrame);
    m_editor->document()->setDocumentMargin(9);
    // Tab moves the focus on and so does not trap keyboard users; a tab character can still come
    // in by pasting.
    m_editor->setTabChangesFocus(true);
    QPalette palette = m_editor->palette();
    // The base class would otherwise have an opaque base colour to fill with, hiding the rounded
    // background that paintEvent draws first.
    palette.setColor(QPalette::Base, Qt::transparent);
    m_editor->setPalette(palette);
    m_dimming = new QGraphicsOpacityEffect(m_editor);
    m_dimming->setOpacity(1.0);
    // The editor takes ownership of the effect; m_dimming stays valid only as long as the editor
    // keeps it.
    m_editor->setGraphicsEffect(m_dimming);
    basket->addWidget(m_editor);
    basket->addWidget(
            new SettingsLabel(QStringLiteral("可以写名字、偏好或回答习惯。请不要保存密码或密钥。"),
                              TextStyle::caption, ColorRole::secondary, this));
    page->addLayout(basket);

    connect(m_toggle, &QCheckBox::clicked, this,
            [this](bool checked) { m_settings->setMemoryEnabled(checked); });
    connect(m_editor, &QPlainTextEdit::textChanged, this, [this] {
        // Skips the rewrite made by refreshEditor, and any change while memory is off, so neither
        // reaches the stored memory.
        if (m_writing || !m_settings->memoryEnabled())
            return;
        m_settings->updateCustomMemory(m_editor->text());
        refreshEditor(); // the controller's cut is the backstop; show what it holds
    });
    connect(settings, &WorkspaceSettings::memoryEnabledChanged, this,
            &MemorySettingsSection::refresh);
    connect(settings, &WorkspaceSettings::customMemoryChanged, this,
            &MemorySettingsSection::refreshEditor);
    refresh();
}

void MemorySettingsSection::refresh()
{
    const bool enabled = m_settings->memoryEnabled();
    const QSignalBlocker blocker(m_toggle);
    m_toggle->setChecked(enabled);
    m_toggleCaption->setText(
            enabled ? QStringLiteral("Nimbra 会从已保存对话中找出相关内容，并优先参考自定义记忆。")
                    : QStringLiteral("聊天仍会保存，但不会作为回答上下文。"));
    // Read-only stops the user but not the program, so refreshEditor can still load the text while
    // memory is off.
    m_editor->setReadOnly(!enabled);
    m_editor->setEnabled(enabled);
    m_dimming->setOpacity(enabled ? 1.0 : 0.45);
    refreshEditor();
}

void MemorySettingsSection::refreshEditor()
{
    const QString &memory = m_settings->customMemory();
    // The counter is set before the early returns, so it follows the stored memory even when the
    // editor's text is left alone.
    m_counter->setText(QString::number(text::scalarCount(memory)) + QStringLiteral("/")
                       + QString::number(memoryLimit));
    // Never while an input method composes: its text is not the document's yet.
    if (m_editor->text() == memory)
        return;
    const QTextLayout *layout = m_editor->textCursor().block().layout();
    // Replacing the document now would break off the composition; the editor is compared again at
    // the next change.
    if (layout && !layout->preeditAreaText().isEmpty())
        return;
    const int position = m_editor->textCursor().position();
    m_writing = true;
    m_editor->setPlainText(memory);
    QTextCursor cursor = m_editor->textCursor();
    // setPlainText sends the cursor to the start, so the old position is restored, cut to the new
    // length: position 120 in a memory now 100 long becomes 100. size() counts UTF-16 units, as
    // cursor positions do, and not the count shown in the counter.
    cursor.setPosition(std::min<int>(position, int(memory.size())));
    m_editor->setTextCursor(cursor);
    m_writing = false;
}

} // namespace nimbra
