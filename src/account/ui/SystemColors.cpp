/*
 * Each call picks the light or dark value for the theme's current scheme, so a caller that keeps a
 * colour must ask again when the scheme changes.
 */
#include "account/ui/SystemColors.h"

#include "app/design/Theme.h"

namespace nimbra::systemColors {

namespace {

QColor pick(QColor light, QColor dark)
{
    return Theme::shared().colorScheme() == ColorScheme::dark ? dark : light;
}

} // namespace

QColor orange()
{
    return pick(QColor(255, 149, 0), QColor(255, 159, 10));
}

QColor cyan()
{
    return pick(QColor(50, 173, 230), QColor(100, 210, 255));
}

QColor blue()
{
    return pick(QColor(0, 122, 255), QColor(10, 132, 255));
}

} // namespace nimbra::systemColors
