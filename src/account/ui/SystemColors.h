#pragma once

#include <QColor>

// The desktop's named colours the account screens use beside the accent, for the scheme in force
// (Theme::shared()): light and dark values as the product was drawn with them.
namespace nimbra::systemColors {

QColor orange(); // error lines
QColor cyan(); // the sign-in gate's symbol and gradient
QColor blue(); // the sign-in gate's gradient

} // namespace nimbra::systemColors
