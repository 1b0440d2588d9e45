#include "voice/SpeechWorkerOutput.h"

#include "platform/Text.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace nimbra {

QList<SpeechWorkerEvent> SpeechWorkerOutput::consume(QByteArrayView chunk)
{
    QList<SpeechWorkerEvent> events;
    while (!chunk.isEmpty()) {
        const qsizetype end = chunk.indexOf('\n');
        const QByteArrayView piece = end < 0 ? chunk : chunk.first(end);
        if (!m_discarding) {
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
    if (line.trimmed().isEmpty() || !text::decodeUtf8Strict(line))
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isString())
            return std::nullopt;
    }
    const QJsonValue name = object.value(QStringLiteral("event"));
    SpeechWorkerEvent event;
    if (name == QStringLiteral("ready"))
        event.kind = SpeechWorkerEvent::Kind::ready;
    else if (name == QStringLiteral("complete"))
        event.kind = SpeechWorkerEvent::Kind::complete;
    else if (name == QStringLiteral("error"))
        event.kind = SpeechWorkerEvent::Kind::error;
    else
        return std::nullopt;
    if (const QJsonValue output = object.value(QStringLiteral("output")); output.isString())
        event.output = output.toString();
    return event;
}

} // namespace nimbra
