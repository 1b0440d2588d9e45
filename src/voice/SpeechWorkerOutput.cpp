/*
 * Turns raw reads into events: consume() cuts a chunk at its line feeds, gathers the pieces in
 * m_partial and hands a completed line to parseLine(), which gives an event or nothing. m_partial
 * and m_discarding carry an unfinished line from one call to the next, so chunks must come in the
 * order they were read.
 */
#include "voice/SpeechWorkerOutput.h"

#include "platform/JsonReader.h"

namespace nimbra {

QList<SpeechWorkerEvent> SpeechWorkerOutput::consume(QByteArrayView chunk)
{
    QList<SpeechWorkerEvent> events;
    while (!chunk.isEmpty()) {
        const qsizetype end = chunk.indexOf('\n');
        const QByteArrayView piece = end < 0 ? chunk : chunk.first(end);
        if (!m_discarding) {
            // Tested before appending, so the buffer stays within the limit: with 1,048,570 bytes
            // held, a piece of 6 still fits and one of 7 drops the line.
            if (m_partial.size() + piece.size() > maximumLineBytes) {
                m_partial.clear();
                m_discarding = true;
            } else {
                m_partial.append(piece);
            }
        }
        if (end < 0)
            break;
        if (!m_discarding) {
            if (auto event = parseLine(m_partial))
                events.append(*event);
        }
        // The line feed ends an over-long line too, so the one after it is read normally.
        m_partial.clear();
        m_discarding = false;
        chunk = chunk.sliced(end + 1);
    }
    return events;
}

void SpeechWorkerOutput::reset()
{
    m_partial.clear();
    m_discarding = false;
}

std::optional<SpeechWorkerEvent> SpeechWorkerOutput::parseLine(QByteArrayView line)
{
    if (line.trimmed().isEmpty())
        return std::nullopt;
    std::optional<QString> name;
    std::optional<QString> output;
    const auto read = json::decode<bool>(line, [&](json::Value &root) {
        if (root.type() != json::Type::object) {
            root.skip();
            return false;
        }
        // Every member is a string; a key given twice counts with its last value.
        root.forEachField("line", [&](std::string_view key, json::Value &value) {
            QString text = value.string(key);
            if (key == "event")
                name = std::move(text);
            else if (key == "output")
                output = std::move(text);
        });
        return true;
    });
    // Three cases end here: JSON that does not decode, a root that is no object, and an object
    // without "event".
    if (!read || !*read || !name)
        return std::nullopt;
    SpeechWorkerEvent event;
    if (*name == u"ready")
        event.kind = SpeechWorkerEvent::Kind::ready;
    else if (*name == u"complete")
        event.kind = SpeechWorkerEvent::Kind::complete;
    else if (*name == u"error")
        event.kind = SpeechWorkerEvent::Kind::error;
    else
        return std::nullopt;
    event.output = std::move(output);
    return event;
}

} // namespace nimbra
