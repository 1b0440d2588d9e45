#pragma once

#include <QFont>

#include <optional>

namespace nimbra {

// The product's text styles. Sizes are relative to the application font, which stands for the
// body style (13 points in the original's scale): largeTitle 26, title 22, title2 17, title3 15,
// headline 13 bold, body 13, callout 12, subheadline 11, footnote / caption / caption2 10.
enum class TextStyle {
    largeTitle,
    title,
    title2,
    title3,
    headline,
    body,
    callout,
    subheadline,
    footnote,
    caption,
    caption2
};

namespace textStyle {

// The size of a style for a given body size, in points.
qreal pointSize(TextStyle style, qreal bodyPointSize);

// The application font at the style's size. Without a weight the style's own (bold for
// headline, normal otherwise).
QFont font(TextStyle style, std::optional<QFont::Weight> weight = std::nullopt);
QFont font(TextStyle style, const QFont &base, std::optional<QFont::Weight> weight = std::nullopt);

// The system's fixed-pitch font at the style's size (callout unless said otherwise).
QFont monospaced(TextStyle style = TextStyle::callout);

} // namespace textStyle
} // namespace nimbra
