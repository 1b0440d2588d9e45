// The small codecs under every stored form: each value read from text writes and reads back as
// itself, and each value written reads back as itself.
#include "support/FuzzSupport.h"

#include "platform/Codecs.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

using namespace nimbra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    const QByteArray bytes = input.piece();
    const QString text = fuzz::text(bytes);

    if (const auto uuid = codec::parseUuid(text)) {
        FUZZ_CHECK(codec::uuidString(*uuid) == text.toUpper(),
                   QStringLiteral("a UUID written differently: ") + text);
        FUZZ_CHECK(codec::parseUuid(codec::uuidString(*uuid)) == uuid,
                   QStringLiteral("a UUID did not read back"));
    }

    if (const auto url = codec::parseUrl(text)) {
        const QString written = codec::fileUrlString(*url);
        const auto again = codec::parseUrl(written);
        FUZZ_CHECK(again && *again == *url,
                   QStringLiteral("a URL did not read back: ") + fuzz::excerpt(text));
        FUZZ_CHECK(codec::fileUrlString(*again) == written,
                   QStringLiteral("a URL's written form is not stable"));
        (void)codec::lastPathComponent(*url);
    }

    // Any path, as the user's files may be named. (A path that starts with two slashes is a
    // network name to QUrl, with a host; the files a user attaches never have one.)
    const QString path = u'/' + text;
    const QUrl file = codec::fileUrl(path);
    if (file.isValid() && !path.startsWith(QStringLiteral("//"))) {
        const auto again = codec::parseUrl(codec::fileUrlString(file));
        FUZZ_CHECK(again && *again == file && again->toLocalFile() == file.toLocalFile(),
                   QStringLiteral("a file URL did not read back: ") + fuzz::excerpt(path));
    }

    if (const auto date = codec::parseIso8601(text)) {
        const QString written = codec::iso8601(*date);
        FUZZ_CHECK(codec::parseIso8601(written) == date,
                   QStringLiteral("a date did not read back: ") + text);
    }

    if (const auto decoded = codec::decodeBase64Strict(bytes)) {
        const QByteArray written = codec::base64(*decoded);
        FUZZ_CHECK(codec::decodeBase64Strict(written) == decoded,
                   QStringLiteral("base64 did not read back"));
    }

    // Eight bytes as a double: its shortest text reads back as the same double.
    const QByteArray eight = input.rest().leftJustified(8, '\0', true);
    double value = 0;
    std::memcpy(&value, eight.constData(), sizeof value);
    const QByteArray number = codec::shortestDouble(value);
    if (std::isfinite(value)) {
        const double back = std::strtod(number.constData(), nullptr);
        FUZZ_CHECK(std::memcmp(&back, &value, sizeof value) == 0,
                   QStringLiteral("a double did not read back: ") + QString::fromLatin1(number));
    }
    qint64 count = 0;
    std::memcpy(&count, eight.constData(), sizeof count);
    FUZZ_CHECK(!codec::byteCountText(count).isEmpty(), QStringLiteral("no byte count text"));
    return 0;
}
