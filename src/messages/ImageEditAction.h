#pragma once

#include "platform/RawEnum.h"

#include <QString>

namespace nimbra {

// The picture tools offered under an assistant's picture, in button order. The raw values are
// the case names; the chat controller receives the chosen case.
enum class ImageEditAction { upscale, removeContent, removeWatermark };

template<>
struct RawValues<ImageEditAction> {
    static constexpr std::array cases = {
            std::pair{ImageEditAction::upscale, "upscale"},
            std::pair{ImageEditAction::removeContent, "removeContent"},
            std::pair{ImageEditAction::removeWatermark, "removeWatermark"},
    };
};

namespace imageEditAction {
// The tool button's title and symbol name.
QString title(ImageEditAction action);
QString symbolName(ImageEditAction action);
} // namespace imageEditAction

} // namespace nimbra
