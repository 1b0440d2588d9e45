/*
 * Turns the raw output of the local runtime into the text of an answer. displayText() has decode()
 * search the output for a reply object, trying one candidate after another with decodeOne(), and
 * then labels reasoning answers that were not verified. No usable reply gives an empty result,
 * which leaves the choice of a fallback to the caller.
 */
#include "runtime/ModelReplyFormatter.h"

#include "platform/JsonReader.h"
#include "platform/Text.h"

#include <QList>

namespace nimbra {

std::optional<QString> ModelReplyFormatter::displayText(const QByteArray &output, bool isReasoning)
{
    const std::optional<ModelReplyPayload> payload = decode(output);
    if (!payload)
        return std::nullopt;
    // Only an explicit true removes the label from a reasoning answer; a missing "verified" is
    // treated like false.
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
    // Output that is not valid UTF-8 is not split into lines, which leaves the whole output as the
    // one candidate.
    if (const std::optional<QString> text = text::decodeUtf8Strict(output)) {
        // A CR LF pair is one character, so only a line feed not preceded by CR ends a line.
        QList<QByteArray> lines;
        qsizetype start = 0;
        const qsizetype size = text->size();
        // Runs one step past the end so that a last line without a line feed is taken too. For
        // "log\n{...}\n" the lines are "log" and "{...}"; the empty rest after the final line feed
        // is dropped.
        for (qsizetype i = 0; i <= size; ++i) {
            const bool atEnd = i == size;
            if (!atEnd && (text->at(i) != u'\n' || (i > 0 && text->at(i - 1) == u'\r')))
                continue;
            if (i > start)
                lines.append(QStringView(*text).sliced(start, i - start).toUtf8());
            start = i + 1;
        }
        // Later lines come first, so a final reply wins over log lines or earlier objects.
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
    // Members of another type read as absent; a reply must be a string that is not empty.
    const auto payload = json::decodeObject<ModelReplyPayload>(
            candidate, [](json::Value &root) -> std::optional<ModelReplyPayload> {
                std::optional<QString> reply;
                ModelReplyPayload payload;
                json::readObject(root, "reply object", json::lenient("reply", reply),
                                 json::lenient("verified", payload.verified),
                                 json::lenient("engine", payload.engine));
                if (!reply || reply->isEmpty())
                    return std::nullopt;
                payload.reply = *reply;
                return payload;
            });
    return payload.value_or(std::nullopt);
}

} // namespace nimbra
