/*
 * Paints check box and radio indicators itself and leaves the rest of the look to Fusion, apart
 * from the text colour of some push buttons. drawPrimitive() hands indicators to paintIndicator(),
 * and pixelMetric() enlarges them with the text beside them. drawControl() works out the plate
 * Fusion paints under a coloured label, then has legibleOn() shift the colour until it contrasts
 * enough. The helpers keep no state; indicator and plate colours come from the option's palette at
 * each call.
 */
#include "design/DesignStyle.h"

#include "design/Theme.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QStyleFactory>
#include <QStyleOption>

#include <algorithm>
#include <cmath>

namespace nimbra {

namespace {

constexpr qreal outlineOpacity = 0.45;
constexpr qreal disabledOpacity = 0.45;

void paintIndicator(const QStyleOption *option, QPainter *painter, bool round)
{
    const QPalette &palette = option->palette;
    const bool on = option->state & (QStyle::State_On | QStyle::State_NoChange);
    const bool enabled = option->state & QStyle::State_Enabled;
    // Half a pixel in, so the 1 px outline fills whole pixels and stays inside the rect.
    const QRectF box = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    if (round)
        shape.addEllipse(box);
    else
        shape.addRoundedRect(box, box.width() / 4, box.width() / 4);

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (!enabled)
        painter->setOpacity(disabledOpacity);
    // Taken from the Active group, so the accent holds when the window is inactive or the control
    // disabled.
    const QColor accent = palette.color(QPalette::Active, QPalette::Highlight);
    if (on) {
        painter->fillPath(shape,
                          option->state & QStyle::State_Sunken ? accent.darker(115) : accent);
    } else {
        QColor fill = palette.color(QPalette::Base);
        // Pressing must show in either scheme: a dark fill gets lighter, a light one darker.
        if (option->state & QStyle::State_Sunken)
            fill = fill.lightnessF() < 0.5 ? fill.lighter(140) : fill.darker(110);
        painter->fillPath(shape, fill);
        painter->setPen(QPen(withAlpha(palette.color(QPalette::Text), outlineOpacity), 1));
        painter->drawPath(shape);
    }

    const QColor mark = palette.color(QPalette::HighlightedText);
    const qreal stroke = std::max(1.8, box.width() * 0.13); // 1.8 at the usual 14 px
    if (round && (option->state & QStyle::State_On)) {
        const qreal dot = box.width() * 0.36;
        painter->setPen(Qt::NoPen);
        painter->setBrush(mark);
        painter->drawEllipse(box.center(), dot / 2, dot / 2);
    } else if (!round && (option->state & QStyle::State_NoChange)) {
        // Tested before State_On, so a box carrying both states gets the dash, not the tick.
        painter->setPen(QPen(mark, stroke, Qt::SolidLine, Qt::RoundCap));
        painter->drawLine(QPointF(box.left() + box.width() * 0.28, box.center().y()),
                          QPointF(box.right() - box.width() * 0.28, box.center().y()));
    } else if (!round && (option->state & QStyle::State_On)) {
        QPainterPath check;
        check.moveTo(box.left() + box.width() * 0.25, box.top() + box.height() * 0.52);
        check.lineTo(box.left() + box.width() * 0.43, box.top() + box.height() * 0.70);
        check.lineTo(box.left() + box.width() * 0.76, box.top() + box.height() * 0.32);
        painter->setPen(QPen(mark, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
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
            painter->drawRoundedRect(ring, box.width() / 4 + 1, box.width() / 4 + 1);
    }
    painter->restore();
}

// Relative luminance as WCAG defines it, from 0 for black to 1 for white: each channel is made
// linear before the weighting. Alpha is ignored.
qreal luminance(const QColor &color)
{
    const auto channel
            = [](qreal c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF())
            + 0.0722 * channel(color.blueF());
}

QColor mixed(const QColor &from, const QColor &to, qreal amount)
{
    return QColor::fromRgbF(float(from.redF() + (to.redF() - from.redF()) * amount),
                            float(from.greenF() + (to.greenF() - from.greenF()) * amount),
                            float(from.blueF() + (to.blueF() - from.blueF()) * amount),
                            from.alphaF());
}

// The size of the text an indicator stands beside, against the body size the design is drawn
// at: 1 up to 13 points, more above.
qreal textScale(const QWidget *widget)
{
    const QFont font = widget ? widget->font() : QApplication::font();
    // A font sized in pixels reports -1 points; its pixels convert as at 96 dpi, so 20 px counts
    // as 15 points and scales by about 1.15.
    const qreal points = font.pointSizeF() > 0 ? font.pointSizeF() : font.pixelSize() * 0.75;
    return std::max(1.0, points / 13.0);
}

// The contrast a button's text keeps on its plate: 3:1, that of large text and of controls, with
// a little to spare for the plate's gradient.
constexpr qreal buttonTextContrast = 3.2;

} // namespace

// The order of the colours does not matter: the lighter one is divided by the darker, so the
// result runs from 1 for equal luminance to 1.05 / 0.05 = 21 for black and white.
qreal DesignStyle::contrast(const QColor &a, const QColor &b)
{
    const qreal x = luminance(a) + 0.05;
    const qreal y = luminance(b) + 0.05;
    return std::max(x, y) / std::min(x, y);
}

// Returns the text colour unchanged if there are no plates or it already reaches the ratio on
// every one; otherwise moves it towards white or black and stops at the first step that does. The
// plates' mean luminance picks the direction. If no step is enough, the result is plain white or
// black, which may still fall short of the ratio.
QColor DesignStyle::legibleOn(QColor text, const QList<QColor> &plates, qreal ratio)
{
    if (plates.isEmpty())
        return text;
    qreal plateLuminance = 0;
    for (const QColor &plate : plates)
        plateLuminance += luminance(plate) / qreal(plates.size());
    // Away from the plate: lighter on a plate darker than the text, darker otherwise.
    const QColor away = luminance(text) >= plateLuminance ? QColor(Qt::white) : QColor(Qt::black);
    const auto enough = [&](const QColor &color) {
        return std::all_of(plates.cbegin(), plates.cend(),
                           [&](const QColor &plate) { return contrast(color, plate) >= ratio; });
    };
    const QColor start = text;
    // Each mix starts from the original colour, so step 5 is a quarter of the way and step 20 is
    // the far end itself.
    for (int step = 1; step <= 20 && !enough(text); ++step)
        text = mixed(start, away, step / 20.0);
    return text;
}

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

int DesignStyle::pixelMetric(PixelMetric metric, const QStyleOption *option,
                             const QWidget *widget) const
{
    const int base = QProxyStyle::pixelMetric(metric, option, widget);
    switch (metric) {
    case PM_IndicatorWidth:
    case PM_IndicatorHeight:
    case PM_ExclusiveIndicatorWidth:
    // A base of 14 beside 26 point text becomes 28; up to 13 points it stays 14.
    case PM_ExclusiveIndicatorHeight: return qRound(base * textScale(widget));
    default: return base;
    }
}

void DesignStyle::drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                              const QWidget *widget) const
{
    const auto *button = qstyleoption_cast<const QStyleOptionButton *>(option);
    // Coloured text only (the destructive red, a warning's orange): grey and white text keep the
    // shade they were given.
    const QColor given = button ? button->palette.color(QPalette::ButtonText) : QColor();
    // These go to Fusion as they are. The cast gives null for an option of another kind, which the
    // order of the tests catches before button is used.
    if (element != CE_PushButtonLabel || !button || !(button->state & State_Enabled)
        || (button->features & QStyleOptionButton::Flat) || given.hslSaturationF() < 0.3) {
        QProxyStyle::drawControl(element, option, painter, widget);
        return;
    }
    // Fusion's plate: the button colour a little lighter, its gradient lighter still at the top,
    // tinted with the highlight on the default button and darker while pressed.
    const QPalette &palette = button->palette;
    QColor plate = palette.color(QPalette::Button);
    // The darker the button, the stronger the lift: grey 60 gives (180 - 60) / 6 = 20, so
    // lighter(120), while grey 240 falls below zero and is held at lighter(101).
    plate = plate.lighter(100 + std::max(1, (180 - qGray(plate.rgb())) / 6));
    if (button->features & QStyleOptionButton::DefaultButton)
        plate = mixed(plate, palette.color(QPalette::Highlight).lighter(130), 0.1);
    if (button->state & (State_Sunken | State_On))
        plate = plate.darker(110);
    QStyleOptionButton copy(*button);
    // The label spans the gradient, so its colour is tested against the plate and against its
    // lighter top.
    copy.palette.setColor(QPalette::ButtonText,
                          legibleOn(given, {plate, plate.lighter(124)}, buttonTextContrast));
    QProxyStyle::drawControl(element, &copy, painter, widget);
}

} // namespace nimbra
