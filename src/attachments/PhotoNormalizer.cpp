#include "attachments/PhotoNormalizer.h"

#include "platform/Codecs.h"
#include "platform/FileOps.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbra {

namespace {

// Qt refuses to allocate decoded images above a global limit (128 MiB by default), which a
// picture well within the input cap can exceed where a plugin cannot decode at a reduced size
// (PNG, TIFF, WebP): a 16383 x 16383 WebP needs 1 GiB.
constexpr int decodeAllocationLimitMiB = 1024;

void raiseAllocationLimit()
{
    static std::once_flag once;
    std::call_once(once, [] {
        const int current = QImageReader::allocationLimit();
        if (current != 0 && current < decodeAllocationLimitMiB)
            QImageReader::setAllocationLimit(decodeAllocationLimitMiB);
    });
}

tl::unexpected<PhotoNormalizationFailure> fail(PhotoNormalizationError error)
{
    return tl::unexpected(PhotoNormalizationFailure(error));
}

tl::unexpected<PhotoNormalizationFailure> fail(const FileSystemError &error)
{
    return tl::unexpected(PhotoNormalizationFailure(error));
}

// The first image, upright, its longest side decoded at `target` when the stored one is longer.
QImage decode(const QByteArray &data, QSize stored, qint64 target)
{
    QByteArray bytes = data; // shared, not copied
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const qint64 width = stored.width();
    const qint64 height = stored.height();
    if (target < std::max(width, height)) {
        // The orientation is applied after decoding, so the scaled size is in stored terms.
        const auto shorter = [&](qint64 side, qint64 longest) {
            return int(std::max<qint64>(
                    1, std::llround(double(side) * double(target) / double(longest))));
        };
        reader.setScaledSize(width >= height ? QSize(int(target), shorter(height, width))
                                             : QSize(shorter(width, height), int(target)));
    }
    return reader.read();
}

// A fresh image with nothing but pixels: no text keys, no colour profile (the pixels are sRGB),
// and transparent areas on white rather than black.
QImage plainCopy(const QImage &image)
{
    QImage source = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32
                                                                  : QImage::Format_RGB32);
    if (source.colorSpace().isValid() && source.colorSpace() != QColorSpace(QColorSpace::SRgb))
        source.convertToColorSpace(QColorSpace(QColorSpace::SRgb));
    QImage plain(source.size(), QImage::Format_RGB32);
    plain.fill(Qt::white);
    QPainter painter(&plain);
    painter.drawImage(0, 0, source);
    painter.end();
    return plain;
}

} // namespace

tl::expected<QString, PhotoNormalizationFailure> PhotoNormalizer::normalize(
        const QString &path, PhotoSessionStore &store)
{
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    files::UniqueFd fd(
            ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return fail(fileSystemError("open", path, errno));
    struct stat info { };
    if (::fstat(fd.get(), &info) != 0)
        return fail(fileSystemError("stat", path, errno));
    if (!S_ISREG(info.st_mode))
        return fail(PhotoNormalizationError::invalidImage());
    if (info.st_size > maximumInputBytes)
        return fail(PhotoNormalizationError::inputTooLarge());
    // At most one byte past the cap, should the file grow meanwhile.
    QByteArray bytes(qsizetype(info.st_size) + 1, Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled <= maximumInputBytes) {
        if (filled == bytes.size())
            bytes.resize(std::min<qsizetype>(bytes.size() * 2, maximumInputBytes + 1));
        const ssize_t got = ::read(fd.get(), bytes.data() + filled, size_t(bytes.size() - filled));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail(fileSystemError("read", path, errno));
        }
        if (got == 0)
            break;
        filled += got;
    }
    bytes.truncate(filled);
    return normalize(bytes, store);
}

tl::expected<QString, PhotoNormalizationFailure> PhotoNormalizer::normalize(
        const QByteArray &data, PhotoSessionStore &store)
{
    if (data.isEmpty())
        return fail(PhotoNormalizationError::invalidImage());
    if (data.size() > maximumInputBytes)
        return fail(PhotoNormalizationError::inputTooLarge());
    raiseAllocationLimit();

    QSize stored;
    {
        QByteArray bytes = data;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        if (!reader.canRead())
            return fail(PhotoNormalizationError::invalidImage());
        stored = reader.size();
    }
    if (stored.width() <= 0 || stored.height() <= 0)
        return fail(PhotoNormalizationError::invalidDimensions());

    const qint64 width = stored.width();
    const qint64 height = stored.height();
    const double scale = std::min(
            1.0, std::sqrt(double(maximumPixelCount) / (double(width) * double(height))));
    qint64 target = std::clamp<qint64>(qint64(std::floor(double(std::max(width, height)) * scale)),
                                       1, maximumEdge);
    // A decoder may round the short side up; then a smaller target is tried.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const QImage image = decode(data, stored, target);
        if (image.isNull())
            return fail(PhotoNormalizationError::invalidImage());
        const qint64 pixels = qint64(image.width()) * image.height();
        if (pixels <= maximumPixelCount)
            return encodeJPEG(image, store);
        target = std::max<qint64>(
                1,
                qint64(std::floor(double(target)
                                  * std::sqrt(double(maximumPixelCount) / double(pixels))))
                        - 1);
    }
    return fail(PhotoNormalizationError::outputTooLarge());
}

tl::expected<QString, PhotoNormalizationFailure> PhotoNormalizer::encodeJPEG(
        const QImage &image, PhotoSessionStore &store)
{
    if (auto prepared = store.prepareSession(); !prepared)
        return fail(prepared.error());

    QByteArray encoded;
    {
        QBuffer buffer(&encoded);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, QByteArrayLiteral("jpeg"));
        writer.setQuality(jpegQuality);
        if (!writer.write(plainCopy(image)))
            return fail(PhotoNormalizationError::encodingFailed());
    }

    const QString path = store.directory() + QStringLiteral("/normalized-")
            + codec::uuidString(codec::newUuid()) + QStringLiteral(".jpg");
    auto created = files::createExclusive(path, 0600);
    if (!created)
        return fail(PhotoNormalizationError::encodingFailed());
    const bool written
            = files::writeAll(created->fd.get(), encoded.constData(), encoded.size(), path)
                      .has_value();
    if (!written || ::close(created->fd.release()) != 0) {
        ::unlink(QFile::encodeName(path).constData());
        return fail(PhotoNormalizationError::encodingFailed());
    }
    return path;
}

} // namespace nimbra
