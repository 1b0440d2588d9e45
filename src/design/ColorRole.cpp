#include "design/ColorRole.h"

#include "design/Theme.h"

#include <QWidget>

namespace nimbra {

QColor colorForRole(ColorRole role)
{
    const ThemeColors &colors = Theme::shared().colors();
    switch (role) {
    case ColorRole::primary: return colors.primaryLabel;
    case ColorRole::secondary: return colors.secondaryLabel;
    case ColorRole::green: return colors.green;
    case ColorRole::orange: return colors.orange;
    case ColorRole::red: return colors.red;
    }
    return colors.primaryLabel;
}

void applyColorRole(QWidget *widget, ColorRole role)
{
    const QColor color = colorForRole(role);
    QPalette palette = widget->palette();
    for (QPalette::ColorRole textRole :
         {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Active, textRole, color);
        palette.setColor(QPalette::Inactive, textRole, color);
    }
    widget->setPalette(palette);
}

} // namespace nimbra
