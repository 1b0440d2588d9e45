#include "platform/JsonReader.h"

namespace nimbra::json {

namespace {

QString name(std::string_view what)
{
    return QString::fromUtf8(what.data(), qsizetype(what.size()));
}

} // namespace

void fail(const QString &reason)
{
    throw DecodeFailure{reason};
}

Object asObject(Element element, std::string_view what)
{
    Object object;
    if (element.get_object().get(object))
        fail(name(what) + QStringLiteral(": expected an object"));
    return object;
}

Array asArray(Element element, std::string_view what)
{
    Array array;
    if (element.get_array().get(array))
        fail(name(what) + QStringLiteral(": expected an array"));
    return array;
}

QString fromUtf8(std::string_view text)
{
    // simdjson has validated the UTF-8, so the conversion is lossless.
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

QString asString(Element element, std::string_view what)
{
    std::string_view text;
    if (element.get_string().get(text))
        fail(name(what) + QStringLiteral(": expected a string"));
    return fromUtf8(text);
}

bool asBool(Element element, std::string_view what)
{
    bool flag = false;
    if (element.get_bool().get(flag))
        fail(name(what) + QStringLiteral(": expected a Boolean"));
    return flag;
}

qint64 asInt64(Element element, std::string_view what)
{
    int64_t number = 0;
    if (element.get_int64().get(number))
        fail(name(what) + QStringLiteral(": expected an integer"));
    return number;
}

double asDouble(Element element, std::string_view what)
{
    switch (element.type()) {
    case simdjson::dom::element_type::DOUBLE: return double(element.get_double().value_unsafe());
    case simdjson::dom::element_type::INT64: return double(element.get_int64().value_unsafe());
    case simdjson::dom::element_type::UINT64: return double(element.get_uint64().value_unsafe());
    default: fail(name(what) + QStringLiteral(": expected a number"));
    }
}

QUuid asUuid(Element element, std::string_view what)
{
    const auto uuid = codec::parseUuid(asString(element, what));
    if (!uuid)
        fail(name(what) + QStringLiteral(": not a UUID"));
    return *uuid;
}

QUrl asUrl(Element element, std::string_view what)
{
    const auto url = codec::parseUrl(asString(element, what));
    if (!url)
        fail(name(what) + QStringLiteral(": not a URL"));
    return *url;
}

QStringList asStringList(Element element, std::string_view what)
{
    QStringList list;
    for (Element item : asArray(element, what))
        list.append(asString(item, what));
    return list;
}

std::optional<Element> optionalField(Object object, std::string_view key)
{
    Element value;
    if (object.at_key(key).get(value) || value.is_null())
        return std::nullopt;
    return value;
}

Element requiredField(Object object, std::string_view key)
{
    Element value;
    if (object.at_key(key).get(value))
        fail(QStringLiteral("missing key ") + name(key));
    return value;
}

} // namespace nimbra::json
