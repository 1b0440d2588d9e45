/*
 * Builds JSON text by appending to one byte buffer and works out the commas from a stack with one
 * flag per open container. Keys, values and opening brackets first pass through separate(), and
 * closing brackets pop the stack, so begin and end calls must pair up. With a sink, a buffer that
 * has reached the chunk size is handed over and emptied, and finish() passes on the rest.
 * prettyPrinted() shares no state with the writer: it lays out finished JSON in one pass over its
 * bytes.
 */
#include "platform/JsonWriter.h"

#include "platform/Codecs.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nimbra::json {

JsonWriter::JsonWriter(qsizetype reserve)
{
    if (reserve > 0)
        m_out.reserve(reserve);
}

JsonWriter::JsonWriter(Sink sink, qsizetype chunk) : m_sink(std::move(sink)), m_chunk(chunk)
{
    // The size is checked only after a string or a closed object, so a piece can run past the
    // chunk. The extra quarter gives room for that: the default of 4194304 reserves 5242880 bytes.
    m_out.reserve(chunk + chunk / 4);
}

void JsonWriter::flushIfFull()
{
    if (m_sink && m_out.size() >= m_chunk)
        finish();
}

bool JsonWriter::finish()
{
    if (m_sink && !m_out.isEmpty()) {
        // After one failure the sink is not called again, but later pieces are still counted and
        // dropped, so the buffer does not pile up. Without a sink the bytes stay in place and the
        // result is true.
        if (!m_sinkFailed && !m_sink(m_out.constData(), m_out.size()))
            m_sinkFailed = true;
        m_flushed += m_out.size();
        m_out.resize(0); // keeps the buffer for the next piece
    }
    return !m_sinkFailed;
}

// Writes the comma due before the next item, if there is one. In {"a":1,"b":2} the first key finds
// false and sets it to true, the value 1 only clears m_afterKey, and the second key finds true and
// writes the comma. At the top level the stack is empty and nothing is written.
void JsonWriter::separate()
{
    if (m_afterKey) {
        m_afterKey = false;
        return;
    }
    if (!m_needsComma.empty()) {
        if (m_needsComma.back())
            m_out.append(',');
        m_needsComma.back() = true;
    }
}

JsonWriter &JsonWriter::beginObject()
{
    separate();
    m_out.append('{');
    // Pushed after separate(), which has to mark this object as an item of its parent, not of
    // itself.
    m_needsComma.push_back(false);
    return *this;
}

JsonWriter &JsonWriter::endObject()
{
    m_out.append('}');
    // Needs a matching beginObject(): pop_back() on an empty vector is undefined.
    m_needsComma.pop_back();
    flushIfFull();
    return *this;
}

JsonWriter &JsonWriter::beginArray()
{
    separate();
    m_out.append('[');
    m_needsComma.push_back(false);
    return *this;
}

JsonWriter &JsonWriter::endArray()
{
    m_out.append(']');
    m_needsComma.pop_back();
    return *this;
}

// The name is copied without escaping, so it must hold no quote, backslash or control character. A
// value or container has to follow, since m_afterKey suppresses the next comma.
JsonWriter &JsonWriter::key(std::string_view name)
{
    separate();
    m_out.append('"');
    m_out.append(name.data(), qsizetype(name.size()));
    m_out.append("\":", 2);
    m_afterKey = true;
    return *this;
}

JsonWriter &JsonWriter::value(QStringView text)
{
    separate();
    appendEscaped(text);
    return *this;
}

JsonWriter &JsonWriter::value(bool flag)
{
    separate();
    if (flag)
        m_out.append("true", 4);
    else
        m_out.append("false", 5);
    return *this;
}

JsonWriter &JsonWriter::value(qint64 number)
{
    separate();
    m_out.append(QByteArray::number(number));
    return *this;
}

JsonWriter &JsonWriter::value(double number)
{
    separate();
    m_out.append(codec::shortestDouble(number));
    return *this;
}

JsonWriter &JsonWriter::null()
{
    separate();
    m_out.append("null", 4);
    return *this;
}

// The bytes are not checked. Empty input would still count as an item and leave a key without its
// value.
JsonWriter &JsonWriter::raw(const QByteArray &json)
{
    separate();
    m_out.append(json);
    return *this;
}

void JsonWriter::appendEscaped(QStringView text)
{
    // Worst case: six bytes per UTF-16 unit ("\u001f"), plus the quotes.
    const qsizetype start = m_out.size();
    // Grown once up front so that the loop can write through a plain pointer with no bounds
    // checks; the surplus is cut off at the end.
    m_out.resize(start + text.size() * 6 + 2);
    char *out = m_out.data() + start;
    *out++ = '"';
    static constexpr char hex[] = "0123456789abcdef";
    const char16_t *p = text.utf16();
    const char16_t *const end = p + text.size();
    while (p < end) {
#if defined(__SSE2__)
        // Runs of plain ASCII: narrow 8 units at a time.
        while (end - p >= 8) {
            const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            // SSE2 compares 16-bit units as signed only. Adding -0x8000 to both sides flips the
            // top bit, which gives the unsigned order.
            const __m128i outside = _mm_or_si128(
                    _mm_cmpgt_epi16(_mm_add_epi16(units, _mm_set1_epi16(-0x8000)),
                                    _mm_set1_epi16(0x7f - 0x8000)), // unsigned > 0x7f
                    _mm_cmplt_epi16(units, _mm_set1_epi16(0x20)));
            const __m128i special
                    = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(units, _mm_set1_epi16('"')),
                                                _mm_cmpeq_epi16(units, _mm_set1_epi16('\\'))),
                                   _mm_cmpeq_epi16(units, _mm_set1_epi16('/')));
            // Stored whole; only the units before the first one that needs care are kept.
            _mm_storel_epi64(reinterpret_cast<__m128i *>(out), _mm_packus_epi16(units, units));
            const int mask = _mm_movemask_epi8(_mm_or_si128(outside, special));
            if (mask != 0) {
                // The mask has two bits per unit, hence the halving: in "abcd/efg" the slash sets
                // bits 8 and 9, so 8 / 2 = 4 units are kept. The slash itself goes through the
                // code below, and the next bytes overwrite the rest of the eight stored.
                const int plain = __builtin_ctz(unsigned(mask)) / 2;
                out += plain;
                p += plain;
                break;
            }
            out += 8;
            p += 8;
        }
        // The loop above may have used up the text exactly, as with 16 plain units; reading *p
        // would then pass the end.
        if (p == end)
            break;
#endif
        // Surrogates also lie above 0x800 but must be left to the pair handling below.
        if (*p >= 0x800 && !QChar::isSurrogate(*p)) {
            // A run of three-byte characters (CJK text).
            do {
                const char16_t u = *p++;
                *out++ = char(0xe0 | (u >> 12));
                *out++ = char(0x80 | ((u >> 6) & 0x3f));
                *out++ = char(0x80 | (u & 0x3f));
            } while (p < end && *p >= 0x800 && !QChar::isSurrogate(*p));
            continue;
        }
        const char16_t c = *p++;
        if (c < 0x80) {
            if (c >= 0x20 && c != '"' && c != '\\' && c != '/') {
                *out++ = char(c);
                continue;
            }
            *out++ = '\\';
            switch (c) {
            case '"': *out++ = '"'; break;
            case '\\': *out++ = '\\'; break;
            case '/': *out++ = '/'; break;
            case '\n': *out++ = 'n'; break;
            case '\r': *out++ = 'r'; break;
            case '\t': *out++ = 't'; break;
            case '\b': *out++ = 'b'; break;
            case '\f': *out++ = 'f'; break;
            default:
                *out++ = 'u';
                *out++ = '0';
                *out++ = '0';
                *out++ = hex[c >> 4];
                *out++ = hex[c & 0xf];
            }
        } else if (c < 0x800) {
            *out++ = char(0xc0 | (c >> 6));
            *out++ = char(0x80 | (c & 0x3f));
        } else if (QChar::isHighSurrogate(c) && p < end && QChar::isLowSurrogate(*p)) {
            // Takes the second half of the pair as well: d83d de00 is U+1F600 and becomes f0 9f 98
            // 80.
            const char32_t u = QChar::surrogateToUcs4(c, *p++);
            *out++ = char(0xf0 | (u >> 18));
            *out++ = char(0x80 | ((u >> 12) & 0x3f));
            *out++ = char(0x80 | ((u >> 6) & 0x3f));
            *out++ = char(0x80 | (u & 0x3f));
        } else {
            // A lone surrogate has no UTF-8 form; write U+FFFD in its place.
            const char32_t u = QChar::isSurrogate(c) ? 0xfffd : c;
            *out++ = char(0xe0 | (u >> 12));
            *out++ = char(0x80 | ((u >> 6) & 0x3f));
            *out++ = char(0x80 | (u & 0x3f));
        }
    }
    *out++ = '"';
    // Must come before the flush, or the sink would receive the unused tail too.
    m_out.truncate(out - m_out.constData());
    flushIfFull();
}

QByteArray prettyPrinted(QByteArrayView compact)
{
    QByteArray out;
    out.reserve(compact.size() + compact.size() / 2);
    qsizetype depth = 0;
    // Reads depth by reference, so the cases below change it before they call this.
    const auto newLine = [&] {
        out.append('\n');
        out.append(2 * depth, ' ');
    };
    const qsizetype size = compact.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char c = compact[i];
        switch (c) {
        case '"':
            // Copy the whole string, escapes included.
            out.append(c);
            for (++i; i < size; ++i) {
                out.append(compact[i]);
                // The byte after a backslash is taken along unseen, so an escaped quote does not
                // end the string, while the quote after an escaped backslash does.
                if (compact[i] == '\\' && i + 1 < size)
                    out.append(compact[++i]);
                else if (compact[i] == '"')
                    break;
            }
            break;
        case '{':
        case '[':
            out.append(c);
            // Only the very next byte is looked at, so an empty container stays on one line when
            // nothing stands between its brackets.
            if (i + 1 < size && compact[i + 1] == (c == '{' ? '}' : ']')) {
                out.append(compact[++i]);
                break;
            }
            ++depth;
            newLine();
            break;
        case '}':
        case ']':
            // Clamped so that a surplus closing bracket cannot make the indent negative.
            depth = std::max<qsizetype>(0, depth - 1);
            newLine();
            out.append(c);
            break;
        case ',':
            out.append(c);
            newLine();
            break;
        case ':': out.append(" : "); break;
        case ' ':
        case '\t':
        case '\n':
        case '\r': break;
        default: out.append(c);
        }
    }
    return out;
}

} // namespace nimbra::json
