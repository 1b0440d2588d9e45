#include "design/DesignStyle.h"

#include "design/Theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyleFactory>
#include <QStyleOption>

namespace nimbra {

namespace {

constexpr qreal outlineOpacity = 0.45;
constexpr qreal disabledOpacity = 0.45;

void paintIndicator(const QStyleOption *option, QPainter *painter, bool round)
{
    const QPalette &palette = option->palette;
    const bool on = option->state & (QStyle::State_On | QStyle::State_NoChange);
    const bool enabled = option->state & QStyle::State_Enabled;
    const QRectF box = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    if (round)
        shape.addEllipse(box);
    else
        shape.addRoundedRect(box, 3.5, 3.5);

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (!enabled)
        painter->setOpacity(disabledOpacity);
    const QColor accent = palette.color(QPalette::Active, QPalette::Highlight);
    if (on) {
        painter->fillPath(shape,
                          option->state & QStyle::State_Sunken ? accent.darker(115) : accent);
    } else {
        QColor fill = palette.color(QPalette::Base);
        if (option->state & QStyle::State_Sunken)
            fill = fill.lightnessF() < 0.5 ? fill.lighter(140) : fill.darker(110);
        painter->fillPath(shape, fill);
        painter->setPen(QPen(withAlpha(palette.color(QPalette::Text), outlineOpacity), 1));
        painter->drawPath(shape);
    }

    const QColor mark = palette.color(QPalette::HighlightedText);
    if (round && (option->state & QStyle::State_On)) {
        const qreal dot = box.width() * 0.36;
        painter->setPen(Qt::NoPen);
        painter->setBrush(mark);
        painter->drawEllipse(box.center(), dot / 2, dot / 2);
    } else if (!round && (option->state & QStyle::State_NoChange)) {
        painter->setPen(QPen(mark, 1.8, Qt::SolidLine, Qt::RoundCap));
        painter->drawLine(QPointF(box.left() + box.width() * 0.28, box.center().y()),
                          QPointF(box.right() - box.width() * 0.28, box.center().y()));
    } else if (!round && (option->state & QStyle::State_On)) {
        QPainterPath check;
        check.moveTo(box.left() + box.width() * 0.25, box.top() + box.height() * 0.52);
        check.lineTo(box.left() + box.width() * 0.43, box.top() + box.height() * 0.70);
        check.lineTo(box.left() + box.width() * 0.76, box.top() + box.height() * 0.32);
        painter->setPen(QPen(mark, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter->setBrush(Qt::NoBrush);
        painter->drawPath(check);
    }

    // The keyboard's focus, as on the design's buttons.
    if ((option->state & QStyle::State_HasFocus)
        && (option->state & QStyle::State_KeyboardFocusChange)) {
        painter->setOpacity(1);
        painter->setPen(QPen(withAlpha(accent, 0.6), 1.5));
        painter->setBrush(Qt::NoBrush);
        const QRectF ring = box.adjusted(-1.5, -1.5, 1.5, 1.5);
        if (round)
            painter->drawEllipse(ring);
        else
            painter->drawRoundedRect(ring, 4.5, 4.5);
    }
    painter->restore();
}

} // namespace

DesignStyle::DesignStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion")))
{ }

void DesignStyle::drawPrimitive(PrimitiveElement element, const QStyleOption *option,
                                QPainter *painter, const QWidget *widget) const
{
    switch (element) {
    case PE_IndicatorCheckBox:
    case PE_IndicatorItemViewItemCheck: paintIndicator(option, painter, false); return;
    case PE_IndicatorRadioButton: paintIndicator(option, painter, true); return;
    default: QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
}

} // namespace nimbra
