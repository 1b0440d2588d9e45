/*
 * Judges JSON with a full parse, and repeats it on a copy with shortened digit runs when a number
 * was the obstacle.
 */
#include "JsonOracle.h"

#include <QByteArray>

namespace nimbra::fuzz {

JsonVerdict judgeJson(QByteArrayView bytes, simdjson::dom::parser &parser,
                      simdjson::dom::element &document)
{
    QByteArray shorter;
    shorter.reserve(bytes.size());
    qsizetype digits = 0;
    for (const char c : bytes) {
        digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
        // Drops the 16th and later digits of a run: 18 digits in a row leave 15, and the differing
        // sizes then set longDigitRuns. Digits inside strings count too.
        if (digits <= 15)
            shorter += c;
    }
    const bool longDigitRuns = shorter.size() != bytes.size();
    const simdjson::padded_string padded(bytes.data(), size_t(bytes.size()));
    const auto error = parser.parse(padded).get(document);
    if (!error)
        return longDigitRuns ? JsonVerdict::validWithShortenedNumbers : JsonVerdict::valid;
    if (error != simdjson::NUMBER_ERROR || !longDigitRuns)
        return JsonVerdict::invalid;
    return parser.parse(shorter.constData(), size_t(shorter.size())).get(document)
            ? JsonVerdict::invalid
            : JsonVerdict::validWithShortenedNumbers;
}

} // namespace nimbra::fuzz
