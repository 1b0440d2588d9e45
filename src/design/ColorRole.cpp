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

namespace {

// The colour applyColorRole last gave a widget, and its role; kept on the widget.
constexpr char roleProperty[] = "nimbraColorRole";
constexpr char colorProperty[] = "nimbraColorRoleColor";

void paintRole(QWidget *widget, ColorRole role)
{
    const QColor color = colorForRole(role);
    QPalette palette = widget->palette();
    for (QPalette::ColorRole textRole :
         {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Active, textRole, color);
        palette.setColor(QPalette::Inactive, textRole, color);
    }
    widget->setPalette(palette);
    widget->setProperty(roleProperty, int(role));
    widget->setProperty(colorProperty, color);
}

} // namespace

void applyColorRole(QWidget *widget, ColorRole role)
{
    const bool following = widget->property(roleProperty).isValid();
    paintRole(widget, role);
    if (following)
        return;
    // A colour set on a widget stays when the application's palette changes: the widget takes the
    // new scheme's colour of its role, unless something else has coloured its text since.
    QObject::connect(&Theme::shared(), &Theme::changed, widget, [widget] {
        const QColor given = widget->property(colorProperty).value<QColor>();
        if (widget->palette().color(QPalette::Active, QPalette::WindowText) != given)
            return;
        paintRole(widget, ColorRole(widget->property(roleProperty).toInt()));
    });
}

} // namespace nimbra
