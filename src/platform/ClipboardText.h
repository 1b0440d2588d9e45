#pragma once

#include <QString>

namespace nimbra {

// Puts `text` alone on the desktop's clipboard: whatever else it offered (a picture, rich text)
// goes with the old content. GUI thread only; does nothing without a GUI application.
void putTextOnClipboard(const QString &text);

} // namespace nimbra
