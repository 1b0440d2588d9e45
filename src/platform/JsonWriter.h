#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <functional>
#include <string_view>
#include <vector>

namespace nimbra::json {

// A compact JSON writer. Keys are written in the order they are given; callers that need sorted
// keys give them sorted. "/" is written as "\/" and non-ASCII text raw as UTF-8.
class JsonWriter {
public:
    // Receives the output in pieces; returns false to report a failed write.
    using Sink = std::function<bool(const char *data, qsizetype size)>;

    explicit JsonWriter(qsizetype reserve = 0);
    // Streams the output to `sink` whenever about `chunk` bytes have gathered; call finish() last.
    explicit JsonWriter(Sink sink, qsizetype chunk = 1 << 22);

    // Hands what is left to the sink; false when any piece could not be written.
    bool finish();
    // Bytes produced so far, streamed or not.
    qint64 totalBytes() const { return m_flushed + m_out.size(); }

    JsonWriter &beginObject();
    JsonWriter &endObject();
    JsonWriter &beginArray();
    JsonWriter &endArray();
    JsonWriter &key(std::string_view name);

    JsonWriter &value(QStringView text);
    JsonWriter &value(const QString &text) { return value(QStringView(text)); }
    JsonWriter &value(const char *) = delete;
    JsonWriter &value(bool flag);
    JsonWriter &value(qint64 number);
    JsonWriter &value(int number) { return value(qint64(number)); }
    JsonWriter &value(double number);
    JsonWriter &null();
    // Inserts an already encoded JSON value.
    JsonWriter &raw(const QByteArray &json);

    const QByteArray &bytes() const { return m_out; }
    QByteArray take() { return std::move(m_out); }

private:
    void separate();
    void appendEscaped(QStringView text);
    void flushIfFull();

    QByteArray m_out;
    Sink m_sink;
    qsizetype m_chunk = 0;
    qint64 m_flushed = 0;
    bool m_sinkFailed = false;
    std::vector<bool> m_needsComma; // one entry per open container
    bool m_afterKey = false;
};

// The writer's compact output laid out for people, as Foundation's pretty printer does: one member
// or element per line, two spaces per level, "key" : value, empty containers kept on one line.
// Strings are copied unchanged; white space outside them is dropped.
QByteArray prettyPrinted(QByteArrayView compact);

} // namespace nimbra::json
