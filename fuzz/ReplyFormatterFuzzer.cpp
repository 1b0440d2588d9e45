// The runtime's final output: a reply found in it is never empty, an object the runtime writes as
// its last line is the one found after any other output, and the text shown is built from it.
#include "support/FuzzSupport.h"

#include "runtime/ModelReplyFormatter.h"
#include "platform/Text.h"

#include <QJsonDocument>
#include <QJsonObject>

using namespace nimbra;

namespace {

QByteArray replyLine(const ModelReplyPayload &payload)
{
    QJsonObject object{{QStringLiteral("reply"), payload.reply}};
    if (payload.verified)
        object.insert(QStringLiteral("verified"), *payload.verified);
    if (payload.engine)
        object.insert(QStringLiteral("engine"), *payload.engine);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray output(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto payload = ModelReplyFormatter::decode(output);
    for (bool reasoning : {false, true}) {
        const auto shown = ModelReplyFormatter::displayText(output, reasoning);
        FUZZ_CHECK(shown.has_value() == payload.has_value(),
                   QStringLiteral("shown text without a reply, or none with one"));
        if (shown)
            FUZZ_CHECK(shown->endsWith(payload->reply), QStringLiteral("the reply is not shown"));
    }
    if (payload) {
        FUZZ_CHECK(!payload->reply.isEmpty(), QStringLiteral("an empty reply"));
        const auto again = ModelReplyFormatter::decode(replyLine(*payload));
        FUZZ_CHECK(again && *again == *payload, QStringLiteral("the reply did not read back"));
    }

    // Any output that is text, followed by the reply object on a line of its own.
    const ModelReplyPayload last{QStringLiteral("最后 reply"), true, QStringLiteral("engine")};
    if (text::decodeUtf8Strict(output) && !output.endsWith('\r')) {
        const auto found = ModelReplyFormatter::decode(output + '\n' + replyLine(last));
        FUZZ_CHECK(found && *found == last, QStringLiteral("the last line's reply was not found"));
    }
    return 0;
}
