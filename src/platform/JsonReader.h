#pragma once

#include "platform/Errors.h"
#include "platform/FunctionRef.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>

#include <tl/expected.hpp>

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

namespace nimbra::json {

class Value;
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

// Tracks which required keys an object had.
template<std::size_t N>
class RequiredKeys {
public:
    explicit constexpr RequiredKeys(const std::string_view (&keys)[N])
    {
        for (std::size_t i = 0; i < N; ++i)
            m_keys[i] = keys[i];
    }
    // Marks the key at `index` of the list given to the constructor as present.
    void mark(std::size_t index) { m_seen |= 1u << index; }
    void check() const
    {
        for (std::size_t i = 0; i < N; ++i) {
            if (!(m_seen & (1u << i)))
                failMissing(m_keys[i]);
        }
    }

private:
    std::string_view m_keys[N];
    unsigned m_seen = 0;
};

} // namespace nimbra::json
