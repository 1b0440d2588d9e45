#include "attachments/PhotoNormalizationError.h"

namespace nimbra {

QString PhotoNormalizationError::description() const
{
    switch (kind) {
    case Kind::inputTooLarge: return QStringLiteral("照片文件不能超过 30 MiB。");
    case Kind::invalidImage: return QStringLiteral("无法解码这张照片。");
    case Kind::invalidDimensions: return QStringLiteral("照片尺寸无效。");
    case Kind::outputTooLarge: return QStringLiteral("无法将照片安全缩小到允许的尺寸。");
    case Kind::encodingFailed: return QStringLiteral("无法将照片转换为 JPEG。");
    }
    return {};
}

QString description(const PhotoNormalizationFailure &failure)
{
    if (const auto *error = std::get_if<PhotoNormalizationError>(&failure))
        return error->description();
    // Reading the picture and writing our copy of it both end here, in one text for either.
    return userText(std::get<FileSystemError>(failure),
                    QStringLiteral("文件无法打开或暂存，请确认它仍在原处，并检查剩余磁盘空间。"),
                    lcAttachments());
}

} // namespace nimbra
