/*
 * Paints a checkable button as a capsule with a round knob, using the checked, pressed and enabled
 * states that QAbstractButton keeps. The constants below fix the track's size whatever the
 * widget's size; sizeHint() adds room for the focus ring, and paintEvent() centres the track.
 */
#include "design/SwitchToggle.h"

#include "design/GlassSurface.h"
#include "design/Theme.h"

#include <QPainter>

namespace nimbra {

namespace {

constexpr int trackWidth = 30;
constexpr int trackHeight = 17;
constexpr int focusRoom = 3; // around the track, for the focus ring
constexpr qreal knobInset = 1.5;

} // namespace

SwitchToggle::SwitchToggle(QWidget *parent) : QAbstractButton(parent)
{
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(&Theme::shared(), &Theme::changed, this, qOverload<>(&QWidget::update));
}

QSize SwitchToggle::sizeHint() const
{
    // 30 + 6 by 17 + 6, so 36 by 23.
    return {trackWidth + 2 * focusRoom, trackHeight + 2 * focusRoom};
}

void SwitchToggle::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ThemeColors &colors = Theme::shared().colors();
    const QRectF track(QPointF((width() - trackWidth) / 2.0, (height() - trackHeight) / 2.0),
                       QSizeF(trackWidth, trackHeight));
    const QPainterPath capsule = glass::roundedRect(track, trackHeight / 2.0);
    if (!isEnabled())
        painter.setOpacity(0.45);
    // Off: a grey that shows on light and dark alike; on: the accent.
    const QColor off = withAlpha(colors.secondaryLabel, colors.secondaryLabel.alphaF() * 0.55);
    painter.fillPath(capsule, isChecked() ? Theme::shared().accent() : off);
    if (isDown()) {
        // Laid over the track before the knob is drawn, so that only the track darkens.
        painter.fillPath(capsule, withAlpha(Qt::black, 0.08));
    }
    const qreal knob = trackHeight - 2 * knobInset;
    // At the hinted size the track spans x = 3 to 33 and the knob is 14 wide: its left edge is at
    // 4.5 when off and 33 - 1.5 - 14 = 17.5 when on.
    const qreal left = isChecked() ? track.right() - knobInset - knob : track.left() + knobInset;
    const QRectF knobRect(left, track.top() + knobInset, knob, knob);
    painter.setPen(QPen(withAlpha(Qt::black, 0.12), 0.5));
    painter.setBrush(Qt::white);
    painter.drawEllipse(knobRect);
    // The disabled dimming must not carry over to the ring, which runs 2 pixels outside the track,
    // within focusRoom.
    painter.setOpacity(1);
    glass::paintFocusRing(painter, *this,
                          glass::roundedRect(track.adjusted(-2, -2, 2, 2), trackHeight / 2.0 + 2));
}

} // namespace nimbra
