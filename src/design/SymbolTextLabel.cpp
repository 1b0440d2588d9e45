/*
 * Places a SymbolGlyph beside a QLabel and keeps the two matched in colour and height. Changes of
 * role, text style, symbol height, label font or theme all end in refresh(), which derives the
 * glyph's size from the label's current font. Text and symbol are stored in the child widgets, and
 * the accessors pass straight through to them.
 */
#include "design/SymbolTextLabel.h"

#include "design/SymbolGlyph.h"
#include "design/Theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>

namespace nimbra {

SymbolTextLabel::SymbolTextLabel(const QString &symbol, const QString &text, QWidget *parent)
    : QWidget(parent),
      m_layout(new QHBoxLayout(this)),
      m_symbol(new SymbolGlyph(
              symbol, 0, [this] { return colorForRole(m_role); }, this)),
      m_text(new QLabel(text, this))
{
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(5);
    m_symbol->setObjectName(QStringLiteral("symbol"));
    m_text->setObjectName(QStringLiteral("text"));
    // Markup in the text is shown literally.
    m_text->setTextFormat(Qt::PlainText);
    m_text->setTextInteractionFlags(Qt::NoTextInteraction);
    // Aligned to the top, so that the symbol stays beside the first line when the text wraps.
    m_layout->addWidget(m_symbol, 0, Qt::AlignTop);
    m_layout->addWidget(m_text, 1);
    // The symbol keeps the height of the text's line when the text size changes.
    m_text->installEventFilter(this);
    setTextStyle(TextStyle::body);
    connect(&Theme::shared(), &Theme::changed, this, &SymbolTextLabel::refresh);
}

QString SymbolTextLabel::text() const
{
    return m_text->text();
}

void SymbolTextLabel::setText(const QString &text)
{
    m_text->setText(text);
}

QString SymbolTextLabel::symbol() const
{
    return m_symbol->symbol();
}

void SymbolTextLabel::setSymbol(const QString &symbol)
{
    m_symbol->setSymbol(symbol);
}

void SymbolTextLabel::setTextStyle(TextStyle style, std::optional<QFont::Weight> weight)
{
    textStyle::follow(m_text, style, weight);
    // Needed even if the style leaves the font as it was, since then no FontChange event arrives.
    refresh();
}

bool SymbolTextLabel::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_text && event->type() == QEvent::FontChange)
        refresh();
    // The event is passed on, so the label still handles its own font change.
    return QWidget::eventFilter(watched, event);
}

void SymbolTextLabel::setColorRole(ColorRole role)
{
    m_role = role;
    refresh();
}

void SymbolTextLabel::setWordWrap(bool wrap)
{
    m_text->setWordWrap(wrap);
}

void SymbolTextLabel::setSymbolHeight(SymbolHeight height)
{
    m_symbolHeight = height;
    refresh();
}

void SymbolTextLabel::setSpacing(int spacing)
{
    m_layout->setSpacing(spacing);
}

void SymbolTextLabel::setSelectable(bool selectable)
{
    m_text->setTextInteractionFlags(selectable ? Qt::TextSelectableByMouse
                                                    | Qt::TextSelectableByKeyboard
                                               : Qt::NoTextInteraction);
}

void SymbolTextLabel::refresh()
{
    applyColorRole(m_text, m_role);
    // The symbol beside the first line of the text, as tall as the line or its ascent.
    const QFontMetrics metrics(m_text->font());
    // With an ascent of 13 and a descent of 4, the symbol is 17 pixels for the line height and 13
    // otherwise.
    m_symbol->setPixelSize(m_symbolHeight == SymbolHeight::line ? metrics.height()
                                                                : metrics.ascent());
    // setPixelSize() returns early when the size is unchanged, so a change of colour alone needs
    // this repaint.
    m_symbol->update();
}

} // namespace nimbra
