#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <optional>

namespace nimbra {

// A point in time: seconds since 2001-01-01T00:00:00Z, kept as a double so that
// a stored value restores bit for bit.
using Date = double;

namespace codec {

constexpr double unixToReferenceOffset = 978307200.0;

Date now();
Date fromUnixSeconds(double seconds);
double toUnixSeconds(Date date);

// Upper-case 8-4-4-4-12 form.
QString uuidString(const QUuid &uuid);
// Strict: exactly 8-4-4-4-12 hexadecimal digits, either case, nothing else.
std::optional<QUuid> parseUuid(QStringView text);
QUuid newUuid();

// A file URL as its percent-encoded absolute string, and back.
QString fileUrlString(const QUrl &url);
QUrl fileUrl(const QString &path);
// Parsing gives the URL in the form fileUrlString writes, so the two round-trip.
std::optional<QUrl> parseUrl(const QString &text);
// The URL's last path component, decoded ("/" for the root folder).
QString lastPathComponent(const QUrl &url);

// "yyyy-MM-ddTHH:mm:ssZ" in UTC, the second rounded down.
QString iso8601(Date date);
// Strict: that form, or with a ±hh:mm offset; no fractions.
std::optional<Date> parseIso8601(QStringView text);

// Standard alphabet with padding, no line breaks.
QByteArray base64(const QByteArray &bytes);
// Strict: alphabet only, whole groups of four, at most two trailing "=".
std::optional<QByteArray> decodeBase64Strict(QByteArrayView text);

// Decimal (1000-based) byte counts: "Zero KB", "512 bytes", "53.4 MB", "2.2 GB".
QString byteCountText(qint64 bytes);

// The shortest decimal text that reads back as the same double.
QByteArray shortestDouble(double value);

} // namespace codec
} // namespace nimbra
