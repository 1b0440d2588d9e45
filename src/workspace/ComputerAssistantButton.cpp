/*
 * Draws the round assistant switch and animates its changes. Selection, press and release signals
 * start animate(), whose ticks write m_selection or m_press, request a repaint and emit
 * appearanceChanged(). paintEvent() draws from the current values, while the on/off state itself
 * stays in ComposerToggle and changes only through setSelected().
 */
#include "workspace/ComputerAssistantButton.h"

#include "design/AccessibilitySettings.h"
#include "design/GlassSurface.h"
#include "design/PressAnimation.h"
#include "design/SymbolIcons.h"
#include "design/Theme.h"

#include <QPainter>
#include <QVariantAnimation>

namespace nimbra {

namespace {

// Blends each channel linearly, alpha included: from alpha 0.2 to 1.0, a `t` of 0.5 gives 0.6.
// Both colours are converted to RGB first so that their channels are comparable.
QColor mix(const QColor &from, const QColor &to, double t)
{
    const QColor a = from.toRgb();
    const QColor b = to.toRgb();
    return QColor::fromRgbF(
            a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
            a.blueF() + (b.blueF() - a.blueF()) * t, a.alphaF() + (b.alphaF() - a.alphaF()) * t);
}

// The press spring is slightly under-damped: a small overshoot on the way back.
QEasingCurve pressSpring()
{
    // OutBack runs past its end value before settling, so m_press briefly exceeds 1 on a press and
    // falls below 0 on a release.
    QEasingCurve curve(QEasingCurve::OutBack);
    curve.setOvershoot(0.6);
    return curve;
}

} // namespace

ComputerAssistantButton::ComputerAssistantButton(AccessibilitySettings &accessibility,
                                                 QWidget *parent)
    : ComposerToggle(parent),
      m_accessibility(accessibility),
      m_selectionAnimation(new QVariantAnimation(this)),
      m_pressAnimation(new QVariantAnimation(this))
{
    setObjectName(QStringLiteral("computerAssistantButton"));
    setFixedSize(32, 32);
    setAccessibleName(QStringLiteral("电脑助手插件"));
    setToolTip(QStringLiteral("统一使用对话、生图和电脑操作"));
    connect(m_selectionAnimation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &v) {
                m_selection = v.toDouble();
                update();
                emit appearanceChanged();
            });
    connect(m_pressAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_press = v.toDouble();
        update();
        emit appearanceChanged();
    });
    // Follows the state set by the owner, not the click, so a click the owner does not act on
    // leaves the colour alone.
    connect(this, &ComposerToggle::selectedChanged, this, [this] {
        animate(m_selectionAnimation, m_selection, isSelected() ? 1.0 : 0.0, selectionDurationMs(),
                m_accessibility.reduceMotion() ? PressAnimation::reducedMotionCurve()
                                               : PressAnimation::springCurve());
    });
    connect(this, &QAbstractButton::pressed, this, [this] {
        animate(m_pressAnimation, m_press, 1.0, pressDurationMs(),
                m_accessibility.reduceMotion() ? PressAnimation::reducedMotionCurve()
                                               : pressSpring());
    });
    // Qt also emits released() when the pointer is dragged off the held button, so the press is
    // undone then too, without a click.
    connect(this, &QAbstractButton::released, this, [this] {
        animate(m_pressAnimation, m_press, 0.0, pressDurationMs(),
                m_accessibility.reduceMotion() ? PressAnimation::reducedMotionCurve()
                                               : pressSpring());
    });
    // Only repaints: duration and curve are chosen when an animation starts, so one already
    // running keeps its own.
    connect(&m_accessibility, &AccessibilitySettings::changed, this, qOverload<>(&QWidget::update));
    connect(&Theme::shared(), &Theme::changed, this, qOverload<>(&QWidget::update));
}

int ComputerAssistantButton::pressDurationMs() const
{
    return m_accessibility.reduceMotion() ? 80 : 264;
}

int ComputerAssistantButton::selectionDurationMs() const
{
    return m_accessibility.reduceMotion() ? 120 : 330;
}

// Callers pass the value now on screen as `from`, so a change halfway through turns back from
// there without a jump.
void ComputerAssistantButton::animate(QVariantAnimation *animation, double from, double to,
                                      int durationMs, const QEasingCurve &curve)
{
    // Stopped before the visibility test as well, so that no later tick overwrites the end value
    // set directly below.
    animation->stop();
    if (!isVisible()) {
        // Nothing to watch: take the end at once.
        if (animation == m_selectionAnimation)
            m_selection = to;
        else
            m_press = to;
        update();
        emit appearanceChanged();
        return;
    }
    animation->setStartValue(from);
    animation->setEndValue(to);
    animation->setDuration(durationMs);
    animation->setEasingCurve(curve);
    animation->start();
}

void ComputerAssistantButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Dimmed while disabled, like the row's other controls; the state still shows.
    if (!isEnabled())
        painter.setOpacity(0.45);
    const QRectF circle = QRectF(rect());
    const double scale = currentScale();
    // Moving the centre to the origin and back makes the scaling act about the centre; without it
    // the button would shift towards its top left corner.
    painter.translate(circle.center());
    painter.scale(scale, scale);
    painter.translate(-circle.center());

    const ThemeColors &colors = Theme::shared().colors();
    const QColor accent = Theme::shared().accent();
    const QColor offFill
            = glass::fill(glass::Material::thin, colors, m_accessibility.reduceTransparency());
    QPainterPath shape;
    shape.addEllipse(circle.adjusted(0.5, 0.5, -0.5, -0.5));
    painter.fillPath(shape, mix(offFill, accent, m_selection));
    // The ring fades as the accent comes in: 0.45 of the separator's alpha when off, 0.225
    // halfway, nothing when on. The test also keeps a value above 1 from making the alpha
    // negative.
    if (m_selection < 1) {
        QColor ring = colors.separator;
        ring.setAlphaF(float(ring.alphaF() * 0.45 * (1 - m_selection)));
        painter.setPen(QPen(ring, 0.75));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(circle.adjusted(0.5, 0.5, -0.5, -0.5));
    }

    const QColor foreground = mix(colors.secondaryLabel, Qt::white, m_selection);
    const qreal ratio = devicePixelRatioF();
    constexpr int mouse = 16;
    constexpr int badge = 8;
    // In the 32 px button the centre is 16, so the mouse starts at (8, 8); the badge then starts
    // at (21, 3) and ends at (29, 11), inside the circle's bounding square.
    const QPointF mouseCorner(circle.center().x() - mouse / 2.0, circle.center().y() - mouse / 2.0);
    painter.drawPixmap(
            mouseCorner,
            SymbolIcons::pixmap(QStringLiteral("computermouse.fill"), mouse, foreground, ratio));
    // The badge sits over the mouse's top trailing corner: 5 right, 5 up.
    painter.drawPixmap(QPointF(mouseCorner.x() + mouse - badge + 5, mouseCorner.y() - 5),
                       SymbolIcons::pixmap(QStringLiteral("sparkles"), badge, foreground, ratio));

    // A mouse click gives the button focus too, but the ring shows only once the keyboard has
    // moved the focus in this window.
    if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
        QColor focus = accent;
        focus.setAlphaF(0.6f);
        painter.setPen(QPen(focus, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(circle.adjusted(1, 1, -1, -1));
    }
}

} // namespace nimbra
