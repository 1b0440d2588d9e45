/*
 * Resolves a colour role to a concrete colour for the current theme and writes it into a widget's
 * palette. The palette keeps the resolved colour, not the role, so after a theme change
 * applyColorRole has to be called again.
 */
#include "settings/ColorRole.h"

#include "app/design/Theme.h"

#include <QWidget>

namespace nimbra {

QColor colorForRole(ColorRole role)
{
    const Theme &theme = Theme::shared();
    const bool dark = theme.colorScheme() == ColorScheme::dark;
    switch (role) {
    case ColorRole::primary: return theme.colors().primaryLabel;
    case ColorRole::secondary: return theme.colors().secondaryLabel;
    // The system colours the product was drawn with, in their light and dark variants.
    case ColorRole::green: return dark ? QColor(50, 215, 75) : QColor(40, 205, 65);
    case ColorRole::orange: return dark ? QColor(255, 159, 10) : QColor(255, 149, 0);
    case ColorRole::red: return dark ? QColor(255, 69, 58) : QColor(255, 59, 48);
    }
    // Reached only by a value that has no case above.
    return theme.colors().primaryLabel;
}

void applyColorRole(QWidget *widget, ColorRole role)
{
    const QColor color = colorForRole(role);
    QPalette palette = widget->palette();
    for (QPalette::ColorRole textRole :
         {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        // The Disabled group is left alone, so a disabled widget keeps its own text colour.
        palette.setColor(QPalette::Active, textRole, color);
        palette.setColor(QPalette::Inactive, textRole, color);
    }
    widget->setPalette(palette);
}

} // namespace nimbra
