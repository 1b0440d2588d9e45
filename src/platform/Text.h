#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

namespace nimbra::text {

// Text limits count Unicode scalars (code points), not UTF-16 units.
qsizetype scalarCount(QStringView text);
// The first / last `maximum` scalars; a cut may split a user-perceived character.
QString scalarPrefix(const QString &text, qsizetype maximum);
QString scalarSuffix(const QString &text, qsizetype maximum);

// User-perceived characters (extended grapheme clusters).
qsizetype graphemeCount(QStringView text);
QString graphemePrefix(const QString &text, qsizetype maximum);

// Unicode general categories L*, M* and N*.
bool isLetterMarkOrNumber(char32_t scalar);

// Trims the whitespace-and-newline set: category Z*, U+0009..U+000D and U+0085.
QString trimmed(const QString &text);
bool isBlank(QStringView text);

// Words split at user-perceived characters whose first scalar is White_Space.
QStringList whitespaceSeparatedWords(QStringView text);

// Returns nothing when the bytes are not valid UTF-8 (QString::fromUtf8 would replace them).
std::optional<QString> decodeUtf8Strict(QByteArrayView bytes);

// Lexical "." / ".." removal, clamped at "/" ("/.." -> "/"); no link resolution.
QString standardizedPath(const QString &path);

} // namespace nimbra::text
