/*
 * Gives the picture tools their button titles and symbol names through switches without a default,
 * so that a compiler can warn about a case left out; a value outside the enum yields an empty
 * string.
 */
#include "messages/ImageEditAction.h"

namespace nimbra {

QString imageEditAction::title(ImageEditAction action)
{
    switch (action) {
    case ImageEditAction::upscale: return QStringLiteral("高清");
    case ImageEditAction::removeContent: return QStringLiteral("删除内容");
    case ImageEditAction::removeWatermark: return QStringLiteral("去水印");
    }
    return {};
}

QString imageEditAction::symbolName(ImageEditAction action)
{
    switch (action) {
    case ImageEditAction::upscale: return QStringLiteral("sparkles");
    case ImageEditAction::removeContent: return QStringLiteral("eraser");
    case ImageEditAction::removeWatermark: return QStringLiteral("wand.and.stars");
    }
    return {};
}

} // namespace nimbra
