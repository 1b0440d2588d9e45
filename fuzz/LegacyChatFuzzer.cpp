// The legacy chat file: what is read is valid JSON, normalising it is stable, and it reads back
// unchanged from the same form written again.
#include "support/FuzzSupport.h"
#include "support/JsonOracle.h"

#include "platform/JsonWriter.h"
#include "storage/ChatPersistenceStore.h"

using namespace nimbra;

namespace {

// Builds the document that the round trip feeds back to ChatPersistenceStore::decode, so the key
// names and the raw form of each role must be the ones decode reads.
QByteArray written(const PersistedChatState &state)
{
    json::JsonWriter writer;
    writer.beginObject().key("customMemory").value(state.customMemory);
    writer.key("memoryEnabled").value(state.memoryEnabled);
    writer.key("messages").beginArray();
    for (const PersistedChatMessage &message : state.messages)
        writer.beginObject()
                .key("role")
                .value(toRaw(message.role))
                .key("text")
                .value(message.text)
                .endObject();
    writer.endArray().key("version").value(state.version).endObject();
    return writer.take();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto decoded = ChatPersistenceStore::decode(bytes);
    // Refusing arbitrary bytes is a normal outcome; the checks below apply only to accepted input.
    if (!decoded)
        return 0;
    // The element points into memory the parser owns, so the parser must outlive it.
    simdjson::dom::parser validator;
    simdjson::dom::element document;
    FUZZ_CHECK(fuzz::isAcceptable(fuzz::judgeJson(bytes, validator, document)),
               QStringLiteral("accepted JSON that is not valid"));

    // The state is written as decoded, before normalized touches it, so a mismatch comes from
    // writing or reading, not from normalising.
    const auto back = ChatPersistenceStore::decode(written(*decoded));
    FUZZ_CHECK(back && *back == *decoded, QStringLiteral("the state did not read back"));

    const PersistedChatState once = ChatPersistenceStore::normalized(*decoded);
    FUZZ_CHECK(once.messages.size() <= ChatPersistenceStore::maximumMessages,
               QStringLiteral("too many messages kept"));
    // A first pass that keeps 5 messages must keep 5 again, and the version must be 1 whatever was
    // decoded; message texts are not compared here.
    const PersistedChatState twice = ChatPersistenceStore::normalized(once);
    FUZZ_CHECK(twice.messages.size() == once.messages.size() && twice.version == 1,
               QStringLiteral("normalising again dropped messages"));
    return 0;
}
