/*
 * Paints rounded translucent shapes with a hairline outline and a blurred shadow, and wraps them
 * in container widgets. The widgets fetch their colours from the shared theme and accessibility
 * settings on every paint, so the change signals of both need only trigger a repaint. A panel
 * cannot paint outside its own rectangle, so its shadow is a sibling widget beneath it, which the
 * panel creates, moves, hides and deletes as its own events arrive. Rendered shadows are kept in
 * one static cache, which has no lock, so painting belongs on the GUI thread.
 */
#include "design/GlassSurface.h"

#include "design/AccessibilitySettings.h"
#include "design/HiddenDecoration.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCache>
#include <QEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QPainter>

#include <vector>

namespace nimbra {

namespace {

constexpr qreal shadowOpacity = 0.08;
constexpr qreal shadowBlur = 10; // the blur radius; a Gaussian of sigma radius / 2
constexpr qreal shadowOffsetY = 3;
constexpr qreal outlineWidth = 0.75;

// One pass of a moving average over rows (or columns) of an 8-bit image, `radius` on each side.
void boxBlur(uchar *data, int width, int height, qsizetype stride, int radius, bool horizontal)
{
    // These three values let the same loop walk rows or columns: step is the distance in bytes
    // between neighbouring pixels of a line.
    const int lines = horizontal ? height : width;
    const int length = horizontal ? width : height;
    const qsizetype step = horizontal ? 1 : stride;
    const int window = 2 * radius + 1;
    // A copy of the line is needed because the results overwrite the pixels that the moving sum
    // must still subtract.
    std::vector<uchar> line(size_t(length), 0);
    for (int l = 0; l < lines; ++l) {
        uchar *start = horizontal ? data + l * stride : data + l;
        for (int i = 0; i < length; ++i)
            line[size_t(i)] = start[i * step];
        // The sum for pixel 0. Pixels beyond either end count as 0, so the blur fades out at the
        // borders.
        int sum = 0;
        for (int i = -radius; i <= radius; ++i)
            sum += (i >= 0 && i < length) ? line[size_t(i)] : 0;
        for (int i = 0; i < length; ++i) {
            start[i * step] = uchar(sum / window);
            const int out = i - radius, in = i + radius + 1;
            sum -= (out >= 0) ? line[size_t(out)] : 0;
            sum += (in < length) ? line[size_t(in)] : 0;
        }
    }
}

// The blurred shape, as black with alpha, including its margins; cached by size, since a panel
// repaints far more often than it resizes.
QImage shadowImage(const QSizeF &size, qreal radius, qreal ratio)
{
    static QCache<QString, QImage> cache(64);
    // The key must hold everything that shapes the image and varies at run time. The opacity is
    // missing on purpose: paintShadow() applies it when drawing.
    const QString key = QString::number(size.width()) + u'x' + QString::number(size.height()) + u'/'
            + QString::number(radius) + u'@' + QString::number(ratio);
    if (const QImage *found = cache.object(key))
        return *found;

    const QMarginsF margins = glass::shadowMargins();
    // In device pixels: a 100 x 50 shape at ratio 2 has margins of 30 in each direction, so the
    // image is 130 x 80 times 2, or 260 x 160.
    const QSize pixels = (QSizeF(size.width() + margins.left() + margins.right(),
                                 size.height() + margins.top() + margins.bottom())
                          * ratio)
                                 .toSize();
    QImage alpha(pixels, QImage::Format_Alpha8);
    alpha.fill(0);
    {
        // The inner scope ends the painter before boxBlur() touches the pixels. The shape sits at
        // (15, 15) with 15 px free on every side; the downward offset is added in paintShadow().
        QPainter painter(&alpha);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(ratio, ratio);
        painter.fillPath(
                glass::roundedRect(QRectF(QPointF(margins.left(), margins.left()), size), radius),
                Qt::black);
    }
    // Three box passes come close to a Gaussian.
    const int boxRadius = qMax(1, qRound(shadowBlur / 2 * ratio));
    // At ratio 1 the box radius is 5, so three passes carry the edge 15 px outwards, exactly the
    // spread in shadowMargins().
    for (int pass = 0; pass < 3; ++pass) {
        boxBlur(alpha.bits(), alpha.width(), alpha.height(), alpha.bytesPerLine(), boxRadius, true);
        boxBlur(alpha.bits(), alpha.width(), alpha.height(), alpha.bytesPerLine(), boxRadius,
                false);
    }
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.drawImage(0, 0, alpha);
        // SourceIn keeps the alpha already drawn and replaces the colour, leaving black with the
        // blurred alpha.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), Qt::black);
    }
    image.setDevicePixelRatio(ratio);
    // The cache owns the heap copy and may delete it to make room, so the caller gets its own
    // QImage, which shares the pixels.
    cache.insert(key, new QImage(image));
    return image;
}

} // namespace

QColor glass::fill(Material material, const ThemeColors &colors, bool reduceTransparency)
{
    // Comes before the material is looked at, so under Reduce Transparency all materials look
    // alike.
    if (reduceTransparency)
        return colors.controlBackground;
    switch (material) {
    case Material::regular: return colors.regularMaterial;
    case Material::thin: return colors.thinMaterial;
    case Material::ultraThin:
        return withAlpha(colors.thinMaterial, colors.thinMaterial.alphaF() * 0.75);
    }
    return colors.regularMaterial;
}

QColor glass::fill(Material material)
{
    return fill(material, Theme::shared().colors(),
                AccessibilitySettings::shared().reduceTransparency());
}

QPainterPath glass::roundedRect(const QRectF &rect, qreal radius)
{
    QPainterPath path;
    // Limits the radius to half the shorter side: a 100 x 20 rectangle asked for 50 gets 10 and
    // becomes a capsule.
    const qreal r = qMin(radius, qMin(rect.width(), rect.height()) / 2);
    path.addRoundedRect(rect, r, r);
    return path;
}

void glass::paintOutline(QPainter &painter, const QRectF &rect, qreal radius)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(Theme::shared().colors().hairline(), outlineWidth));
    // The pen straddles its path, so moving the path in by half the width, 0.375 px, puts the
    // outer edge of the stroke on the rectangle. The radius shrinks by the same amount to keep the
    // corners concentric.
    const qreal inset = outlineWidth / 2;
    painter.drawPath(roundedRect(rect.adjusted(inset, inset, -inset, -inset), radius - inset));
    painter.restore();
}

// With a blur of 10 the spread is 15, and the offset of 3 moves room from top to bottom: 15 left
// and right, 12 above, 18 below.
QMarginsF glass::shadowMargins()
{
    const qreal spread = shadowBlur * 1.5;
    return {spread, spread - shadowOffsetY, spread, spread + shadowOffsetY};
}

void glass::paintShadow(QPainter &painter, const QRectF &rect, qreal radius)
{
    if (rect.isEmpty())
        return;
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QImage image = shadowImage(rect.size(), radius, ratio);
    const QMarginsF margins = shadowMargins();
    painter.save();
    // Multiplied, so that a painter already dimmed by the caller stays dimmed.
    painter.setOpacity(painter.opacity() * shadowOpacity);
    // The image holds the shape at (left, left); the offset moves it down.
    painter.drawImage(rect.topLeft() - QPointF(margins.left(), margins.left() - shadowOffsetY),
                      image);
    painter.restore();
}

void glass::paintPanel(QPainter &painter, const QRectF &rect, qreal cornerRadius, bool shadow)
{
    if (shadow)
        paintShadow(painter, rect, cornerRadius);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(roundedRect(rect, cornerRadius), fill(Material::regular));
    painter.restore();
    paintOutline(painter, rect, cornerRadius);
}

void glass::paintCapsule(QPainter &painter, const QRectF &rect)
{
    const qreal radius = rect.height() / 2;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(roundedRect(rect, radius), fill(Material::regular));
    painter.restore();
    paintOutline(painter, rect, radius);
}

// The pen is centred on the shape, so callers pass one inset by 1 px to keep the ring from being
// clipped.
void glass::paintFocusRing(QPainter &painter, const QWidget &widget, const QPainterPath &shape)
{
    if (!widget.hasFocus() || !widget.window()->testAttribute(Qt::WA_KeyboardFocusChange))
        return;
    QColor ring = Theme::shared().accent();
    ring.setAlphaF(0.6f);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(ring, 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(shape);
    painter.restore();
}

// The panel's shadow, painted beneath the panel in the panel's parent, so that it can spread
// outside the panel without taking layout space. Screen readers do not see it.
class GlassShadow : public QWidget {
public:
    // The panel must have a parent here, since the shadow becomes its sibling; syncShadow() checks
    // that first.
    explicit GlassShadow(GlassPanel *panel) : QWidget(panel->parentWidget()), m_panel(panel)
    {
        setObjectName(QStringLiteral("nimbra-glass-shadow"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        hideFromAssistiveTechnology(this);
    }

    void follow()
    {
        if (!m_panel)
            return;
        const QMarginsF margins = glass::shadowMargins();
        // Both geometries are in the parent's coordinates. A 200 x 100 panel at (50, 50) gets a
        // 230 x 130 shadow widget at (35, 38).
        setGeometry(m_panel->geometry().adjusted(-qCeil(margins.left()), -qCeil(margins.top()),
                                                 qCeil(margins.right()), qCeil(margins.bottom())));
        setVisible(m_panel->isVisible());
        stackUnder(m_panel);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (!m_panel)
            return;
        QPainter painter(this);
        const QRectF panelRect(m_panel->geometry().topLeft() - geometry().topLeft(),
                               m_panel->size());
        // Only what lies outside the panel: the translucent fill must not darken.
        QPainterPath outside;
        outside.addRect(rect());
        outside = outside.subtracted(glass::roundedRect(panelRect, m_panel->cornerRadius()));
        painter.setClipPath(outside);
        glass::paintShadow(painter, panelRect, m_panel->cornerRadius());
    }

private:
    QPointer<GlassPanel> m_panel;
};

GlassPanel::GlassPanel(QWidget *parent) : GlassPanel(12, true, parent)
{ }

GlassPanel::GlassPanel(qreal cornerRadius, bool shadow, QWidget *parent)
    : QWidget(parent), m_cornerRadius(cornerRadius), m_shadow(shadow)
{
    connect(&Theme::shared(), &Theme::changed, this, qOverload<>(&QWidget::update));
    connect(&AccessibilitySettings::shared(), &AccessibilitySettings::changed, this,
            qOverload<>(&QWidget::update));
    syncShadow();
}

GlassPanel::~GlassPanel()
{
    // The parent may have destroyed the shadow before the panel. The QPointer is then null, and
    // deleting null does nothing.
    delete m_shadowWidget;
}

void GlassPanel::setCornerRadius(qreal radius)
{
    m_cornerRadius = radius;
    update();
    if (m_shadowWidget)
        m_shadowWidget->update();
}

void GlassPanel::setShadow(bool shadow)
{
    if (m_shadow == shadow)
        return;
    m_shadow = shadow;
    syncShadow();
}

void GlassPanel::syncShadow()
{
    const bool wanted = m_shadow && parentWidget();
    // A shadow left under the former parent could not be stacked beneath the panel, so it is
    // replaced. Deleting it clears the QPointer, which lets the next step create a new one.
    if (m_shadowWidget && (!wanted || m_shadowWidget->parentWidget() != parentWidget()))
        delete m_shadowWidget;
    if (wanted && !m_shadowWidget)
        m_shadowWidget = new GlassShadow(this);
    if (m_shadowWidget)
        m_shadowWidget->follow();
}

// The shadow is not a child of the panel, so it does not move, hide or restack with it by itself.
// A new parent may need a new shadow; the other events just realign the present one.
bool GlassPanel::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::ParentChange: syncShadow(); break;
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ZOrderChange:
        if (m_shadowWidget)
            m_shadowWidget->follow();
        break;
    default: break;
    }
    return QWidget::event(event);
}

void GlassPanel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    glass::paintPanel(painter, QRectF(rect()), m_cornerRadius, /*shadow*/ false);
}

GlassCapsule::GlassCapsule(QWidget *parent) : QWidget(parent), m_layout(new QHBoxLayout(this))
{
    m_layout->setContentsMargins(10, 6, 10, 6);
    connect(&Theme::shared(), &Theme::changed, this, qOverload<>(&QWidget::update));
    connect(&AccessibilitySettings::shared(), &AccessibilitySettings::changed, this,
            qOverload<>(&QWidget::update));
}

void GlassCapsule::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    glass::paintCapsule(painter, QRectF(rect()));
}

// The function runs at every paint, so it must not be empty, and whatever it captures must live as
// long as the widget.
RoundedFill::RoundedFill(qreal cornerRadius, std::function<QColor()> fill, QWidget *parent)
    : QWidget(parent), m_cornerRadius(cornerRadius), m_fill(std::move(fill))
{
    connect(&Theme::shared(), &Theme::changed, this, qOverload<>(&QWidget::update));
    connect(&AccessibilitySettings::shared(), &AccessibilitySettings::changed, this,
            qOverload<>(&QWidget::update));
}

void RoundedFill::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(glass::roundedRect(QRectF(rect()), m_cornerRadius), m_fill());
}

} // namespace nimbra
