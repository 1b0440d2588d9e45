#include "platform/JsonCodec.h"

#include "support/TestSupport.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <cmath>

using namespace nimbra;
using namespace nimbra::json;

TEST(JsonWriter, NestingAndSeparators)
{
    JsonWriter writer;
    writer.beginObject();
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
        EXPECT_TRUE(QJsonDocument::fromJson("[" + json + "]").isArray()) << json.toStdString();
        const auto back = JsonCodec<QString>::decode(json);
        ASSERT_TRUE(back) << json.toStdString();
        EXPECT_EQ(*back, text);
    }
    EXPECT_EQ(JsonCodec<QString>::encode(QStringLiteral("a/\x01")), R"("a\/\u0001")");
    // A lone surrogate has no UTF-8 form and becomes U+FFFD rather than invalid output.
    EXPECT_EQ(*JsonCodec<QString>::decode(JsonCodec<QString>::encode(QString(QChar(0xd800)))),
              QString(QChar(0xfffd)));
}

TEST(JsonReader, StrictTypes)
{
    EXPECT_FALSE(JsonCodec<bool>::decode("1"));
    EXPECT_FALSE(JsonCodec<bool>::decode("\"true\""));
    EXPECT_TRUE(*JsonCodec<bool>::decode("true"));
    EXPECT_FALSE(JsonCodec<QString>::decode("\"unterminated"));
    EXPECT_FALSE(JsonCodec<QString>::decode("\"bad utf8 \xff\""));
    EXPECT_FALSE(JsonCodec<QStringList>::decode(R"(["a",1])"));
    EXPECT_EQ(*JsonCodec<QStringList>::decode(R"( ["a", "b"] )"), (QStringList{u"a"_qs, u"b"_qs}));
}

TEST(JsonReader, NumbersKeepTheirExactValue)
{
    const double values[]
            = {0.0, -0.0, 1e-7, 760000000.123456789, 1e21, 5e-324, 1.7976931348623157e308};
    for (double value : values) {
        JsonWriter writer;
        writer.beginArray().value(value).endArray();
        const auto back = decode<double>(writer.bytes(), [](Value &root) {
            double number = 0;
            root.forEachItem("array", [&](Value &item) { number = item.number("number"); });
            return number;
        });
        ASSERT_TRUE(back) << writer.bytes().toStdString();
        EXPECT_EQ(*back, value) << writer.bytes().toStdString();
        EXPECT_EQ(std::signbit(*back), std::signbit(value));
    }
    const auto integer = decode<qint64>("2.0", [](Value &root) { return root.int64("n"); });
    EXPECT_FALSE(integer) << "a version must be an integer token";
}

TEST(JsonReader, WholeDocumentMustBeValid)
{
    // Values under keys a reader ignores are checked too, and nothing may follow the root.
    auto readKnown = [](const QByteArray &json) {
        return decode<qint64>(json, [](Value &root) {
            qint64 known = 0;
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
        EXPECT_FALSE(read) << c.json.left(60).toStdString();
    }
    // The deepest nesting allowed, and null where null may be.
    const QByteArray deepest = "{\"known\":2,\"other\":" + nested(Value::maximumNesting - 1) + "}";
    EXPECT_EQ(readKnownFields(deepest), 2);
    EXPECT_EQ(readKnownFields(R"({"maybe":null,"known":3,"other":[null,"n"]})"), 3);
    EXPECT_EQ(readKnownFields(R"({"maybe":4,"known":3})"), 7);
}
