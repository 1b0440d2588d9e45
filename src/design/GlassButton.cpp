/*
 * Draws two kinds of button by hand: a text plate with an optional symbol, and a round symbol
 * button. Qt's button classes supply the clicks, keys and focus. In both, the pressed and released
 * signals drive a PressAnimation, and paintEvent reads its progress to scale and dim what it
 * draws. Colours are looked up while painting and not stored, so a theme or accessibility change
 * needs just a repaint. The text button's size hint and painting use the same paddings and font
 * measures, which must stay in step.
 */
#include "design/GlassButton.h"

#include "design/AccessibilitySettings.h"
#include "design/GlassSurface.h"
#include "design/PressAnimation.h"
#include "design/SymbolIcons.h"
#include "design/TextStyle.h"
#include "design/Theme.h"

#include <QEvent>
#include <QPainter>
#include <QtMath>

namespace nimbra {

namespace {

constexpr int glassPaddingX = 12;
constexpr int glassPaddingY = 8;
constexpr int glassRadius = 8;
constexpr int symbolSpacing = 6;

// Scale about the centre and opacity for a press value between their rest and pressed ends.
void applyPress(QPainter &painter, const QRectF &rect, double progress, double pressedScale,
                double pressedOpacity, bool enabled)
{
    // Progress 0 leaves the button as it is and 1 gives the pressed values. Half way to 0.97 and
    // 0.82 the scale is 1 - 0.03 * 0.5 = 0.985 and the opacity 0.91.
    const double scale = 1 - (1 - pressedScale) * progress;
    const double opacity = 1 - (1 - pressedOpacity) * progress;
    // Points pass through these in reverse: the centre goes to the origin, is scaled there and
    // goes back. Without the two translations the button would shrink towards its top left corner.
    painter.translate(rect.center());
    painter.scale(scale, scale);
    painter.translate(-rect.center());
    painter.setOpacity(opacity * (enabled ? 1.0 : 0.45));
}

// The button is the receiver of the theme and settings signals, so its links to those shared
// objects end when it is destroyed.
template<typename Button>
void follow(Button *button, PressAnimation *press)
{
    QObject::connect(button, &QAbstractButton::pressed, press,
                     [press] { press->setPressed(true); });
    QObject::connect(button, &QAbstractButton::released, press,
                     [press] { press->setPressed(false); });
    QObject::connect(&Theme::shared(), &Theme::changed, button, qOverload<>(&QWidget::update));
    QObject::connect(&AccessibilitySettings::shared(), &AccessibilitySettings::changed, button,
                     qOverload<>(&QWidget::update));
}

} // namespace

GlassButton::GlassButton(QWidget *parent) : GlassButton(QString(), false, parent)
{ }

GlassButton::GlassButton(const QString &text, bool prominent, QWidget *parent)
    : QPushButton(text, parent), m_prominent(prominent), m_press(new PressAnimation(0.24, this))
{
    setFont(textStyle::font(TextStyle::callout, QFont::Medium));
    setAttribute(Qt::WA_Hover);
    follow(this, m_press);
}

void GlassButton::setProminent(bool prominent)
{
    if (m_prominent == prominent)
        return;
    m_prominent = prominent;
    update();
}

// The symbol counts in sizeHint(), so the layout has to hear of the change too; setProminent()
// leaves the size alone and just repaints.
void GlassButton::setSymbol(const QString &symbol)
{
    m_symbol = symbol;
    updateGeometry();
    update();
}

double GlassButton::pressProgress() const
{
    return m_press->progress();
}

// Repeats the 0.97 that paintEvent() passes to applyPress(), so change both together. The same
// holds for currentOpacity() and 0.82.
double GlassButton::currentScale() const
{
    return 1 - 0.03 * m_press->progress();
}

double GlassButton::currentOpacity() const
{
    return 1 - 0.18 * m_press->progress();
}

QSize GlassButton::sizeHint() const
{
    const QFontMetrics metrics(font());
    // Rounded up: a width rounded down would elide the text it was measured for.
    int width = qCeil(QFontMetricsF(font()).horizontalAdvance(text()));
    int height = metrics.height();
    if (!m_symbol.isEmpty()) {
        // The symbol is a square as high as the font, as in paintEvent(). With a font height of 16
        // and 40 px of text, the width is 16 + 6 + 40 = 62, and 86 with the padding.
        width += metrics.height() + (text().isEmpty() ? 0 : symbolSpacing);
        height = qMax(height, metrics.height());
    }
    return {width + 2 * glassPaddingX, height + 2 * glassPaddingY};
}

QSize GlassButton::minimumSizeHint() const
{
    return sizeHint();
}

void GlassButton::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange)
        updateGeometry();
    QPushButton::changeEvent(event);
}

void GlassButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF plate = QRectF(rect());
    applyPress(painter, plate, m_press->progress(), 0.97, 0.82, isEnabled());

    const ThemeColors &colors = Theme::shared().colors();
    const QPainterPath shape = glass::roundedRect(plate, glassRadius);
    if (m_prominent) {
        painter.fillPath(shape, Theme::shared().accent());
    } else {
        painter.fillPath(shape, glass::fill(glass::Material::regular));
        glass::paintOutline(painter, plate, glassRadius);
    }

    const QColor foreground = m_prominent ? QColor(Qt::white) : colors.primaryLabel;
    const QFontMetrics metrics(font());
    const int symbolSize = m_symbol.isEmpty() ? 0 : metrics.height();
    const int textWidth = qCeil(QFontMetricsF(font()).horizontalAdvance(text()));
    const int contentWidth = symbolSize + (symbolSize && textWidth ? symbolSpacing : 0) + textWidth;
    const QRect content
            = rect().adjusted(glassPaddingX, glassPaddingY, -glassPaddingX, -glassPaddingY);
    // Centres the content, or starts at the left padding when it is too wide, so that the text
    // loses its end and not its start. With 62 px of content in a 100 px button, x = 12 + (76 -
    // 62) / 2 = 19.
    int x = content.left() + qMax(0, (content.width() - contentWidth) / 2);
    if (symbolSize) {
        const QPixmap glyph
                = SymbolIcons::pixmap(m_symbol, symbolSize, foreground, devicePixelRatioF());
        painter.drawPixmap(x, content.center().y() - symbolSize / 2 + 1, glyph);
        x += symbolSize + (textWidth ? symbolSpacing : 0);
    }
    painter.setPen(foreground);
    painter.setFont(font());
    // QRect::right() is the last pixel inside the rectangle, hence the + 1.
    const QRect textRect(x, content.top(), content.right() - x + 1, content.height());
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                     QFontMetricsF(font()).elidedText(text(), Qt::ElideRight, textRect.width()));
    // The ring's pen is 2 px wide and centred on its path, so the 1 px inset keeps the stroke
    // inside the widget. The press transform still applies, and the ring shrinks with the plate.
    glass::paintFocusRing(painter, *this,
                          glass::roundedRect(plate.adjusted(1, 1, -1, -1), glassRadius));
}

IconButton::IconButton(const QString &symbol, bool isProminent, QWidget *parent)
    : QAbstractButton(parent),
      m_symbol(symbol),
      m_prominent(isProminent),
      m_press(new PressAnimation(0.22, this))
{
    setFixedSize(32, 32);
    setFocusPolicy(Qt::StrongFocus);
    follow(this, m_press);
}

// The widget has a fixed size, so no layout needs to be told, unlike in GlassButton.
void IconButton::setSymbol(const QString &symbol)
{
    m_symbol = symbol;
    update();
}

void IconButton::setProminent(bool prominent)
{
    m_prominent = prominent;
    update();
}

double IconButton::pressProgress() const
{
    return m_press->progress();
}

// Keep in step with the 0.94 in paintEvent(), and currentOpacity() with the 0.8 there.
double IconButton::currentScale() const
{
    return 1 - 0.06 * m_press->progress();
}

double IconButton::currentOpacity() const
{
    return 1 - 0.2 * m_press->progress();
}

void IconButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF circle = QRectF(rect());
    applyPress(painter, circle, m_press->progress(), 0.94, 0.8, isEnabled());
    const ThemeColors &colors = Theme::shared().colors();
    QPainterPath shape;
    shape.addEllipse(circle);
    painter.fillPath(shape,
                     m_prominent ? Theme::shared().accent() : glass::fill(glass::Material::thin));
    const QColor foreground = m_prominent ? QColor(Qt::white) : colors.secondaryLabel;
    constexpr int glyphSize = 16;
    const QPixmap glyph = SymbolIcons::pixmap(m_symbol, glyphSize, foreground, devicePixelRatioF());
    painter.drawPixmap(
            QPointF(circle.center().x() - glyphSize / 2.0, circle.center().y() - glyphSize / 2.0),
            glyph);
    QPainterPath ring;
    ring.addEllipse(circle.adjusted(1, 1, -1, -1));
    glass::paintFocusRing(painter, *this, ring);
}

} // namespace nimbra
