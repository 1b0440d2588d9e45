/*
 * Paints a symbol and a title by hand in the single colour that the tone selects from the theme.
 * The setters request a repaint, a new layout or both, depending on what they affect. sizeHint()
 * and paintEvent() rely on the same glyph size, gap and margin, so these must change together.
 */
#include "design/PlainButton.h"

#include "design/SymbolIcons.h"
#include "design/Theme.h"

#include <QPainter>

namespace nimbra {

namespace {
constexpr int spacing = 5;
}

PlainButton::PlainButton(const QString &symbol, const QString &title, QWidget *parent)
    : QAbstractButton(parent), m_symbol(symbol)
{
    setText(title);
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    connect(&Theme::shared(), &Theme::changed, this, qOverload<>(&QWidget::update));
}

void PlainButton::setTone(Tone tone)
{
    m_tone = tone;
    update();
}

void PlainButton::setTextStyle(TextStyle style, std::optional<QFont::Weight> weight)
{
    setFont(textStyle::font(style, weight));
    updateGeometry();
}

void PlainButton::setSymbol(const QString &symbol)
{
    m_symbol = symbol;
    updateGeometry();
    update();
}

QColor PlainButton::foreground() const
{
    switch (m_tone) {
    case Tone::primary: return Theme::shared().colors().primaryLabel;
    case Tone::secondary: return Theme::shared().colors().secondaryLabel;
    case Tone::tertiary: {
        // Fainter than the secondary colour, as the desktop's tertiary label is.
        const QColor secondary = Theme::shared().colors().secondaryLabel;
        // Scales the alpha the theme already gives: a secondary label at 0.6 becomes 0.3.
        return withAlpha(secondary, secondary.alphaF() * 0.5);
    }
    case Tone::accent: return Theme::shared().accent();
    }
    return {};
}

QSize PlainButton::sizeHint() const
{
    const QFontMetrics metrics(font());
    const int glyph = m_symbol.isEmpty() ? 0 : metrics.height();
    const int textWidth = metrics.horizontalAdvance(text());
    // The gap counts only when both parts exist. With a font height of 16 and a title 40 wide, the
    // hint is 16 + 5 + 40 + 2 = 63 by 18.
    return {glyph + (glyph && textWidth ? spacing : 0) + textWidth + 2, metrics.height() + 2};
}

void PlainButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    if (isDown())
        painter.setOpacity(0.55);
    else if (!isEnabled())
        painter.setOpacity(0.45);
    const QColor color = foreground();
    const QFontMetrics metrics(font());
    int x = 1;
    if (!m_symbol.isEmpty()) {
        const int glyph = metrics.height();
        painter.drawPixmap(x, (height() - glyph) / 2,
                           SymbolIcons::pixmap(m_symbol, glyph, color, devicePixelRatioF()));
        x += glyph + spacing;
    }
    painter.setPen(color);
    painter.setFont(font());
    const QRect textRect(x, 0, width() - x, height());
    // In a narrower layout the title is shortened with an ellipsis, while the symbol keeps its
    // full size.
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                     metrics.elidedText(text(), Qt::ElideRight, textRect.width()));
    if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
        // Undoes the dimming above, so the focus outline has full strength.
        painter.setOpacity(1);
        painter.setPen(QPen(Theme::shared().accent(), 1, Qt::DotLine));
        // A one-pixel outline extends past the rectangle's right and bottom edges, hence the -1.
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
}

} // namespace nimbra
