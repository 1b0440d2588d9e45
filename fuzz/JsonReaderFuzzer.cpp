// The JSON reader under every store: it accepts only valid JSON, and every valid document within
// its nesting limit (numbers simdjson itself refuses aside); its strings and lists read back as
// written.
#include "support/FuzzSupport.h"
#include "support/JsonOracle.h"

#include "platform/JsonCodec.h"

#include <simdjson.h>

using namespace nimbra;
using namespace nimbra::json;

namespace {

// Asks every value of an object whether it is null (as readers of optional keys do) and then
// skips it; reads the root as a whole when it is no object.
void readAll(Value &value)
{
    value.skip();
}

void readFields(Value &root)
{
    root.forEachField("root", [](std::string_view, Value &field) {
        if (!field.isNull())
            readAll(field);
    });
}

// The depth of the deepest container, counted on the validator's tree.
int depthOf(simdjson::dom::element element)
{
    int deepest = 0;
    simdjson::dom::array array;
    simdjson::dom::object object;
    if (!element.get_array().get(array)) {
        for (auto item : array)
            deepest = std::max(deepest, depthOf(item));
        return deepest + 1;
    }
    if (!element.get_object().get(object)) {
        for (auto field : object)
            deepest = std::max(deepest, depthOf(field.value));
        return deepest + 1;
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto skipped = readDocument(bytes, [](Value &root) { readAll(root); });
    simdjson::dom::element document;
    simdjson::dom::parser validator;
    const fuzz::JsonVerdict verdict = fuzz::judgeJson(bytes, validator, document);
    FUZZ_CHECK(!skipped || fuzz::isAcceptable(verdict),
               QStringLiteral("accepted JSON that is not valid"));
    const bool valid = verdict == fuzz::JsonVerdict::valid;
    if (valid && depthOf(document) <= Value::maximumNesting) {
        FUZZ_CHECK(skipped, QStringLiteral("refused valid JSON: ") + skipped.error().reason);
    }
    if (valid && document.is_object() && depthOf(document) <= Value::maximumNesting) {
        const auto fields = readDocument(bytes, [](Value &root) { readFields(root); });
        FUZZ_CHECK(fields, QStringLiteral("refused valid JSON: ") + fields.error().reason);
    }

    if (const auto text = JsonCodec<QString>::decode(bytes)) {
        const auto back = JsonCodec<QString>::decode(JsonCodec<QString>::encode(*text));
        FUZZ_CHECK(back && *back == *text, QStringLiteral("a string did not read back"));
    }
    if (const auto list = JsonCodec<QStringList>::decode(bytes)) {
        const auto back = JsonCodec<QStringList>::decode(JsonCodec<QStringList>::encode(*list));
        FUZZ_CHECK(back && *back == *list, QStringLiteral("a list did not read back"));
    }
    return 0;
}
