/*
 * Turns a string, a Boolean or a string list into a complete JSON document and back, each
 * specialisation pairing a JsonWriter encoder with a strict decoder that reports malformed or
 * wrongly typed input as a DecodingError.
 */
#pragma once

#include "platform/Errors.h"
#include "platform/JsonReader.h"
#include "platform/JsonWriter.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <tl/expected.hpp>

namespace nimbra::json {

// The JSON form of a value kept as a whole document (a secret-store value, for instance).
// Specialise for further types beside the type.
template<typename T>
struct JsonCodec;

template<>
struct JsonCodec<QString> {
    static QByteArray encode(const QString &value) { return JsonWriter().value(value).take(); }
    static tl::expected<QString, DecodingError> decode(QByteArrayView bytes)
    {
        // The `json::` is needed: inside the struct, plain `decode` finds this member and hides
        // the template.
        return json::decode<QString>(bytes, [](Value &root) { return root.string("value"); });
    }
};

template<>
struct JsonCodec<bool> {
    static QByteArray encode(bool value) { return JsonWriter().value(value).take(); }
    static tl::expected<bool, DecodingError> decode(QByteArrayView bytes)
    {
        // The reader wraps a scalar root, so `true` is read as `[true]`, one level down;
        // Value::boolean refuses depth 0.
        return json::decode<bool>(bytes, [](Value &root) { return root.boolean("value"); });
    }
};

template<>
struct JsonCodec<QStringList> {
    static QByteArray encode(const QStringList &value)
    {
        JsonWriter writer;
        writer.beginArray();
        for (const QString &item : value)
            writer.value(item);
        writer.endArray();
        return writer.take();
    }
    static tl::expected<QStringList, DecodingError> decode(QByteArrayView bytes)
    {
        // One item that is not a string, null included, fails the whole list: `["a", null]` gives
        // an error, not a partial list.
        return json::decode<QStringList>(bytes,
                                         [](Value &root) { return root.stringList("value"); });
    }
};

} // namespace nimbra::json
