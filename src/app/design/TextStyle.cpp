/*
 * Scales a fixed table of reference sizes by the ratio of the base font's size to the 13-point
 * body. The font builders first bring the base font to points, then apply the style's size.
 */
#include "app/design/TextStyle.h"

#include <QFontDatabase>
#include <QGuiApplication>

namespace nimbra::textStyle {

namespace {

constexpr qreal bodyReference = 13.0;

qreal referenceSize(TextStyle style)
{
    switch (style) {
    case TextStyle::largeTitle: return 26;
    case TextStyle::title: return 22;
    case TextStyle::title2: return 17;
    case TextStyle::title3: return 15;
    case TextStyle::headline: return 13;
    case TextStyle::body: return 13;
    case TextStyle::callout: return 12;
    case TextStyle::subheadline: return 11;
    case TextStyle::footnote: return 10;
    case TextStyle::caption: return 10;
    case TextStyle::caption2: return 10;
    }
    return bodyReference;
}

qreal basePointSize(const QFont &base)
{
    // pointSizeF() is -1 for a font set in pixels; 16 pixels then count as 16 * 72 / 96 = 12
    // points.
    if (base.pointSizeF() > 0)
        return base.pointSizeF();
    // A pixel-sized font: 96 dpi is what Qt assumes for points on Linux.
    return base.pixelSize() > 0 ? base.pixelSize() * 72.0 / 96.0 : bodyReference;
}

} // namespace

qreal pointSize(TextStyle style, qreal bodyPointSize)
{
    // With a 10-point body, largeTitle gives 26 * 10 / 13 = 20 points.
    return referenceSize(style) * bodyPointSize / bodyReference;
}

QFont font(TextStyle style, std::optional<QFont::Weight> weight)
{
    return font(style, QGuiApplication::font(), weight);
}

QFont font(TextStyle style, const QFont &base, std::optional<QFont::Weight> weight)
{
    QFont result = base;
    result.setPointSizeF(pointSize(style, basePointSize(base)));
    // A given weight wins even for headline.
    result.setWeight(weight.value_or(style == TextStyle::headline ? QFont::Bold : QFont::Normal));
    return result;
}

QFont monospaced(TextStyle style)
{
    QFont result = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Scaled from the application font, not the fixed font's own size, so both kinds of text
    // match.
    result.setPointSizeF(pointSize(style, basePointSize(QGuiApplication::font())));
    return result;
}

} // namespace nimbra::textStyle
