#pragma once

#include <QByteArrayView>

#include <simdjson.h>

namespace nimbra::fuzz {

enum class JsonVerdict {
    valid,
    // Valid, or valid once digit runs longer than 15 are shortened: JSON allows any number of
    // digits, but simdjson's parsers disagree on such numbers (integers beyond 64 bits, exponents
    // of many digits), and the reader may take them as doubles or refuse them.
    validWithShortenedNumbers,
    invalid,
};

// Whether the bytes are one valid JSON document, by simdjson's full (DOM) parser, an
// implementation independent of the reader's. `document` is the parsed tree, alive as long as
// `parser`.
JsonVerdict judgeJson(QByteArrayView bytes, simdjson::dom::parser &parser,
                      simdjson::dom::element &document);

inline bool isAcceptable(JsonVerdict verdict)
{
    return verdict != JsonVerdict::invalid;
}

} // namespace nimbra::fuzz
