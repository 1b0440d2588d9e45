/*
 * Draws one symbol, centred in the widget, from the pixmaps that SymbolIcons tints and caches. The
 * symbol, its size and a colour callback are the whole state; setters skip unchanged values.
 */
#include "design/SymbolGlyph.h"

#include "design/SymbolIcons.h"
#include "design/TextStyle.h"
#include "design/Theme.h"

#include <QFontInfo>
#include <QPainter>

namespace nimbra {

SymbolGlyph::SymbolGlyph(const QString &symbol, int pixelSize, ColorSource color, QWidget *parent)
    : QWidget(parent), m_symbol(symbol), m_pixelSize(pixelSize), m_color(std::move(color))
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(&Theme::shared(), &Theme::changed, this, qOverload<>(&QWidget::update));
}

void SymbolGlyph::setSymbol(const QString &symbol)
{
    if (m_symbol == symbol)
        return;
    m_symbol = symbol;
    // The size hint depends on the pixel size alone, so a new symbol needs no new layout.
    update();
}

void SymbolGlyph::setPixelSize(int pixelSize)
{
    if (m_pixelSize == pixelSize)
        return;
    m_pixelSize = pixelSize;
    updateGeometry();
    update();
}

int SymbolGlyph::pixelSizeForPoints(qreal pointSize)
{
    const QFont body = textStyle::font(TextStyle::body);
    // QFontInfo gives the pixel size really in use, even for a font specified in points.
    const qreal bodyPixels = QFontInfo(body).pixelSize();
    // If the body font is 17 pixels, 20 points become 20 * 17 / 13, rounded to 26.
    return qMax(1, qRound(pointSize * bodyPixels / 13.0));
}

void SymbolGlyph::paintEvent(QPaintEvent *)
{
    if (m_symbol.isEmpty())
        return;
    QPainter painter(this);
    // An empty callback falls back to the primary label colour.
    const QColor color = m_color ? m_color() : Theme::shared().colors().primaryLabel;
    const QPixmap glyph = SymbolIcons::pixmap(m_symbol, m_pixelSize, color, devicePixelRatioF());
    const QPoint origin((width() - m_pixelSize) / 2, (height() - m_pixelSize) / 2);
    painter.drawPixmap(origin, glyph);
}

} // namespace nimbra
