#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <string_view>
#include <vector>

namespace nimbra::json {

// A compact JSON writer. Keys are written in the order they are given; callers that need sorted
// keys give them sorted. "/" is written as "\/" and non-ASCII text raw as UTF-8.
class JsonWriter {
public:
    explicit JsonWriter(qsizetype reserve = 0);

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

    QByteArray m_out;
    std::vector<bool> m_needsComma; // one entry per open container
    bool m_afterKey = false;
};

} // namespace nimbra::json
