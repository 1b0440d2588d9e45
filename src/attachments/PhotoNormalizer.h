#pragma once

#include "attachments/PhotoNormalizationError.h"
#include "attachments/PhotoSessionStore.h"

#include <QByteArray>
#include <QString>

#include <tl/expected.hpp>

class QImage;

namespace nimbra {

// Turns an imported or captured picture into an upright JPEG of bounded size in the photo session
// folder, without any of the source's metadata. Keeps no state: calls may run on any thread.
class PhotoNormalizer {
public:
    static constexpr qint64 maximumInputBytes = 30 * 1024 * 1024;
    static constexpr qint64 maximumPixelCount = 1024 * 1024;
    static constexpr int maximumEdge = 4096;
    static constexpr int jpegQuality = 88;

    // The picture in the file at `path`; returns the new JPEG's path.
    static tl::expected<QString, PhotoNormalizationFailure> normalize(const QString &path,
                                                                      PhotoSessionStore &store);
    // Encoded picture bytes in any format the image plugins read; returns the new JPEG's path.
    static tl::expected<QString, PhotoNormalizationFailure> normalize(const QByteArray &data,
                                                                      PhotoSessionStore &store);

private:
    static tl::expected<QString, PhotoNormalizationFailure> encodeJPEG(const QImage &image,
                                                                       PhotoSessionStore &store);
};

} // namespace nimbra
