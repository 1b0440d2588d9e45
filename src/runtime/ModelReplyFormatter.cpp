#include "runtime/ModelReplyFormatter.h"

#include "platform/Text.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>

namespace nimbra {

std::optional<QString> ModelReplyFormatter::displayText(const QByteArray &output, bool isReasoning)
{
    const std::optional<ModelReplyPayload> payload = decode(output);
    if (!payload)
        return std::nullopt;
    if (!isReasoning || payload->verified == true)
        return payload->reply;
    const QString label = payload->engine == QStringLiteral("nimbra-thinking")
            ? QStringLiteral("未验证 · Nimbra 思考")
            : QStringLiteral("未验证");
    return label + u'\n' + payload->reply;
}

std::optional<ModelReplyPayload> ModelReplyFormatter::decode(const QByteArray &output)
{
    QList<QByteArray> candidates{output};
    if (const std::optional<QString> text = text::decodeUtf8Strict(output)) {
        // A CR LF pair is one character, so only a line feed not preceded by CR ends a line.
        QList<QByteArray> lines;
        qsizetype start = 0;
        const qsizetype size = text->size();
        for (qsizetype i = 0; i <= size; ++i) {
            const bool atEnd = i == size;
            if (!atEnd && (text->at(i) != u'\n' || (i > 0 && text->at(i - 1) == u'\r')))
                continue;
            if (i > start)
                lines.append(QStringView(*text).sliced(start, i - start).toUtf8());
            start = i + 1;
        }
        for (auto it = lines.crbegin(); it != lines.crend(); ++it)
            candidates.append(*it);
    }
    for (const QByteArray &candidate : std::as_const(candidates)) {
        if (std::optional<ModelReplyPayload> payload = decodeOne(candidate))
            return payload;
    }
    return std::nullopt;
}

std::optional<ModelReplyPayload> ModelReplyFormatter::decodeOne(const QByteArray &candidate)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(candidate, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue reply = object.value(QLatin1String("reply"));
    if (!reply.isString() || reply.toString().isEmpty())
        return std::nullopt;
    ModelReplyPayload payload{reply.toString(), std::nullopt, std::nullopt};
    if (const QJsonValue verified = object.value(QLatin1String("verified")); verified.isBool())
        payload.verified = verified.toBool();
    if (const QJsonValue engine = object.value(QLatin1String("engine")); engine.isString())
        payload.engine = engine.toString();
    return payload;
}

} // namespace nimbra
