#pragma once

#include "platform/Errors.h"
#include "platform/FunctionRef.h"
#include "platform/RawEnum.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace nimbra::json {

class Value;
enum class Type { object, array, string, number, boolean, null };
using FieldReader = nimbra::FunctionRef<void(std::string_view key, Value &value)>;
using ItemReader = nimbra::FunctionRef<void(Value &value)>;

// One JSON value while a document is read; valid only inside the callback that hands it over.
// Readers are strict: a wrong type or a bad value throws DecodeFailure, which `decode` turns into
// a DecodingError for the whole document. Each value is read (or skipped) once, in order.
class Value {
public:
    // Containers nested deeper than this fail the document: reading them recurses.
    static constexpr int maximumNesting = 256;

    bool isNull();
    QString string(std::string_view what);
    bool boolean(std::string_view what);
    qint64 int64(std::string_view what);
    double number(std::string_view what);
    QUuid uuid(std::string_view what);
    QUrl url(std::string_view what);
    QStringList stringList(std::string_view what);
    // An integer, also one written with a zero fraction or an exponent (2.0, 1e3), that fits 64
    // bits: for records whose writers may hold every number as a double.
    qint64 integralNumber(std::string_view what);
    // The JSON type of the value, without reading it.
    Type type();
    void forEachField(std::string_view what, FieldReader read);
    void forEachItem(std::string_view what, ItemReader read);
    // Checks the value and discards it (keys a reader does not know).
    void skip();
    // The text of an object, passed over without checking its content: for reading it on its own
    // later (see DocumentReader), which checks it.
    std::string_view objectText(std::string_view what);

    explicit Value(const void *simdjsonValue, int depth = 0);

private:
    alignas(8) std::byte m_value[24];
    int m_depth = 0;
};

struct DecodeFailure {
    QString reason;
};

[[noreturn]] void fail(const QString &reason);
[[noreturn]] void failMissing(std::string_view key);

// Bytes a parser may read past the end of a document.
constexpr qsizetype readAheadPadding = 64;

// Reads documents one after another with one parser, whose buffers it keeps for the next one: for
// many small documents, such as the parts of a large one read on their own.
class DocumentReader {
public:
    DocumentReader();
    ~DocumentReader();
    DocumentReader(const DocumentReader &) = delete;
    DocumentReader &operator=(const DocumentReader &) = delete;

    // Reads one document. `bytes` may be given with SIMDJSON-style padding already in place
    // (`paddedCapacity` >= size + 64 readable bytes) to spare a copy of a large file.
    tl::expected<void, DecodingError> read(QByteArrayView bytes, ItemReader read,
                                           qsizetype paddedCapacity = 0);

private:
    struct Parser;
    std::unique_ptr<Parser> m_parser;
};

// Reads one document with a parser of its own; see DocumentReader::read.
tl::expected<void, DecodingError> readDocument(QByteArrayView bytes, ItemReader read,
                                               qsizetype paddedCapacity = 0);

template<typename T, typename Reader>
tl::expected<T, DecodingError> decode(QByteArrayView bytes, Reader &&read,
                                      qsizetype paddedCapacity = 0)
{
    std::optional<T> result;
    auto done = readDocument(
            bytes, [&](Value &root) { result.emplace(read(root)); }, paddedCapacity);
    if (!done)
        return tl::unexpected(done.error());
    return std::move(*result);
}

// ---- Objects read as a list of named fields ----
//
//     readObject(value, "attachment",
//                required("id", attachment.id),
//                optional("name", attachment.name),
//                required("messages", thread.messages, listOf(readWorkspaceMessage)));
//
// walks the object once and hands each key to the field of that name; a key no field names is
// checked and passed over. A required key that never came fails the document with its name. A key
// given twice is read twice; the last value counts.
//
// A field reads into a target, by the target's type (see ValueReader) or by a reader given after it
// (`T(Value &)` or `T(Value &, std::string_view key)`); or it runs an action of its own
// (`void(Value &)` or `void(Value &, std::string_view key)`). Kinds of field:
//   required: must be there; a null is read like any other value, so the typed readers refuse it.
//   optional: may be missing; a null leaves the target (or skips the action) as it was.
//   lenient:  for loosely shaped outside input: a value of another JSON type, null included,
//             resets the target to empty instead of failing; an action runs for any value.

// How a value of type T is read, and the JSON type it has.
template<typename T>
struct ValueReader;

template<>
struct ValueReader<QString> {
    static constexpr Type type = Type::string;
    static QString read(Value &value, std::string_view key) { return value.string(key); }
};

template<>
struct ValueReader<bool> {
    static constexpr Type type = Type::boolean;
    static bool read(Value &value, std::string_view key) { return value.boolean(key); }
};

template<>
struct ValueReader<qint64> {
    static constexpr Type type = Type::number;
    static qint64 read(Value &value, std::string_view key) { return value.int64(key); }
};

template<>
struct ValueReader<double> {
    static constexpr Type type = Type::number;
    static double read(Value &value, std::string_view key) { return value.number(key); }
};

template<>
struct ValueReader<QUuid> {
    static constexpr Type type = Type::string;
    static QUuid read(Value &value, std::string_view key) { return value.uuid(key); }
};

template<>
struct ValueReader<QUrl> {
    static constexpr Type type = Type::string;
    static QUrl read(Value &value, std::string_view key) { return value.url(key); }
};

template<>
struct ValueReader<QStringList> {
    static constexpr Type type = Type::array;
    static QStringList read(Value &value, std::string_view key) { return value.stringList(key); }
};

// An enumeration with raw values: one of them, exactly.
template<typename E>
requires std::is_enum_v<E>
struct ValueReader<E> {
    static constexpr Type type = Type::string;
    static E read(Value &value, std::string_view key)
    {
        const auto item = fromRaw<E>(value.string(key));
        if (!item)
            fail(QString::fromUtf8(key.data(), qsizetype(key.size()))
                 + QStringLiteral(": unknown value"));
        return *item;
    }
};

template<typename T>
T read(Value &value, std::string_view key)
{
    return ValueReader<T>::read(value, key);
}

enum class Presence { required, optional, lenient };

// A field's key, given as a string literal: its length is part of the type, so matching a key
// compiles to a length check and a comparison of a known number of bytes.
template<std::size_t N>
struct Key {
    const char *text;

    bool matches(std::string_view key) const
    {
        return key.size() == N && std::memcmp(key.data(), text, N) == 0;
    }
    std::string_view view() const { return {text, N}; }
};

template<Presence P, std::size_t N, typename Read>
struct Field {
    static constexpr Presence presence = P;
    Key<N> key;
    Read read; // void(Value &, std::string_view key)
};

namespace detail {

template<typename T>
struct Unwrapped {
    using type = T;
};
template<typename T>
struct Unwrapped<std::optional<T>> {
    using type = T;
};

template<typename F>
concept Action
        = std::is_invocable_v<F &, Value &> || std::is_invocable_v<F &, Value &, std::string_view>;

template<typename F>
decltype(auto) call(F &f, Value &value, std::string_view key)
{
    if constexpr (std::is_invocable_v<F &, Value &, std::string_view>)
        return f(value, key);
    else
        return f(value);
}

template<Presence P, std::size_t N, typename Read>
Field<P, N - 1, Read> makeField(const char (&key)[N], Read read)
{
    return {{key}, std::move(read)};
}

template<Presence P, std::size_t N, typename Target>
auto typedField(const char (&key)[N], Target &target)
{
    using T = typename Unwrapped<Target>::type;
    return makeField<P>(key, [&target](Value &value, std::string_view name) {
        target = ValueReader<T>::read(value, name);
    });
}

template<Presence P, std::size_t N, typename Target, typename Reader>
auto readerField(const char (&key)[N], Target &target, Reader reader)
{
    return makeField<P>(key, [&target, reader](Value &value, std::string_view name) {
        target = call(reader, value, name);
    });
}

template<Presence P, std::size_t N, typename F>
auto actionField(const char (&key)[N], F action)
{
    return makeField<P>(
            key, [action](Value &value, std::string_view name) { call(action, value, name); });
}

template<Presence P, std::size_t N, typename Read>
void readField(const Field<P, N, Read> &field, Value &value, std::string_view key)
{
    if constexpr (P == Presence::optional) {
        if (value.isNull())
            return;
    }
    field.read(value, key);
}

template<std::size_t... I, typename... Fields>
bool readNamed(std::index_sequence<I...>, std::string_view key, Value &value, std::uint32_t &seen,
               const Fields &...fields)
{
    return ((fields.key.matches(key) && (readField(fields, value, key), seen |= 1u << I, true))
            || ...);
}

template<std::size_t... I, typename... Fields>
void checkRequired(std::index_sequence<I...>, std::uint32_t seen, const Fields &...fields)
{
    (void)((Fields::presence != Presence::required || (seen & (1u << I))
            || (failMissing(fields.key.view()), false))
           && ...);
}

} // namespace detail

template<std::size_t N, typename Target>
requires(!detail::Action<Target>) auto required(const char (&key)[N], Target &target)
{
    return detail::typedField<Presence::required>(key, target);
}

template<std::size_t N, typename Target, typename Reader>
auto required(const char (&key)[N], Target &target, Reader reader)
{
    return detail::readerField<Presence::required>(key, target, std::move(reader));
}

template<std::size_t N, detail::Action F>
auto required(const char (&key)[N], F action)
{
    return detail::actionField<Presence::required>(key, std::move(action));
}

template<std::size_t N, typename Target>
requires(!detail::Action<Target>) auto optional(const char (&key)[N], Target &target)
{
    return detail::typedField<Presence::optional>(key, target);
}

template<std::size_t N, typename Target, typename Reader>
auto optional(const char (&key)[N], Target &target, Reader reader)
{
    return detail::readerField<Presence::optional>(key, target, std::move(reader));
}

template<std::size_t N, detail::Action F>
auto optional(const char (&key)[N], F action)
{
    return detail::actionField<Presence::optional>(key, std::move(action));
}

template<std::size_t N, typename Target>
requires(!detail::Action<Target>) auto lenient(const char (&key)[N], Target &target)
{
    using T = typename detail::Unwrapped<Target>::type;
    return detail::makeField<Presence::lenient>(key,
                                                [&target](Value &value, std::string_view name) {
                                                    if (value.type() == ValueReader<T>::type) {
                                                        target = ValueReader<T>::read(value, name);
                                                    } else {
                                                        target = Target();
                                                        value.skip();
                                                    }
                                                });
}

// Runs for every value, null included: the action looks at the type itself.
template<std::size_t N, detail::Action F>
auto lenient(const char (&key)[N], F action)
{
    return detail::actionField<Presence::lenient>(key, std::move(action));
}

// A reader of a list whose items `reader` reads.
template<typename Reader>
auto listOf(Reader reader)
{
    return [reader](Value &value, std::string_view key) {
        using Item = std::remove_cvref_t<decltype(detail::call(reader, value, key))>;
        QList<Item> list;
        value.forEachItem(key, [&](Value &item) { list.append(detail::call(reader, item, key)); });
        return list;
    };
}

// Reads the object `value` by `fields`; `what` names it in errors.
template<typename... Fields>
void readObject(Value &value, std::string_view what, const Fields &...fields)
{
    static_assert(sizeof...(Fields) <= 32);
    const auto indices = std::index_sequence_for<Fields...>();
    std::uint32_t seen = 0;
    value.forEachField(what, [&](std::string_view key, Value &field) {
        if (!detail::readNamed(indices, key, field, seen, fields...))
            field.skip();
    });
    detail::checkRequired(indices, seen, fields...);
}

// Reads a document that ought to be an object, by `read(root)` (which gives a T or a
// std::optional<T>). A valid document of another shape gives nothing; only invalid JSON fails.
template<typename T, typename Reader>
tl::expected<std::optional<T>, DecodingError> decodeObject(QByteArrayView bytes, Reader &&read)
{
    return decode<std::optional<T>>(bytes, [&](Value &root) -> std::optional<T> {
        if (root.type() != Type::object) {
            root.skip();
            return std::nullopt;
        }
        return read(root);
    });
}

} // namespace nimbra::json
