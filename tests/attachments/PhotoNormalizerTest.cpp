/*
 * Feeds generated pictures to the normalizer, as bytes or as a file, and examines the JPEG it
 * leaves in the session store. The pictures are red on the left and blue on the right, so a few
 * pixels tell whether one was turned or mirrored. Helpers add metadata to the input and read the
 * compression tables of the output, which pixels alone would not reveal. The fixture's readResult
 * checks the place, name and format of each result before a test looks at its content.
 */
#include "attachments/PhotoNormalizer.h"

#include "support/TestSupport.h"

#include <QBuffer>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace nimbra {
namespace {

// Left half red, right half blue: shows which way a picture was turned.
QImage halves(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::blue);
    // The painter is a temporary and ends with this statement, so the image is finished before it
    // is returned.
    QPainter(&image).fillRect(0, 0, width / 2, height, Qt::red);
    return image;
}

// A given secret is stored as a text entry of the file, which the normalized photo must not carry
// over.
QByteArray encode(const QImage &image, const char *format, const QString &secret = {})
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (!secret.isEmpty())
        writer.setText(QStringLiteral("Description"), secret);
    EXPECT_TRUE(writer.write(image)) << format;
    return bytes;
}

// A JPEG with an EXIF segment holding an orientation and an image description.
QByteArray withExif(QByteArray jpeg, quint16 orientation, const QByteArray &description)
{
    QByteArray tiff;
    QDataStream out(&tiff, QIODevice::WriteOnly); // big-endian, as the "MM" header says
    out.writeRawData("MM", 2);
    // The header: the fixed number 42, the offset 8 of the directory that follows at once, and its
    // count of two entries.
    out << quint16(42) << quint32(8) << quint16(2);
    // The orientation is a 16-bit value in a four-byte field; the zero after it fills the field,
    // keeping the entry at 12 bytes.
    out << quint16(0x0112) << quint16(3) << quint32(1) << orientation << quint16(0);
    // The text does not fit into its entry, so the entry holds an offset: 8 bytes of header, 2 of
    // count, two entries of 12 and 4 for the next directory make 38. The length includes the
    // closing zero byte.
    out << quint16(0x010E) << quint16(2) << quint32(description.size() + 1)
        << quint32(8 + 2 + 24 + 4);
    out << quint32(0);
    out.writeRawData(description.constData(), int(description.size()));
    out << quint8(0);
    // The size is given because the literal contains zero bytes, at which a plain conversion would
    // stop.
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray segment("\xFF\xE1", 2);
    // The length is big-endian and counts its own two bytes but not the marker. For the 13 letters
    // of "secret camera" the TIFF part has 38 + 14 = 52 bytes, the payload 58, and the length is
    // 60.
    segment.append(char((payload.size() + 2) >> 8)).append(char((payload.size() + 2) & 0xFF));
    // Goes in behind the two-byte start marker. The JPEG was passed by value, so the caller's copy
    // can be tagged again.
    return jpeg.insert(2, segment + payload);
}

bool isRed(QRgb pixel)
{
    // The wide margins allow for JPEG loss, yet no pixel can count as both red and blue.
    return qRed(pixel) > 180 && qBlue(pixel) < 80;
}

bool isBlue(QRgb pixel)
{
    return qBlue(pixel) > 180 && qRed(pixel) < 80;
}

// The values of the first quantisation table of a JPEG, sorted (the file keeps them in zigzag
// order).
QList<int> firstQuantisationTable(const QByteArray &jpeg)
{
    // Walks the segments after the start marker. A segment's length includes its own two bytes, so
    // the next one begins 2 + length further on. The table values start five bytes in, after the
    // marker, the length and one byte describing the table. Without a table the list is empty and
    // matches no expected one.
    for (qsizetype i = 2; i + 4 < jpeg.size();) {
        const auto marker = uchar(jpeg[i + 1]);
        const int length = (uchar(jpeg[i + 2]) << 8) | uchar(jpeg[i + 3]);
        if (marker == 0xDB) {
            QList<int> table;
            for (int k = 0; k < 64; ++k)
                table.append(uchar(jpeg[i + 5 + k]));
            std::sort(table.begin(), table.end());
            return table;
        }
        i += 2 + length;
    }
    return {};
}

// The values of the IJG luminance table scaled for a quality, as every libjpeg writer does,
// sorted.
QList<int> luminanceTable(int quality)
{
    static const int base[64]
            = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
               14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
               18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
               49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
    // Quality 50 gives a scale of 100 and leaves the table as it is. Quality 80 gives 40, so 16
    // becomes (16 * 40 + 50) / 100 = 6. At 100 the scale is 0 and the clamp lifts every value to
    // 1. The quality must be above 0, since low ones divide by it.
    const int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
    QList<int> table;
    for (int value : base)
        table.append(std::clamp((value * scale + 50) / 100, 1, 255));
    std::sort(table.begin(), table.end());
    return table;
}

class PhotoNormalizerTest : public ::testing::Test {
protected:
    // Reads a result back and checks where and how it was written.
    QImage readResult(const tl::expected<QString, PhotoNormalizationFailure> &result)
    {
        // A failure is reported here and a null image returned, so callers check for null before
        // they read pixels.
        if (!result) {
            ADD_FAILURE() << description(result.error()).toStdString();
            return {};
        }
        EXPECT_EQ(QFileInfo(*result).path(), store.directory());
        EXPECT_TRUE(QRegularExpression(
                            QStringLiteral(
                                    "^normalized-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\.jpg$"))
                            .match(QFileInfo(*result).fileName())
                            .hasMatch());
        // The reader does not apply an orientation by default, so the pixels are seen as stored
        // and must already be upright.
        QImageReader reader(*result);
        EXPECT_EQ(reader.format(), "jpeg");
        return reader.read();
    }

    QStringList photos() const
    {
        // Hidden files count too, so an unfinished file left under a hidden name would be noticed.
        return QDir(store.directory()).entryList(QDir::Files | QDir::Hidden);
    }

    test::ScratchHome home;
    // Built from a path inside home, so it must stay declared after it.
    PhotoSessionStore store{home.filePath(QStringLiteral("tmp"))};
};

TEST_F(PhotoNormalizerTest, BoundsThePixelsAndNeverEnlarges)
{
    struct Case {
        const char *format;
        int width, height;
        int longSide; // expected
    };
    // The limit is 1024 * 1024 = 1048576 pixels. At 4:3 that allows a long side of 1182, with a
    // short side near 887: 1182 * 887 = 1048434. For the panorama the pixel limit alone would
    // still allow about 7240, so the edge limit decides and gives 4096 x 82.
    const Case cases[] = {
            {"jpeg", 4032, 3024, 1182}, // a phone photo: decoded at a reduced size
            {"png", 4032, 3024, 1182},
            {"png", 10000, 200, 4096}, // a panorama: held to the longest edge
            {"png", 1024, 1024, 1024}, // exactly the pixel limit
            {"png", 800, 600, 800}, // small: kept at its size
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << ' ' << c.width << 'x' << c.height);
        const QImage image = readResult(
                PhotoNormalizer::normalize(encode(halves(c.width, c.height), c.format), store));
        ASSERT_FALSE(image.isNull());
        const int shortSide = int(std::lround(double(std::min(c.width, c.height)) * c.longSide
                                              / std::max(c.width, c.height)));
        EXPECT_EQ(std::max(image.width(), image.height()), c.longSide);
        // One pixel of tolerance, because the exact short side may lie between two integers: 3024
        // * 1182 / 4032 is 886.5.
        EXPECT_NEAR(std::min(image.width(), image.height()), shortSide, 1);
        EXPECT_EQ(image.width() >= image.height(), c.width >= c.height);
        EXPECT_LE(qint64(image.width()) * image.height(), PhotoNormalizer::maximumPixelCount);
        EXPECT_TRUE(isRed(image.pixel(image.width() / 4, image.height() / 2)));
    }
}

TEST_F(PhotoNormalizerTest, TurnsUprightAndDropsMetadata)
{
    // A 2400 x 1200 photo, red on the left as stored, tagged with each turn.
    struct Case {
        quint16 orientation;
        QSize size;
        QPoint red, blue; // as fractions of the output, in quarters
    };
    // At 2:1 the pixel limit allows 1448 x 724, which is 1048352 pixels. The quarter turns swap
    // the sides, and the expected red and blue points move with the picture.
    const Case cases[] = {
            {1, {1448, 724}, {1, 2}, {3, 2}},
            {3, {1448, 724}, {3, 2}, {1, 2}}, // turned half way
            {6, {724, 1448}, {2, 1}, {2, 3}}, // turned clockwise: the left side on top
            {8, {724, 1448}, {2, 3}, {2, 1}},
    };
    const QByteArray jpeg = encode(halves(2400, 1200), "jpeg", QStringLiteral("secret place"));
    // Without this check the later search for the secret would also pass if the encoder had never
    // written it.
    ASSERT_TRUE(jpeg.contains("secret place"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.orientation);
        const auto result
                = PhotoNormalizer::normalize(withExif(jpeg, c.orientation, "secret camera"), store);
        const QImage image = readResult(result);
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), c.size);
        // Turns quarters into a pixel: {2, 1} in a picture of 724 x 1448 is the point 362, 362, in
        // the middle of the upper half.
        const auto at = [&](QPoint quarters) {
            return image.pixel(image.width() * quarters.x() / 4, image.height() * quarters.y() / 4);
        };
        EXPECT_TRUE(isRed(at(c.red)));
        EXPECT_TRUE(isBlue(at(c.blue)));

        const QByteArray written = test::readAll(*result);
        EXPECT_FALSE(written.contains("Exif"));
        EXPECT_FALSE(written.contains("secret"));
        QImageReader reader(*result);
        EXPECT_EQ(reader.textKeys(), QStringList());
        // The table shows the quality the file was saved with. Both lists are sorted, so the order
        // in the file does not matter.
        EXPECT_EQ(firstQuantisationTable(written), luminanceTable(PhotoNormalizer::jpegQuality));
    }

    // This picture is small enough to need no scaling, and its text must go all the same.
    const QByteArray png = encode(halves(300, 200), "png", QStringLiteral("secret place"));
    ASSERT_TRUE(png.contains("secret place"));
    const auto result = PhotoNormalizer::normalize(png, store);
    ASSERT_TRUE(result);
    EXPECT_FALSE(test::readAll(*result).contains("secret"));
}

TEST_F(PhotoNormalizerTest, ReadsOtherFormatsAndTransparency)
{
    for (const char *format : {"tiff", "webp", "bmp"}) {
        SCOPED_TRACE(format);
        const QImage image
                = readResult(PhotoNormalizer::normalize(encode(halves(64, 48), format), store));
        ASSERT_EQ(image.size(), QSize(64, 48));
        EXPECT_TRUE(isRed(image.pixel(16, 24)));
        EXPECT_TRUE(isBlue(image.pixel(48, 24)));
    }
    QImage transparent(32, 32, QImage::Format_ARGB32);
    // Transparent here is black with zero alpha, so merely dropping the alpha channel would give a
    // black picture.
    transparent.fill(Qt::transparent);
    const QImage image = readResult(PhotoNormalizer::normalize(encode(transparent, "png"), store));
    ASSERT_FALSE(image.isNull());
    EXPECT_GT(qGray(image.pixel(16, 16)), 240) << "transparency comes out white, not black";
}

TEST_F(PhotoNormalizerTest, RefusesWhatItCannotOrMayNotRead)
{
    const QByteArray png = encode(halves(40, 30), "png");
    // Zero bytes behind the end of a PNG do not disturb its decoding, so the size can be set to
    // the byte while the picture stays readable.
    const auto padded
            = [&](qint64 size) -> QByteArray { return png + QByteArray(size - png.size(), '\0'); };
    QByteArray zeroWidthBmp = encode(halves(40, 30), "bmp");
    // The width of a BMP is the four-byte field at offset 18; the rest of the file stays valid.
    zeroWidthBmp.replace(18, 4, QByteArray(4, '\0'));
    const QString folder = home.filePath(QStringLiteral("folder.png"));
    QDir().mkpath(folder);

    struct Case {
        const char *name;
        QByteArray data; // used when no file is given
        QString file;
        std::optional<QString> description; // expected failure; none for success
    };
    const QString tooLarge = QStringLiteral("照片文件不能超过 30 MiB。");
    const QString undecodable = QStringLiteral("无法解码这张照片。");
    // Each cap is tried for bytes and for a file, at the limit and one byte above. The folder has
    // a picture's name but no data, so it is passed on as it is.
    const Case cases[] = {
            {"empty", {}, {}, undecodable},
            {"not a picture", "plain text, not a picture", {}, undecodable},
            {"zero width", zeroWidthBmp, {}, QStringLiteral("照片尺寸无效。")},
            {"exactly the cap", padded(PhotoNormalizer::maximumInputBytes), {}, std::nullopt},
            {"one byte over", padded(PhotoNormalizer::maximumInputBytes + 1), {}, tooLarge},
            {"file at the cap", padded(PhotoNormalizer::maximumInputBytes),
             home.filePath(QStringLiteral("cap.png")), std::nullopt},
            {"file over the cap", padded(PhotoNormalizer::maximumInputBytes + 1),
             home.filePath(QStringLiteral("over.png")), tooLarge},
            {"folder", {}, folder, undecodable},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cases that succeed leave their photos in the store, so a failure is measured against the
        // count just before it and not against zero.
        const qsizetype before = photos().size();
        if (!c.file.isEmpty() && !c.data.isEmpty())
            test::writeAll(c.file, c.data);
        const auto result = c.file.isEmpty() ? PhotoNormalizer::normalize(c.data, store)
                                             : PhotoNormalizer::normalize(c.file, store);
        if (!c.description) {
            EXPECT_EQ(readResult(result).size(), QSize(40, 30));
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(description(result.error()), *c.description);
        EXPECT_EQ(photos().size(), before) << "a failure leaves no file";
    }

    // File-system failures pass through unchanged.
    const auto missing
            = PhotoNormalizer::normalize(home.filePath(QStringLiteral("missing.jpg")), store);
    ASSERT_FALSE(missing);
    ASSERT_TRUE(std::holds_alternative<FileSystemError>(missing.error()));
    EXPECT_EQ(std::get<FileSystemError>(missing.error()).code, ENOENT);
    test::writeAll(home.filePath(QStringLiteral("blocked")), "a file where a folder belongs");
    // A regular file stands where the store needs its folder. The picture itself is good, so the
    // failure can only come from storing the result.
    PhotoSessionStore blocked(home.filePath(QStringLiteral("blocked")));
    const auto unwritable = PhotoNormalizer::normalize(png, blocked);
    ASSERT_FALSE(unwritable);
    EXPECT_TRUE(std::holds_alternative<FileSystemError>(unwritable.error()));
    // The user reads the step that failed in the product's words, never the system's or a path.
    for (const auto *failure : {&missing, &unwritable})
        EXPECT_EQ(description(failure->error()),
                  QStringLiteral("文件无法打开或暂存，请确认它仍在原处，并检查剩余磁盘空间。"));
}

TEST_F(PhotoNormalizerTest, EveryCallWritesANewFileEvenAfterTheSessionWasRemoved)
{
    const QByteArray png = encode(halves(40, 30), "png");
    const auto first = PhotoNormalizer::normalize(png, store);
    const auto second = PhotoNormalizer::normalize(png, store);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(photos().size(), 2);

    // Removes the folder together with both photos; the next call has to create it again, using
    // the same store object.
    store.removeCurrentSession();
    EXPECT_FALSE(QFileInfo::exists(store.directory()));
    const auto third = PhotoNormalizer::normalize(png, store);
    ASSERT_TRUE(third);
    EXPECT_TRUE(QFileInfo(*third).isFile());
}

} // namespace
} // namespace nimbra
