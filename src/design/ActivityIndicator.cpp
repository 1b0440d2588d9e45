/*
 * Paints a ring with an arc whose angle a timer advances; showing the widget starts the timer,
 * hiding it stops it, and each tick only moves the angle and requests a repaint.
 */
#include "design/ActivityIndicator.h"

#include "design/Theme.h"

#include <QPainter>

namespace nimbra {

ActivityIndicator::ActivityIndicator(Size size, QWidget *parent) : QWidget(parent), m_size(size)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_timer.setInterval(40);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // 12 degrees every 40 ms makes a full turn in 30 ticks, about 1.2 seconds.
        m_angle = (m_angle + 12) % 360;
        update();
    });
}

QSize ActivityIndicator::sizeHint() const
{
    const int side = m_size == Size::small ? 16 : 18;
    return {side, side};
}

void ActivityIndicator::showEvent(QShowEvent *event)
{
    m_timer.start();
    QWidget::showEvent(event);
}

void ActivityIndicator::hideEvent(QHideEvent *event)
{
    m_timer.stop();
    QWidget::hideEvent(event);
}

void ActivityIndicator::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal side = qMin(width(), height());
    const qreal pen = m_size == Size::small ? 1.75 : 2.25;
    // A stroke straddles its outline, so the ring is inset by half the pen: 16 px with a 1.75 px
    // pen gives a 14.25 px ring starting at 0.875.
    const QRectF ring(QPointF((width() - side) / 2 + pen / 2, (height() - side) / 2 + pen / 2),
                      QSizeF(side - pen, side - pen));
    QColor track = Theme::shared().colors().secondaryLabel;
    track.setAlphaF(track.alphaF() * 0.3f);
    painter.setPen(QPen(track, pen));
    painter.drawEllipse(ring);
    QPen arc(Theme::shared().colors().secondaryLabel, pen);
    arc.setCapStyle(Qt::RoundCap);
    painter.setPen(arc);
    // Angles are in sixteenths of a degree and grow counter-clockwise, so the negated start turns
    // the 100 degree arc clockwise.
    painter.drawArc(ring, -m_angle * 16, 100 * 16);
}

} // namespace nimbra
