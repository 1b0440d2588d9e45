#pragma once

#include <QColor>

class QWidget;

namespace nimbra {

// The few colours views give by meaning rather than by palette: labels in the primary or secondary
// colour, and the desktop's green, orange and red for states, warnings and destructive buttons.
enum class ColorRole { primary, secondary, green, orange, red };

// The colour of a role in the theme's current scheme.
QColor colorForRole(ColorRole role);

// Gives a widget's text (window text, text and button text) the role's colour, and the role's
// colour in each scheme the theme changes to after (as long as nothing else colours the text).
void applyColorRole(QWidget *widget, ColorRole role);

} // namespace nimbra
