#pragma once

#include <Qt>

namespace nimbra {

// The frame of a sheet or dialog: a title bar with a close button only. A window-modal sheet that
// could be minimised would leave its window blocked with nothing on screen to close; one that
// could be maximised would cover the window it belongs to.
inline constexpr Qt::WindowFlags sheetWindowFlags
        = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;

} // namespace nimbra
