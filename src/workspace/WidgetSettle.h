#pragma once

class QWidget;

namespace nimbra {

// Resizes `widget` to `width` and to the height its layout asks for there, again until that height
// holds. Text views inside fit their height to their width only once they have been resized, so
// one pass is not always enough. Returns the height; the widget must be visible for its children
// to take their new width at once.
int settleWidgetHeight(QWidget *widget, int width);

} // namespace nimbra
