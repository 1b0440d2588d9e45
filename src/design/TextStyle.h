#pragma once

#include <QFont>

#include <functional>
#include <optional>

class QWidget;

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

// No style renders smaller than this many pixels: below it dense CJK characters blur.
inline constexpr qreal minimumPixelSize = 11;

// The application font at the style's size, but never under minimumPixelSize. Without a weight
// the style's own (bold for headline, normal otherwise). The application font carries the
// desktop's font size (DesktopSettingsPortal).
QFont font(TextStyle style, std::optional<QFont::Weight> weight = std::nullopt);
QFont font(TextStyle style, const QFont &base, std::optional<QFont::Weight> weight = std::nullopt);

// A fixed-pitch font at the style's size (callout unless said otherwise), for code and codes to
// copy by hand. Asked for by name (DejaVu Sans Mono, which the install brings, then other
// monospace families Debian ships) rather than through the system's monospace alias, which may
// resolve to a font that is not fixed-pitch; the font is checked to be fixed-pitch before it is
// used.
QFont monospaced(TextStyle style = TextStyle::callout);

// Sets the widget's font and sets it again whenever the application font (the desktop's font
// size) changes, so the widget keeps its style's size without being rebuilt. A later call replaces
// the earlier one; a font set by other means is replaced at the next change.
void follow(QWidget *widget, TextStyle style, std::optional<QFont::Weight> weight = std::nullopt);
void follow(QWidget *widget, std::function<QFont()> font);

// Whether follow() keeps the widget's font.
bool follows(const QWidget *widget);

} // namespace textStyle
} // namespace nimbra
