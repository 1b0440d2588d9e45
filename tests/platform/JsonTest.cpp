/*
 * Checks a JSON writer and a strict reader against each other and against fixed texts. Documents
 * go in through decode, readDocument or a JsonCodec, which hand a callback the root Value; the
 * callback pulls out scalars, items or fields, and a failure anywhere in the document turns the
 * whole result into an error. The later tests build on this with readObject, which maps named keys
 * to the members of a record. Most tests are tables of documents, each with the outcome it must
 * have, so a new rule is usually one more row.
 */
#include "platform/JsonCodec.h"

#include "support/TestSupport.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace nimbra;
using namespace nimbra::json;

TEST(JsonWriter, NestingAndSeparators)
{
    JsonWriter writer;
    writer.beginObject();
    // Commas and colons are the writer's work: the calls name only values and brackets, and the
    // empty object and array must come out without a stray comma.
    writer.key("a").beginArray().value(1).value(true).null().beginObject().endObject().endArray();
    writer.key("b").value(0.25);
    writer.key("c").beginArray().endArray();
    writer.endObject();
    EXPECT_EQ(writer.bytes(), R"({"a":[1,true,null,{}],"b":0.25,"c":[]})");
}

TEST(JsonWriter, EscapesAndReadsBackEveryString)
{
    const QString texts[] = {
            QString(),
            QStringLiteral("plain"),
            QStringLiteral("\"\\/\b\f\n\r\t"),
            QString(QChar(0x01)) + QChar(0x1f) + QChar(0x7f),
            QStringLiteral("é中文😀\u2028\u0085"),
    };
    for (const QString &text : texts) {
        const QByteArray json = JsonCodec<QString>::encode(text);
        // A second parser judges the output, so an error shared by this writer and reader would
        // still show. The brackets are there because QJsonDocument traditionally accepts only an
        // array or object as its root.
        EXPECT_TRUE(QJsonDocument::fromJson("[" + json + "]").isArray()) << json.toStdString();
        const auto back = JsonCodec<QString>::decode(json);
        ASSERT_TRUE(back) << json.toStdString();
        EXPECT_EQ(*back, text);
    }
    // Pins the exact escapes, which the round trip above cannot do: an unescaped slash would read
    // back just as well.
    EXPECT_EQ(JsonCodec<QString>::encode(QStringLiteral("a/\x01")), R"("a\/\u0001")");
    // A lone surrogate has no UTF-8 form and becomes U+FFFD rather than invalid output.
    EXPECT_EQ(*JsonCodec<QString>::decode(JsonCodec<QString>::encode(QString(QChar(0xd800)))),
              QString(QChar(0xfffd)));
}

TEST(JsonReader, TopLevelValuesOfAnyKindParseButOnlyOneOfThem)
{
    struct Case {
        QByteArray text;
        bool parses;
    };
    const QList<Case> cases = {
            {"null", true}, {"\"x\"", true},     {" 5 ", true}, {"{}", true},
            {"", false},    {"1,2", false},      {"]", false},  {"[1],[2]", false},
            {"nul", false}, {"{\"a\":1", false},
    };
    // The callback skips the root whatever its type, so the outcome depends on the syntax alone: "
    // 5 " parses, while "1,2" fails for its second value.
    for (const Case &c : cases)
        EXPECT_EQ(readDocument(c.text, [](Value &root) { root.skip(); }).has_value(), c.parses)
                << c.text.constData();
    EXPECT_EQ(decode<bool>("null", [](Value &root) { return root.isNull(); }), true);
}

TEST(JsonReader, ScalarReadsOfARootObjectOrArrayFail)
{
    struct Case {
        const char *name;
        QByteArray json;
        // Returns nothing, so the value read is thrown away and the type error has to surface as a
        // failed readDocument.
        std::function<void(Value &)> read;
    };
    const Case cases[] = {
            {"Boolean of an object", "{}", [](Value &root) { root.boolean("root"); }},
            {"integer of an array", "[1]", [](Value &root) { root.int64("root"); }},
            {"number of an object", R"({"a":1})", [](Value &root) { root.number("root"); }},
            {"integral number of an array", "[]", [](Value &root) { root.integralNumber("root"); }},
            {"string of an object", "{}", [](Value &root) { root.string("root"); }},
    };
    for (const Case &c : cases)
        EXPECT_FALSE(readDocument(c.json, [&](Value &root) { c.read(root); })) << c.name;
    EXPECT_FALSE(JsonCodec<bool>::decode(" { } "));
    // An expected equals a plain value only if it holds that value, so a refused document would
    // not pass for false here. Asking isNull of an object is therefore no error, unlike the scalar
    // reads above.
    EXPECT_EQ(decode<bool>("{}", [](Value &root) { return root.isNull(); }), false);
}

TEST(JsonReader, StrictTypes)
{
    EXPECT_FALSE(JsonCodec<bool>::decode("1"));
    EXPECT_FALSE(JsonCodec<bool>::decode("\"true\""));
    EXPECT_TRUE(*JsonCodec<bool>::decode("true"));
    EXPECT_FALSE(JsonCodec<QString>::decode("\"unterminated"));
    // The byte 0xff cannot occur in UTF-8, so the string is refused instead of being read with a
    // replacement character.
    EXPECT_FALSE(JsonCodec<QString>::decode("\"bad utf8 \xff\""));
    // One item of the wrong type refuses the whole list; the "a" before it is not returned.
    EXPECT_FALSE(JsonCodec<QStringList>::decode(R"(["a",1])"));
    EXPECT_EQ(*JsonCodec<QStringList>::decode(R"( ["a", "b"] )"), (QStringList{u"a"_qs, u"b"_qs}));
}

TEST(JsonReader, NumbersKeepTheirExactValue)
{
    // Includes both zeros, the smallest positive double (5e-324) and the largest finite one, where
    // a writer with too few digits or a careless reader would lose the value.
    const double values[]
            = {0.0, -0.0, 1e-7, 760000000.123456789, 1e21, 5e-324, 1.7976931348623157e308};
    for (double value : values) {
        JsonWriter writer;
        writer.beginArray().value(value).endArray();
        const auto back = decode<double>(writer.bytes(), [](Value &root) {
            double number = 0;
            // The number is written inside an array, so it is read back as that array's single
            // item.
            root.forEachItem("array", [&](Value &item) { number = item.number("number"); });
            return number;
        });
        ASSERT_TRUE(back) << writer.bytes().toStdString();
        EXPECT_EQ(*back, value) << writer.bytes().toStdString();
        // Needed beside the comparison above because -0.0 == 0.0 is true; only the sign bit shows
        // that the minus survived.
        EXPECT_EQ(std::signbit(*back), std::signbit(value));
    }
    // int64 goes by the form of the token, not its value, so 2.0 is refused here although
    // integralNumber accepts it as 2.
    const auto integer = decode<qint64>("2.0", [](Value &root) { return root.int64("n"); });
    EXPECT_FALSE(integer) << "a version must be an integer token";
}

TEST(JsonReader, WholeDocumentMustBeValid)
{
    // Values under keys a reader ignores are checked too, and nothing may follow the root.
    auto readKnown = [](const QByteArray &json) {
        return decode<qint64>(json, [](Value &root) {
            qint64 known = 0;
            // The callback has to deal with every field, either reading it or skipping it; known
            // stays 0 if its key does not occur.
            root.forEachField("root", [&](std::string_view key, Value &field) {
                if (key == "known")
                    known = field.int64(key);
                else
                    field.skip();
            });
            return known;
        });
    };
    EXPECT_EQ(*readKnown(R"({"known":3,"other":{"a":[1,"x",null,true,{"b":-1.5e3}]}} )"), 3);
    // Apart from the empty text, each of these holds a readable "known":3, so the refusal must
    // come from the ignored value or from what follows the root.
    const char *bad[] = {
            R"({"known":3,"other":tru})",
            R"({"known":3,"other":"\q"})",
            R"({"known":3,"other":"\ud800"})",
            R"({"known":3,"other":[1,]})",
            R"({"known":3} x)",
            R"({"known":3}{"known":4})",
            "{\"known\":3,\"other\":\"raw\ttab\"}",
            "",
    };
    for (const char *json : bad)
        EXPECT_FALSE(readKnown(json)) << json;
}

namespace {

// Reads the document's root object: the sum of "known" and, unless null, "maybe"; every other key
// is asked whether it is null and then skipped.
tl::expected<qint64, DecodingError> readKnownFields(QByteArrayView json)
{
    // "known" is tested first and read without a null check. For other keys the order matters:
    // isNull has to come before the "maybe" branch, or a null there would reach int64.
    return decode<qint64>(json, [](Value &root) {
        qint64 known = 0;
        root.forEachField("root", [&](std::string_view key, Value &field) {
            if (key == "known")
                known += field.int64(key);
            else if (field.isNull())
                return;
            else if (key == "maybe")
                known += field.int64(key);
            else
                field.skip();
        });
        return known;
    });
}

// Wraps inner in the given number of arrays: nested(2) gives [[1]].
QByteArray nested(int levels, const QByteArray &inner = "1")
{
    return QByteArray(levels, '[') + inner + QByteArray(levels, ']');
}

} // namespace

TEST(JsonReader, MalformedDocumentsFailWithoutEndingTheProcess)
{
    struct Case {
        const char *name;
        QByteArray json;
    };
    // The first group guards the null check, which must not accept a value on its first letter:
    // "nx" and "nulll" have to fail as surely as "n". In the deep object case the replace turns
    // each brace into {"a": so that every level has a key. Recursion without a limit could exhaust
    // the stack on the deep cases and end the test program instead of returning an error.
    const Case cases[] = {
            // Values that start like null.
            {"n under an unknown key", R"({"x":n})"},
            {"nul", R"({"known":1,"other":nul})"},
            {"nx", R"({"maybe":nx})"},
            {"nulll", R"({"maybe":nulll})"},
            {"n in a skipped array", R"({"other":[1,n]})"},
            // A string where a value should have ended, and brackets that do not match.
            {"string then colon", R"({"x":"a":["b"}]})"},
            {"string then colon, read", R"({"known":1,"other":"a":1})"},
            {"two strings", R"({"other":["a" "b"]})"},
            {"string then string key", R"({"other":"b" "c":1})"},
            {"array closed by a brace", R"({"other":["x"}]})"},
            {"object closed by a bracket", R"({"other":{"b":"c"]})"},
            {"unclosed in a skipped value", R"({"other":[[1,2]})"},
            // Nesting far beyond any real document.
            {"deep arrays", QByteArray("{\"other\":" + nested(31000) + "}")},
            {"deep objects",
             QByteArray("{\"other\":" + QByteArray(31000, '{').replace("{", "{\"a\":") + "1"
                        + QByteArray(31000, '}') + "}")},
            {"one level too deep", QByteArray("{\"other\":" + nested(Value::maximumNesting) + "}")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = readKnownFields(c.json);
        // The deep documents run to more than 60000 bytes, so the message shows just the start.
        EXPECT_FALSE(read) << c.json.left(60).toStdString();
    }
    // The deepest nesting allowed, and null where null may be.
    const QByteArray deepest = "{\"known\":2,\"other\":" + nested(Value::maximumNesting - 1) + "}";
    // The root object takes one level itself, so maximumNesting - 1 arrays inside it reach the
    // limit exactly, while the maximumNesting arrays in the table above go one past it.
    EXPECT_EQ(readKnownFields(deepest), 2);
    EXPECT_EQ(readKnownFields(R"({"maybe":null,"known":3,"other":[null,"n"]})"), 3);
    // Both keys add to the sum: 4 + 3 = 7.
    EXPECT_EQ(readKnownFields(R"({"maybe":4,"known":3})"), 7);
}

namespace {

enum class Shade { light, dark };

} // namespace

// Ties each Shade to its text in JSON, matched with case, so "Dark" is refused. The unnamed
// namespace is closed around this because a template of nimbra cannot be specialized from inside
// an unrelated namespace.
template<>
struct nimbra::RawValues<Shade> {
    static constexpr std::array cases
            = {std::pair{Shade::light, "light"}, std::pair{Shade::dark, "dark"}};
};

namespace {

// A record with a field of every kind.
struct Sample {
    QString name;
    qint64 count = 0;
    Shade shade = Shade::light;
    std::optional<QString> note;
    QList<qint64> sizes;
    std::optional<bool> flag; // lenient
    int actions = 0; // how often the "ping" action ran

    // Compares every member, actions included, so a case also fails if the "ping" action ran too
    // often or not at all.
    bool operator==(const Sample &) const = default;
};

// Reads one record through the three kinds of field. A required key must be present and of its
// type; an optional one may be absent or null, which leaves the member as it was, but a wrong type
// is refused; a lenient one also takes a wrong type as absent. Keys may come in any order in the
// document, while missing ones are reported in the order of the arguments here, so {} complains of
// name and not of count.
tl::expected<Sample, DecodingError> readSample(QByteArrayView json)
{
    return decode<Sample>(json, [](Value &root) {
        Sample sample;
        readObject(root, "sample", required("name", sample.name), required("count", sample.count),
                   optional("shade", sample.shade), optional("note", sample.note),
                   optional("sizes", sample.sizes,
                            listOf([](Value &item) { return item.int64("size"); })),
                   lenient("flag", sample.flag), optional("ping", [&](Value &value) {
                       // The action has to consume the value itself; skip takes any type, so {}, 1
                       // and [] each count as one run. A null counts as absent and does not run
                       // it.
                       value.skip();
                       ++sample.actions;
                   }));
        return sample;
    });
}

} // namespace

TEST(ObjectReader, ReadsNamedFieldsOnce)
{
    struct Case {
        const char *name;
        QByteArray json;
        std::optional<Sample> expected; // none: refused
        QString reason = {}; // part of the refusal's reason
    };
    const Sample minimal{.name = u"n"_qs, .count = 2};
    // Changes a copy of minimal, so a case spells out just the members that differ from it.
    const auto with = [&](auto change) {
        Sample sample = minimal;
        change(sample);
        return sample;
    };
    // Repeated keys depend on the kind of field and on the later value. "flag":true followed by
    // "flag":1 ends as absent, because the lenient field takes the wrong type as no value, whereas
    // "note":"x" followed by null keeps "x". Being overwritten does not excuse an earlier value:
    // "name":1 is refused even though a good name follows.
    const std::vector<Case> cases = {
            {"required only", R"({"count":2,"name":"n"})", minimal},
            {"every field",
             R"({"name":"n","count":2,"shade":"dark","note":"x","sizes":[1,2],"flag":true,"ping":{}})",
             with([](Sample &s) {
                 s.shade = Shade::dark;
                 s.note = u"x"_qs;
                 s.sizes = {1, 2};
                 s.flag = true;
                 s.actions = 1;
             })},
            {"unknown keys are passed over", R"({"name":"n","other":[1,{"a":null}],"count":2})",
             minimal},
            {"missing required key", R"({"name":"n"})", std::nullopt, u"missing key count"_qs},
            {"first missing key in field order", R"({})", std::nullopt, u"missing key name"_qs},
            {"null required key", R"({"name":null,"count":2})", std::nullopt,
             u"name: expected a string"_qs},
            {"null optional keys read as absent",
             R"({"name":"n","count":2,"shade":null,"note":null,"sizes":null,"ping":null})",
             minimal},
            {"optional of the wrong type", R"({"name":"n","count":2,"note":1})", std::nullopt,
             u"note: expected a string"_qs},
            {"unknown raw value", R"({"name":"n","count":2,"shade":"Dark"})", std::nullopt,
             u"shade: unknown value"_qs},
            {"bad list item", R"({"name":"n","count":2,"sizes":[1,"2"]})", std::nullopt,
             u"size: expected an integer"_qs},
            {"lenient of another type reads as absent", R"({"name":"n","count":2,"flag":"yes"})",
             minimal},
            {"a key given twice: the last counts", R"({"name":"a","count":2,"name":"n"})", minimal},
            {"a lenient key given twice: the last counts",
             R"({"name":"n","count":2,"flag":true,"flag":1})", minimal},
            {"a null after a value leaves it", R"({"name":"n","count":2,"note":"x","note":null})",
             with([](Sample &s) { s.note = u"x"_qs; })},
            {"an action runs for each occurrence", R"({"name":"n","count":2,"ping":1,"ping":[]})",
             with([](Sample &s) { s.actions = 2; })},
            {"every occurrence must read", R"({"name":1,"count":2,"name":"n"})", std::nullopt},
            {"unknown keys are checked", R"({"name":"n","count":2,"other":[1,]})", std::nullopt},
            {"lenient values are checked", R"({"name":"n","count":2,"flag":nul})", std::nullopt},
            {"not an object", R"(["name","n"])", std::nullopt, u"sample: expected an object"_qs},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = readSample(c.json);
        if (c.expected) {
            ASSERT_TRUE(read) << read.error().reason.toStdString();
            EXPECT_EQ(*read, *c.expected);
        } else {
            ASSERT_FALSE(read);
            // Matches part of the reason, so the rest of the wording can change freely. Cases that
            // give no reason check the refusal alone.
            EXPECT_TRUE(read.error().reason.contains(c.reason))
                    << read.error().reason.toStdString();
        }
    }
}

TEST(JsonReader, IntegralNumbersFitSixtyFourBitsWhateverTheirForm)
{
    struct Case {
        QByteArray json;
        std::optional<qint64> expected;
    };
    // Plain integer tokens are exact up to both ends of the range, but a fraction or exponent goes
    // through a double. So 9007199254740993.0, which is 2^53 + 1, comes back as 2^53, the nearest
    // double. The range is lopsided: -9.223372036854775808e18 is -2^63 and fits, while the same
    // number without the minus is 2^63, one more than the maximum, and is refused. 1e400 is beyond
    // any finite double.
    const std::vector<Case> cases = {
            {"2", 2},
            {"2.0", 2},
            {"1e3", 1000},
            {"-0", 0},
            {"-0.0", 0},
            {"9223372036854775807", std::numeric_limits<qint64>::max()},
            {"-9223372036854775808", std::numeric_limits<qint64>::min()},
            {"-9.223372036854775808e18", std::numeric_limits<qint64>::min()},
            {"9007199254740993.0", 9007199254740992}, // the nearest double
            {"1.5", std::nullopt},
            {"1e-3", std::nullopt},
            {"9223372036854775808", std::nullopt},
            {"9.223372036854775808e18", std::nullopt},
            {"1e400", std::nullopt},
            {"\"1\"", std::nullopt},
            {"true", std::nullopt},
            {"null", std::nullopt},
    };
    for (const Case &c : cases) {
        const auto read
                = decode<qint64>(c.json, [](Value &root) { return root.integralNumber("n"); });
        // Folds the result into an optional, so one comparison covers both outcomes; which error
        // was reported is not checked.
        EXPECT_EQ(read ? std::optional(*read) : std::nullopt, c.expected) << c.json.constData();
    }
}
