/*
 * Animates the room a content widget takes as it is shown or hidden. The content's own show and
 * hide events reach eventFilter(), which starts a transition; the animation then moves m_presence
 * between 0 and 1. sizeHint() turns that into the slot's height, while paintEvent() draws a
 * picture of the content in its stead. finish() puts the real widget back in place, or hides the
 * slot.
 */
#include "sidebar/ui/TransitionSlot.h"

#include "design/AccessibilitySettings.h"
#include "design/Theme.h"

#include <QEasingCurve>
#include <QEvent>
#include <QLayout>
#include <QPainter>

#include <cmath>

namespace nimbra {

namespace {

constexpr qreal response = 0.28; // seconds
constexpr qreal dampingFraction = 0.85;
constexpr qreal smallestScale = 0.92;

} // namespace

// Starts at 0 and, being underdamped, can pass 1 by under one percent before settling, hence the
// clamps on m_presence elsewhere. The early return makes the end exactly 1, which the decaying
// term only approaches.
qreal TransitionSlot::spring(qreal progress)
{
    if (progress >= 1)
        return 1;
    // A damped spring released from rest, over the slot's duration.
    const qreal t = progress * durationMs / 1000.0;
    const qreal omega = 2 * M_PI / response;
    const qreal decay = dampingFraction * omega;
    // Needs a damping fraction below 1: at 1 this would be 0 and the division by it below would
    // fail.
    const qreal damped = omega * std::sqrt(1 - dampingFraction * dampingFraction);
    return 1
            - std::exp(-decay * t) * (std::cos(damped * t) + decay / damped * std::sin(damped * t));
}

TransitionSlot::TransitionSlot(Kind kind, QMargins margins, QWidget *parent)
    : QWidget(parent), m_kind(kind), m_margins(margins)
{
    // The fixed vertical policy makes a layout follow sizeHint(), so the neighbours move as the
    // height changes.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_animation.setDuration(durationMs);
    QEasingCurve curve;
    curve.setCustomType(&TransitionSlot::spring);
    m_animation.setEasingCurve(curve);
    connect(&m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        if (!isTransitioning())
            return;
        m_presence = value.toReal();
        updateGeometry();
        update();
    });
    connect(&m_animation, &QAbstractAnimation::finished, this, &TransitionSlot::finish);
    // A picture taken before the appearance changed is taken again.
    connect(&Theme::shared(), &Theme::changed, this, [this] {
        if (!isTransitioning() || !m_content)
            return;
        m_picture = m_entering ? QPixmap() : m_content->grab();
        update();
    });
    hide();
}

void TransitionSlot::setContent(QWidget *content)
{
    if (m_content == content)
        return;
    if (m_content)
        m_content->removeEventFilter(this);
    m_animation.stop();
    m_picture = {};
    m_content = content;
    if (content) {
        // setParent() hides a widget, so its state is read before and restored after. The filter
        // goes on last, so that this does not start a transition.
        const bool shown = !content->isHidden();
        content->setParent(this);
        content->setVisible(shown);
        content->installEventFilter(this);
    }
    // What the slot is given is in place at once; only later comings and goings are animated.
    m_presence = content && !content->isHidden() ? 1 : 0;
    finish();
}

bool TransitionSlot::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_content) {
        // The ToParent events arrive even while the slot itself is hidden, when a plain Show event
        // would not.
        if (event->type() == QEvent::ShowToParent)
            transition(true);
        else if (event->type() == QEvent::HideToParent)
            transition(false);
    }
    return QWidget::eventFilter(watched, event);
}

// Asks the parent's visibility, not the slot's own: the slot is hidden before an entrance.
bool TransitionSlot::animates() const
{
    return !AccessibilitySettings::shared().reduceMotion() && parentWidget()
            && parentWidget()->isVisible();
}

void TransitionSlot::transition(bool entering)
{
    m_entering = entering;
    if (!animates()) {
        m_animation.stop();
        m_picture = {};
        m_presence = entering ? 1 : 0;
        finish();
        return;
    }
    // Has to be asked before stop() below. A widget hidden halfway through its entrance keeps the
    // picture already in use.
    if (!entering && !isTransitioning()) {
        // The widget as it was, drawn while it leaves.
        m_picture = m_content ? m_content->grab() : QPixmap();
    } else if (entering) {
        m_picture = {}; // taken once the slot has its width
    }
    show();
    m_animation.stop();
    // Starts from the present value, so a reversal at 0.6 runs from 0.6 without a jump.
    m_animation.setStartValue(m_presence);
    m_animation.setEndValue(entering ? 1.0 : 0.0);
    m_animation.start();
    // Comes after start(), because place() depends on whether a transition is running.
    place();
    updateGeometry();
    update();
}

void TransitionSlot::finish()
{
    m_picture = {};
    // isHidden() is the content's own flag; isVisible() would be false whenever the slot is
    // hidden.
    const bool present = m_content && !m_content->isHidden();
    m_presence = present ? 1 : 0;
    setVisible(present);
    place();
    updateGeometry();
    update();
}

int TransitionSlot::contentHeight() const
{
    if (!m_content)
        return 0;
    const int width = std::max(0, this->width() - m_margins.left() - m_margins.right());
    const int height = m_content->hasHeightForWidth() ? m_content->heightForWidth(width)
                                                      : m_content->sizeHint().height();
    return std::max(height, m_content->minimumSizeHint().height());
}

void TransitionSlot::place()
{
    if (!m_content)
        return;
    // Even out of sight the widget gets its final size, so the picture taken of it is right.
    QRect inPlace(m_margins.left(), m_margins.top(),
                  std::max(0, width() - m_margins.left() - m_margins.right()), contentHeight());
    // While the picture stands in for it, the widget waits below the slot's edge, out of sight.
    if (isTransitioning() && m_entering)
        inPlace.moveTop(height() + inPlace.height() + 100);
    m_content->setGeometry(inPlace);
}

// A content height of 50 with margins of 5 above and below gives 60, so 30 at a presence of 0.5.
// The width is not scaled.
QSize TransitionSlot::sizeHint() const
{
    const int width = m_content ? m_content->sizeHint().width() : 0;
    const qreal full = m_content ? contentHeight() + m_margins.top() + m_margins.bottom() : 0;
    return {width + m_margins.left() + m_margins.right(),
            int(std::lround(full * std::clamp(m_presence, 0.0, 1.0)))};
}

// The width may shrink to nothing, but the height may not be squeezed below the animated one.
QSize TransitionSlot::minimumSizeHint() const
{
    return {0, sizeHint().height()};
}

void TransitionSlot::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
    // The height of a wrapping widget follows the width it is given.
    updateGeometry();
}

void TransitionSlot::paintEvent(QPaintEvent *)
{
    if (!isTransitioning() || !m_content)
        return;
    // Pending layout changes are applied first, or the picture could show old positions.
    if (m_picture.isNull() && m_entering) {
        // The widget at its place's size, drawn while it enters.
        if (QLayout *layout = m_content->layout())
            layout->activate();
        m_picture = m_content->grab();
    }
    if (m_picture.isNull())
        return;
    const QSizeF size = m_picture.deviceIndependentSize();
    const qreal presence = std::clamp(m_presence, 0.0, 1.0);
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setOpacity(presence);
    QRectF at(QPointF(m_margins.left(), m_margins.top()), size);
    // With a height of 40, a top margin of 5 and a presence of 0.25, the picture is raised by 0.75
    // * 45, or 33.75.
    if (m_kind == Kind::moveFromTop) {
        // Its bottom edge comes down with the slot's.
        at.translate(0, -(1 - m_presence) * (size.height() + m_margins.top()));
        painter.drawPixmap(at, m_picture, m_picture.rect());
        return;
    }
    // At a presence of 0.5 the scale is 0.96, taken about the middle of the slot's current height.
    const qreal scale = smallestScale + (1 - smallestScale) * m_presence;
    const QPointF centre(at.center().x(), height() / 2.0);
    painter.translate(centre);
    painter.scale(scale, scale);
    painter.translate(-centre);
    at.moveCenter(centre);
    painter.drawPixmap(at, m_picture, m_picture.rect());
}

} // namespace nimbra
