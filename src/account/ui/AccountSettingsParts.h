#pragma once

#include "design/ColorRole.h"
#include "design/DisplayTexts.h"
#include "design/TextStyle.h"

#include <QString>

class QFrame;
class QLabel;
class QPushButton;
class QWidget;

namespace nimbra {

// The small pieces the account settings cards are built from. Every label is plain text, since
// most of what they show (device names, status lines, codes, addresses) comes from outside.
namespace accountSettings {

// A wrapping label in a text style and colour role; the colour follows the theme.
QLabel *label(const QString &text, const QString &objectName, QWidget *parent,
              TextStyle style = TextStyle::caption, ColorRole role = ColorRole::secondary);

// A value the user may select and copy, in the monospaced variant of `style`, not wrapped.
QLabel *selectableValue(const QString &objectName, QWidget *parent,
                        TextStyle style = TextStyle::caption, ColorRole role = ColorRole::primary);

// A button in the system's style with an optional leading symbol in the text colour. It is never
// a default button: Return belongs to the dialog the page stands in.
QPushButton *button(const QString &text, const QString &symbol, const QString &objectName,
                    QWidget *parent);

// A horizontal hairline.
QFrame *divider(QWidget *parent);

// Gives a widget's text the role's colour now and after every theme change.
void followColorRole(QWidget *widget, ColorRole role);

} // namespace accountSettings
} // namespace nimbra
