#pragma once

class QWidget;

namespace nimbra {

// Marks a widget that only decorates (a shadow, a symbol beside the text that says the same, a
// thumbnail beside its file name) so that screen readers pass over it. Call it before assistive
// technology first asks for the widget: the answer is made once.
void hideFromAssistiveTechnology(QWidget *widget);

} // namespace nimbra
