#include "platform/JsonReader.h"

#include "platform/Codecs.h"

#include <simdjson.h>

#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nimbra::json {

namespace ondemand = simdjson::ondemand;

namespace {

QString name(std::string_view what)
{
    return QString::fromUtf8(what.data(), qsizetype(what.size()));
}

[[noreturn]] void failType(std::string_view what, const char *expected)
{
    fail(name(what) + QStringLiteral(": expected ") + QLatin1StringView(expected));
}

ondemand::value &impl(std::byte *storage)
{
    return *std::launder(reinterpret_cast<ondemand::value *>(storage));
}

int hexDigit(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

char16_t readHex4(const uint8_t *p)
{
    int value = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hexDigit(p[i]);
        if (digit < 0)
            fail(QStringLiteral("bad \\u escape"));
        value = value * 16 + digit;
    }
    return char16_t(value);
}

// Decodes one JSON string token (from its opening quote; the parser has validated its UTF-8)
// straight into a QString, unescaping on the way. Each input byte yields at most one UTF-16 unit,
// so the token's length bounds the result; the slack of 16 units lets blocks be stored whole. The
// input is padded, so reading ahead in 16-byte blocks stays inside the buffer.
QString decodeStringToken(std::string_view token)
{
    QString result(qsizetype(token.size()) + 16, Qt::Uninitialized);
    char16_t *const start = reinterpret_cast<char16_t *>(result.data());
    char16_t *out = start;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(token.data()) + 1;
    for (;;) {
#if defined(__SSE2__)
        // Plain ASCII: widen 16 bytes at a time, up to the first byte that needs a closer look.
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i special = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                             _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
                _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20))); // also catches bytes >= 0x80
        const __m128i zero = _mm_setzero_si128();
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_unpacklo_epi8(bytes, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 8), _mm_unpackhi_epi8(bytes, zero));
        const int mask = _mm_movemask_epi8(special);
        if (mask == 0) {
            p += 16;
            out += 16;
            continue;
        }
        const int plain = __builtin_ctz(unsigned(mask));
        p += plain;
        out += plain;
#endif
        uint8_t c = *p;
        if (c >= 0x80) {
            // A run of multi-byte characters (CJK text is mostly three-byte ones).
            do {
                if (c >= 0xe0 && c < 0xf0) {
                    *out++ = char16_t(((c & 0x0f) << 12) | ((p[1] & 0x3f) << 6) | (p[2] & 0x3f));
                    p += 3;
                } else if (c < 0xe0) {
                    *out++ = char16_t(((c & 0x1f) << 6) | (p[1] & 0x3f));
                    p += 2;
                } else {
                    const char32_t u = ((c & 0x07) << 18) | ((p[1] & 0x3f) << 12)
                            | ((p[2] & 0x3f) << 6) | (p[3] & 0x3f);
                    *out++ = QChar::highSurrogate(u);
                    *out++ = QChar::lowSurrogate(u);
                    p += 4;
                }
                c = *p;
            } while (c >= 0x80);
            continue;
        }
        if (c == '"')
            break;
        if (c < 0x20)
            fail(QStringLiteral("control character in a string"));
        if (c != '\\') {
            *out++ = c;
            ++p;
            continue;
        }
        const uint8_t e = p[1];
        p += 2;
        switch (e) {
        case '"': *out++ = u'"'; break;
        case '\\': *out++ = u'\\'; break;
        case '/': *out++ = u'/'; break;
        case 'b': *out++ = u'\b'; break;
        case 'f': *out++ = u'\f'; break;
        case 'n': *out++ = u'\n'; break;
        case 'r': *out++ = u'\r'; break;
        case 't': *out++ = u'\t'; break;
        case 'u': {
            const char16_t unit = readHex4(p);
            p += 4;
            if (QChar::isHighSurrogate(unit)) {
                if (p[0] != '\\' || p[1] != 'u')
                    fail(QStringLiteral("lone surrogate escape"));
                const char16_t low = readHex4(p + 2);
                if (!QChar::isLowSurrogate(low))
                    fail(QStringLiteral("lone surrogate escape"));
                p += 6;
                *out++ = unit;
                *out++ = low;
            } else if (QChar::isLowSurrogate(unit)) {
                fail(QStringLiteral("lone surrogate escape"));
            } else {
                *out++ = unit;
            }
            break;
        }
        default: fail(QStringLiteral("bad escape"));
        }
    }
    const qsizetype length = out - start;
    result.resize(length);
    // Text that is not ASCII needs far less than its byte count: give the rest back.
    if (result.capacity() - length > 64)
        result.squeeze();
    return result;
}

template<typename T>
T check(simdjson::simdjson_result<T> &&result, std::string_view what, const char *expected)
{
    T value;
    if (std::move(result).get(value))
        failType(what, expected);
    return value;
}

} // namespace

void fail(const QString &reason)
{
    throw DecodeFailure{reason};
}

void failMissing(std::string_view key)
{
    fail(QStringLiteral("missing key ") + name(key));
}

Value::Value(const void *simdjsonValue, int depth) : m_depth(depth)
{
    static_assert(sizeof(ondemand::value) <= sizeof(m_value));
    static_assert(readAheadPadding >= qsizetype(simdjson::SIMDJSON_PADDING));
    static_assert(std::is_trivially_destructible_v<ondemand::value>);
    static_assert(std::is_trivially_copyable_v<ondemand::value>);
    new (m_value) ondemand::value(*static_cast<const ondemand::value *>(simdjsonValue));
}

// At depth 0 a value is the root, an object or an array (a scalar root is read inside an array).
// The parser's scalar reads must never run on it: they assume a value below the root, and in a
// release build a broken assumption is undefined behaviour. So each one refuses the root itself.
bool Value::isNull()
{
    if (m_depth == 0)
        return false;
    // A value that starts like null but is not one ("nul", "nx") is an error, not "not null".
    bool null = false;
    if (impl(m_value).is_null().get(null))
        fail(QStringLiteral("malformed null"));
    return null;
}

QString Value::string(std::string_view what)
{
    // The raw token runs from the opening quote to the next structural character, so it bounds
    // the string's length. Taking the string moves past it: the parser then checks that what
    // follows may follow a value.
    const std::string_view token = impl(m_value).raw_json_token();
    ondemand::raw_json_string raw;
    if (token.empty() || token.front() != '"' || impl(m_value).get_raw_json_string().get(raw))
        failType(what, "a string");
    return decodeStringToken(token);
}

bool Value::boolean(std::string_view what)
{
    if (m_depth == 0)
        failType(what, "a Boolean");
    return check(impl(m_value).get_bool(), what, "a Boolean");
}

qint64 Value::int64(std::string_view what)
{
    if (m_depth == 0)
        failType(what, "an integer");
    return check(impl(m_value).get_int64(), what, "an integer");
}

double Value::number(std::string_view what)
{
    if (m_depth == 0)
        failType(what, "a number");
    return check(impl(m_value).get_double(), what, "a number");
}

QUuid Value::uuid(std::string_view what)
{
    const auto parsed = codec::parseUuid(string(what));
    if (!parsed)
        fail(name(what) + QStringLiteral(": not a UUID"));
    return *parsed;
}

QUrl Value::url(std::string_view what)
{
    const auto parsed = codec::parseUrl(string(what));
    if (!parsed)
        fail(name(what) + QStringLiteral(": not a URL"));
    return *parsed;
}

QStringList Value::stringList(std::string_view what)
{
    QStringList list;
    forEachItem(what, [&](Value &item) { list.append(item.string(what)); });
    return list;
}

void Value::forEachField(std::string_view what, FieldReader read)
{
    if (m_depth >= maximumNesting)
        fail(name(what) + QStringLiteral(": nested too deeply"));
    auto object = check(impl(m_value).get_object(), what, "an object");
    for (auto field : object) {
        ondemand::field entry;
        if (std::move(field).get(entry))
            fail(name(what) + QStringLiteral(": malformed object"));
        std::string_view key;
        if (entry.unescaped_key().get(key))
            fail(name(what) + QStringLiteral(": malformed key"));
        ondemand::value inner = entry.value();
        Value value(&inner, m_depth + 1);
        read(key, value);
    }
}

void Value::forEachItem(std::string_view what, ItemReader read)
{
    if (m_depth >= maximumNesting)
        fail(name(what) + QStringLiteral(": nested too deeply"));
    auto array = check(impl(m_value).get_array(), what, "an array");
    for (auto item : array) {
        ondemand::value inner;
        if (std::move(item).get(inner))
            fail(name(what) + QStringLiteral(": malformed array"));
        Value value(&inner, m_depth + 1);
        read(value);
    }
}

Type Value::type()
{
    ondemand::json_type type;
    if (impl(m_value).type().get(type))
        fail(QStringLiteral("malformed value"));
    switch (type) {
    case ondemand::json_type::object: return Type::object;
    case ondemand::json_type::array: return Type::array;
    case ondemand::json_type::string: return Type::string;
    case ondemand::json_type::number: return Type::number;
    case ondemand::json_type::boolean: return Type::boolean;
    case ondemand::json_type::null: break;
    }
    return Type::null;
}

qint64 Value::integralNumber(std::string_view what)
{
    if (m_depth == 0)
        failType(what, "a number");
    // A failed read leaves the value where it was, so the second one sees the same token.
    int64_t integer = 0;
    if (!impl(m_value).get_int64().get(integer))
        return integer;
    const double number = check(impl(m_value).get_double(), what, "a number");
    // 2^63 is the first double beyond the range; every double below it that has no fraction fits.
    if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0)
        || number != std::trunc(number))
        fail(name(what) + QStringLiteral(": not a 64-bit integer"));
    return qint64(number);
}

void Value::skip()
{
    // Reading every part is what checks it; ignored keys must be valid JSON too.
    switch (type()) {
    case Type::object:
        forEachField("value", [](std::string_view, Value &inner) { inner.skip(); });
        break;
    case Type::array: forEachItem("value", [](Value &inner) { inner.skip(); }); break;
    case Type::string: string("value"); break;
    case Type::number: number("value"); break;
    case Type::boolean: boolean("value"); break;
    case Type::null:
        if (!isNull())
            fail(QStringLiteral("malformed null"));
        break;
    }
}

std::string_view Value::objectText(std::string_view what)
{
    auto object = check(impl(m_value).get_object(), what, "an object");
    std::string_view text;
    if (object.raw_json().get(text))
        fail(name(what) + QStringLiteral(": malformed object"));
    return text;
}

struct DocumentReader::Parser {
    ondemand::parser parser;
};

DocumentReader::DocumentReader() : m_parser(std::make_unique<Parser>())
{ }

DocumentReader::~DocumentReader() = default;

tl::expected<void, DecodingError> readDocument(QByteArrayView bytes, ItemReader read,
                                               qsizetype paddedCapacity)
{
    return DocumentReader().read(bytes, read, paddedCapacity);
}

tl::expected<void, DecodingError> DocumentReader::read(QByteArrayView bytes, ItemReader read,
                                                       qsizetype paddedCapacity)
{
    // A document whose root is a scalar is read as the one item of an array around it.
    qsizetype first = 0;
    while (first < bytes.size()
           && (bytes[first] == ' ' || bytes[first] == '\n' || bytes[first] == '\r'
               || bytes[first] == '\t'))
        ++first;
    const bool scalarRoot = first < bytes.size() && bytes[first] != '{' && bytes[first] != '[';

    simdjson::padded_string copy;
    simdjson::padded_string_view view;
    if (scalarRoot) {
        std::string wrapped;
        wrapped.reserve(size_t(bytes.size()) + 2);
        wrapped.append(1, '[').append(bytes.data(), size_t(bytes.size())).append(1, ']');
        copy = simdjson::padded_string(wrapped);
        view = copy;
    } else if (paddedCapacity >= bytes.size() + qsizetype(simdjson::SIMDJSON_PADDING)) {
        view = simdjson::padded_string_view(bytes.data(), size_t(bytes.size()),
                                            size_t(paddedCapacity));
    } else {
        copy = simdjson::padded_string(bytes.data(), size_t(bytes.size()));
        view = copy;
    }

    ondemand::parser &parser = m_parser->parser;
    try {
        ondemand::document document;
        if (auto error = parser.iterate(view).get(document))
            return tl::unexpected(
                    DecodingError{QString::fromLatin1(simdjson::error_message(error))});
        ondemand::value root;
        if (auto error = document.get_value().get(root))
            return tl::unexpected(
                    DecodingError{QString::fromLatin1(simdjson::error_message(error))});
        Value value(&root);
        if (scalarRoot) {
            int items = 0;
            value.forEachItem("document", [&](Value &item) {
                if (items++ == 0)
                    read(item);
            });
            if (items != 1)
                fail(QStringLiteral("more than one value"));
        } else {
            read(value);
        }
        // The root value must be the whole document: nothing but whitespace may follow it.
        std::string_view rootText;
        if (document.raw_json().get(rootText))
            fail(QStringLiteral("malformed document"));
        const char *end = view.data() + view.length();
        for (const char *p = rootText.data() + rootText.size(); p < end; ++p) {
            if (*p != ' ' && *p != '\n' && *p != '\r' && *p != '\t')
                fail(QStringLiteral("trailing content after the document"));
        }
    } catch (const DecodeFailure &failure) {
        return tl::unexpected(DecodingError{failure.reason});
    }
    return {};
}

} // namespace nimbra::json
