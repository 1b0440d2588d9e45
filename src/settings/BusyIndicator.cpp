/*
 * Draws a turning ring of spokes: a timer advances a step counter and asks for a repaint, and
 * painting derives each spoke's fade from that counter. Show and hide events start and stop the
 * timer, so a hidden ring causes no repaints.
 */
#include "settings/BusyIndicator.h"

#include "app/design/Theme.h"

#include <QPainter>
#include <QTimer>

namespace nimbra {

namespace {
constexpr int steps = 12;
} // namespace

BusyIndicator::BusyIndicator(QWidget *parent) : QWidget(parent), m_timer(new QTimer(this))
{
    setFixedSize(sizeHint());
    // Integer division gives 83 ms, so a full turn takes 12 x 83 = 996 ms.
    m_timer->setInterval(1000 / steps);
    connect(m_timer, &QTimer::timeout, this, [this] {
        m_step = (m_step + 1) % steps;
        update();
    });
}

void BusyIndicator::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_timer->start();
}

void BusyIndicator::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_timer->stop();
}

void BusyIndicator::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor base = Theme::shared().colors().secondaryLabel;
    const QPointF centre = QRectF(rect()).center();
    // At 16 px this is 7; the round cap adds half the pen width, 0.8, so a spoke ends at 7.8,
    // inside the 8 px half-width.
    const qreal outer = qMin(width(), height()) / 2.0 - 1;
    // Twelve spokes, the leading one darkest, fading behind it.
    for (int i = 0; i < steps; ++i) {
        QColor color = base;
        // Adding steps keeps the remainder from going negative: at m_step 0, spoke 1 gets (0 - 1 +
        // 12) % 12 = 11, the oldest, drawn at 0.25 of the base alpha.
        const int age = (m_step - i + steps) % steps;
        color.setAlphaF(float(base.alphaF() * (1.0 - 0.75 * age / double(steps - 1))));
        painter.save();
        painter.translate(centre);
        painter.rotate(360.0 * i / steps);
        painter.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(0, -outer * 0.45), QPointF(0, -outer));
        painter.restore();
    }
}

} // namespace nimbra
