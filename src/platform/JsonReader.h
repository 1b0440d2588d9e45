#pragma once

#include "platform/Codecs.h"
#include "platform/Errors.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>

#include <simdjson.h>
#include <tl/expected.hpp>

#include <optional>
#include <string_view>

namespace nimbra::json {

// Strict readers over a parsed simdjson document. A wrong type, a missing required key or a
// bad value throws DecodeFailure, which `decode` turns into a DecodingError for the whole document.
struct DecodeFailure {
    QString reason;
};

using Element = simdjson::dom::element;
using Object = simdjson::dom::object;
using Array = simdjson::dom::array;

[[noreturn]] void fail(const QString &reason);

Object asObject(Element element, std::string_view what);
Array asArray(Element element, std::string_view what);
QString asString(Element element, std::string_view what);
bool asBool(Element element, std::string_view what);
qint64 asInt64(Element element, std::string_view what);
double asDouble(Element element, std::string_view what);
QUuid asUuid(Element element, std::string_view what);
QUrl asUrl(Element element, std::string_view what);
QStringList asStringList(Element element, std::string_view what);

// Present and not null.
std::optional<Element> optionalField(Object object, std::string_view key);
Element requiredField(Object object, std::string_view key);

QString fromUtf8(std::string_view text);

// Parses `bytes` and hands the root to `read`; any DecodeFailure or parse error becomes a
// DecodingError.
template<typename T, typename Reader>
tl::expected<T, DecodingError> decode(QByteArrayView bytes, Reader &&read)
{
    simdjson::dom::parser parser;
    Element root;
    const auto error = parser.parse(bytes.data(), size_t(bytes.size()), true).get(root);
    if (error)
        return tl::unexpected(DecodingError{QString::fromLatin1(simdjson::error_message(error))});
    try {
        return read(root);
    } catch (const DecodeFailure &failure) {
        return tl::unexpected(DecodingError{failure.reason});
    }
}

} // namespace nimbra::json
