/*
 * Converts dates, UUIDs, URLs, base64, byte counts and doubles to or from text. The functions keep
 * no state; dates pass through unixToReferenceOffset, the distance between the Unix epoch and the
 * 2001 one that Date counts from. The UUID, date and base64 parsers check the form of their input
 * before handing it to Qt, and report bad input as an empty optional. parseUrl() and
 * fileUrlString() must be changed together: a parsed file URL takes its path from the encoded text
 * only when fileUrlString() writes that same URL back.
 */
#include "platform/Codecs.h"

#include <QDateTime>
#include <QTimeZone>

#include <charconv>
#include <chrono>
#include <cmath>

namespace nimbra::codec {

Date now()
{
    using namespace std::chrono;
    const auto since = duration<double>(system_clock::now().time_since_epoch()).count();
    return since - unixToReferenceOffset;
}

Date fromUnixSeconds(double seconds)
{
    return seconds - unixToReferenceOffset;
}

double toUnixSeconds(Date date)
{
    return date + unixToReferenceOffset;
}

// QUuid writes lower-case digits, hence the conversion.
QString uuidString(const QUuid &uuid)
{
    return uuid.toString(QUuid::WithoutBraces).toUpper();
}

std::optional<QUuid> parseUuid(QStringView text)
{
    // QUuid::fromString also takes a form with braces, so the length, the dashes and the digits
    // are checked here first.
    if (text.size() != 36)
        return std::nullopt;
    for (qsizetype i = 0; i < 36; ++i) {
        const char16_t c = text[i].unicode();
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != u'-')
                return std::nullopt;
        } else if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')
                     || (c >= u'A' && c <= u'F'))) {
            return std::nullopt;
        }
    }
    const QUuid uuid = QUuid::fromString(text);
    // fromString reports failure as a null UUID, which is also the right result for the all-zero
    // text; comparing the text tells the two apart.
    if (uuid.isNull() && text != u"00000000-0000-0000-0000-000000000000")
        return std::nullopt;
    return uuid;
}

QUuid newUuid()
{
    return QUuid::createUuid();
}

namespace {

// A host, query or fragment has no place in a local path, so a URL with one of them would lose it
// on the way through QUrl::fromLocalFile.
bool isPlainFileUrl(const QUrl &url)
{
    return url.isLocalFile() && url.host().isEmpty() && !url.hasQuery() && !url.hasFragment();
}

// A noncharacter beyond U+FFFF (U+1FFFE, U+1FFFF, ... U+10FFFF), which QUrl encodes wrongly: it
// writes half of the pair and drops the other.
bool holdsSupplementaryNoncharacter(QStringView text)
{
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (QChar::isHighSurrogate(text[i].unicode())
            && QChar::isLowSurrogate(text[i + 1].unicode())) {
            const char32_t scalar = QChar::surrogateToUcs4(text[i], text[i + 1]);
            // The last two code points of a plane end in FFFE and FFFF, and the mask ignores the
            // lowest bit: 0x1FFFF & 0xFFFE gives 0xFFFE, while 0x1F600 gives 0xF600.
            if ((scalar & 0xfffe) == 0xfffe)
                return true;
        }
    }
    return false;
}

} // namespace

QString fileUrlString(const QUrl &url)
{
    if (isPlainFileUrl(url)) {
        // The characters QUrl leaves as they are in a path, everything else percent-encoded.
        const QString path = url.path(QUrl::FullyDecoded);
        // Such a path is encoded by hand from its UTF-8 bytes: U+1FFFF becomes %F0%9F%BF%BF. The
        // characters left as they are must match those QUrl leaves, or parseUrl() would no longer
        // get the same text back.
        if (holdsSupplementaryNoncharacter(path))
            return QStringLiteral("file://")
                    + QString::fromLatin1(path.toUtf8().toPercentEncoding("!$&'()*+,;=:@/[]"));
    }
    return url.toString(QUrl::FullyEncoded);
}

QUrl fileUrl(const QString &path)
{
    return QUrl::fromLocalFile(path);
}

std::optional<QUrl> parseUrl(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    const QUrl parsed(text, QUrl::StrictMode);
    if (!parsed.isValid())
        return std::nullopt;
    // QUrl keeps some characters as they were given (a "#" inside the fragment) but writes them
    // encoded, and the two forms compare unequal. Read back what would be written, so a stored URL
    // equals itself after a save and load.
    QUrl url(parsed.toString(QUrl::FullyEncoded), QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    // QUrl decodes the bytes of a noncharacter (U+FFFF, U+FDD0, ...) in a path as replacement
    // characters, though a file name may hold one: a plain file URL takes its path from the
    // percent-encoded text, when that gives the same URL back.
    if (isPlainFileUrl(url)) {
        QUrl local = QUrl::fromLocalFile(
                QUrl::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()));
        // If the rebuilt URL differs in its encoded form, the path did not survive the decoding,
        // and the URL as QUrl read it is returned instead.
        if (fileUrlString(local) == url.toString(QUrl::FullyEncoded))
            return local;
    }
    return url;
}

QString lastPathComponent(const QUrl &url)
{
    QString path = url.path(QUrl::FullyDecoded);
    // Trailing slashes are dropped so that a folder URL still has a name: "/a/b//" gives "b". The
    // size test keeps the last slash of the root.
    while (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    if (path == u"/")
        return path; // the root folder names itself
    // Without a slash lastIndexOf gives -1, so the slice starts at 0 and returns the whole path.
    return path.sliced(path.lastIndexOf(u'/') + 1);
}

QString iso8601(Date date)
{
    // The floor matters before 1970, where a plain cast would round up: -0.5 becomes -1, not 0.
    const double unixSeconds = std::floor(toUnixSeconds(date));
    // Converting NaN or a value beyond qint64 is undefined; QDateTime covers far less anyway.
    if (!(std::fabs(unixSeconds) < 1e15))
        return {};
    const auto seconds = static_cast<qint64>(unixSeconds);
    return QDateTime::fromSecsSinceEpoch(seconds, QTimeZone::utc())
            .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss'Z'"));
}

std::optional<Date> parseIso8601(QStringView text)
{
    // yyyy-MM-ddTHH:mm:ss then Z or ±hh:mm
    auto digits = [&](qsizetype at, qsizetype count) -> int {
        int value = 0;
        for (qsizetype i = at; i < at + count; ++i) {
            const char16_t c = text[i].unicode();
            if (c < u'0' || c > u'9')
                return -1;
            value = value * 10 + (c - u'0');
        }
        return value;
    };
    // 20 characters is the form that ends in Z, 25 the one with an offset such as +02:00.
    if (text.size() != 20 && text.size() != 25)
        return std::nullopt;
    if (text[4] != u'-' || text[7] != u'-' || text[10] != u'T' || text[13] != u':'
        || text[16] != u':')
        return std::nullopt;
    const int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
    const int hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0)
        return std::nullopt;
    int offsetSeconds = 0;
    if (text.size() == 20) {
        if (text[19] != u'Z')
            return std::nullopt;
    } else {
        const char16_t sign = text[19].unicode();
        if ((sign != u'+' && sign != u'-') || text[22] != u':')
            return std::nullopt;
        const int oh = digits(20, 2), om = digits(23, 2);
        if (oh < 0 || om < 0 || oh > 23 || om > 59)
            return std::nullopt;
        // The offset is how far local time is ahead of UTC, so it is subtracted at the end:
        // 12:00:00+02:00 gives 7200 seconds and thus 10:00:00 UTC.
        offsetSeconds = (oh * 3600 + om * 60) * (sign == u'-' ? -1 : 1);
    }
    const QDate d(year, month, day);
    const QTime t(hour, minute, second);
    // The digits alone may still name no real moment: 30 February, hour 24 and second 60 are
    // refused here.
    if (!d.isValid() || !t.isValid())
        return std::nullopt;
    const QDateTime utc(d, t, QTimeZone::utc());
    return fromUnixSeconds(double(utc.toSecsSinceEpoch() - offsetSeconds));
}

QByteArray base64(const QByteArray &bytes)
{
    return bytes.toBase64();
}

std::optional<QByteArray> decodeBase64Strict(QByteArrayView text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    // Once an "=" was seen, another character of the alphabet is an error, so padding can stand
    // only at the end: "QQ==" passes, "QQ=A" does not. Empty text passes and gives empty bytes.
    qsizetype padding = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')
                || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (c == '=') {
            ++padding;
        } else if (!alphabet || padding > 0) {
            return std::nullopt;
        }
    }
    if (padding > 2)
        return std::nullopt;
    auto result = QByteArray::fromBase64Encoding(text.toByteArray(),
                                                 QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return *result;
}

QString byteCountText(qint64 bytes)
{
    if (bytes == 0)
        return QStringLiteral("Zero KB");
    if (bytes < 1000 && bytes > -1000)
        return QString::number(bytes)
                + (std::llabs(bytes) == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));
    static const char *const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    // KB has no decimals, MB one, and the larger units two.
    auto digitsFor = [](int unit) { return unit == 0 ? 0 : (unit == 1 ? 1 : 2); };
    double value = double(bytes) / 1000.0;
    int unit = 0;
    QString number;
    // The size of the rounded text decides, not the value: 999960 bytes round to "1000" KB, so the
    // loop goes on and gives "1.0" MB, later shortened to "1 MB". Stopping at unit 5 keeps the
    // index inside the table.
    for (;;) {
        number = QString::number(value, 'f', digitsFor(unit));
        // 999.96 KB would read "1000 KB": move to the next unit instead.
        if (std::fabs(number.toDouble()) < 1000.0 || unit == 5)
            break;
        value /= 1000.0;
        ++unit;
    }
    // Zeros are trimmed only after a decimal point, so "100 KB" keeps its own while "2.0" becomes
    // "2".
    if (number.contains(u'.')) {
        while (number.endsWith(u'0'))
            number.chop(1);
        if (number.endsWith(u'.'))
            number.chop(1);
    }
    return number + u' ' + QLatin1StringView(units[unit]);
}

// Without a precision, to_chars writes the fewest digits that read back as the same value. From
// 1e-6 up to 1e16 the text has no exponent; outside that range to_chars picks the shorter
// notation. Infinities and NaN become "0", so they do not round-trip.
QByteArray shortestDouble(double value)
{
    if (!std::isfinite(value))
        return QByteArrayLiteral("0");
    // The longest fixed text is a sign, "0.", five zeros and 17 digits, 25 characters in all, so
    // the buffer has room to spare.
    char buffer[64];
    const double magnitude = std::fabs(value);
    const bool fixed = magnitude == 0.0 || (magnitude >= 1e-6 && magnitude < 1e16);
    const auto result = fixed
            ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
            : std::to_chars(buffer, buffer + sizeof buffer, value);
    return QByteArray(buffer, result.ptr - buffer);
}

} // namespace nimbra::codec
