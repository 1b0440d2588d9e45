/*
 * Draws a capsule switch whose look follows the selected state held by its base class, with size
 * and painting built from the same paddings and font metrics.
 */
#include "workspace/EnhancementButton.h"

#include "design/GlassSurface.h"
#include "design/SymbolIcons.h"
#include "design/TextStyle.h"
#include "design/Theme.h"

#include <QPainter>

namespace nimbra {

namespace {
constexpr int paddingX = 10;
constexpr int paddingY = 6;
constexpr int spacing = 5;
} // namespace

EnhancementButton::EnhancementButton(const QString &title, const QString &symbol, QWidget *parent)
    : ComposerToggle(parent), m_symbol(symbol)
{
    setText(title);
    setAccessibleName(title);
    setFont(textStyle::font(TextStyle::caption, QFont::Medium));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(&Theme::shared(), &Theme::changed, this, qOverload<>(&QWidget::update));
}

// Must match the positions in paintEvent. With a font height of 16 and a title 48 wide, this gives
// 20 + 16 + 5 + 48 = 89 by 12 + 16 = 28.
QSize EnhancementButton::sizeHint() const
{
    const QFontMetrics metrics(font());
    const int glyph = metrics.height();
    return {paddingX * 2 + glyph + spacing + metrics.horizontalAdvance(text()),
            paddingY * 2 + metrics.height()};
}

void EnhancementButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Dimmed while disabled, like the row's other controls; the state still shows.
    if (!isEnabled())
        painter.setOpacity(0.45);
    const QRectF capsule = QRectF(rect());
    const qreal radius = capsule.height() / 2;
    const ThemeColors &colors = Theme::shared().colors();
    if (isSelected()) {
        painter.fillPath(glass::roundedRect(capsule, radius), Theme::shared().accent());
        QColor ring(Qt::white);
        ring.setAlphaF(0.22f);
        painter.setPen(QPen(ring, 0.75));
        painter.setBrush(Qt::NoBrush);
        // Inset by 0.4, the 0.75-pixel stroke stays just inside the capsule, and the radius
        // shrinks equally to keep the curves parallel.
        painter.drawPath(glass::roundedRect(capsule.adjusted(0.4, 0.4, -0.4, -0.4), radius - 0.4));
    } else {
        // No Reduce Transparency variant: the regular material whatever the setting.
        painter.fillPath(glass::roundedRect(capsule, radius),
                         glass::fill(glass::Material::regular, colors, false));
        glass::paintOutline(painter, capsule, radius);
    }
    const QColor foreground = isSelected() ? QColor(Qt::white) : colors.primaryLabel;
    const QFontMetrics metrics(font());
    const int glyph = metrics.height();
    const QRect content = rect().adjusted(paddingX, paddingY, -paddingX, -paddingY);
    // The + 1 makes up for QRect::center rounding down: in a button 28 high with a 16-pixel glyph,
    // 13 - 8 + 1 = 6, the top of the content.
    painter.drawPixmap(content.left(), content.center().y() - glyph / 2 + 1,
                       SymbolIcons::pixmap(m_symbol, glyph, foreground, devicePixelRatioF()));
    painter.setPen(foreground);
    painter.setFont(font());
    // At the hinted width, what remains is exactly the title's width: in the 89-pixel example, the
    // text starts at 31 and has 48 pixels.
    const QRect textRect(content.left() + glyph + spacing, content.top(),
                         content.width() - glyph - spacing, content.height());
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, text());
    // Drawn last, over the fill and symbols, and only when the focus last moved by keyboard. The
    // 2-pixel stroke, set one pixel in, reaches the edge without being clipped.
    if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
        QColor focus = Theme::shared().accent();
        focus.setAlphaF(0.6f);
        painter.setPen(QPen(focus, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(glass::roundedRect(capsule.adjusted(1, 1, -1, -1), radius - 1));
    }
}

} // namespace nimbra
