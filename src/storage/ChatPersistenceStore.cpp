#include "storage/ChatPersistenceStore.h"

#include "platform/FileOps.h"
#include "platform/JsonReader.h"
#include "platform/Text.h"

namespace nimbra {

namespace {

PersistedChatMessage readMessage(json::Value &value)
{
    PersistedChatMessage message;
    json::RequiredKeys required({"role", "text"});
    value.forEachField("message", [&](std::string_view key, json::Value &field) {
        if (key == "role") {
            const auto role = fromRaw<PersistedChatMessage::Role>(field.string(key));
            if (!role)
                json::fail(QStringLiteral("role: unknown value"));
            message.role = *role;
            required.mark(0);
        } else if (key == "text") {
            message.text = field.string(key);
            required.mark(1);
        } else {
            field.skip();
        }
    });
    required.check();
    return message;
}

} // namespace

ChatPersistenceStore::ChatPersistenceStore(const QString &directory)
    : m_directory(directory), m_statePath(directory + QStringLiteral("/chat-state-v1.json"))
{ }

tl::expected<std::optional<PersistedChatState>, StoreError> ChatPersistenceStore::load() const
{
    if (!files::itemExists(m_statePath))
        return std::optional<PersistedChatState>{};
    const auto size = files::fileSize(m_statePath);
    if (!size)
        return tl::unexpected(StoreError(size.error()));
    if (*size > maximumFileBytes)
        return tl::unexpected(StoreError(ChatPersistenceError::fileTooLarge));
    const auto bytes = files::readFile(m_statePath);
    if (!bytes)
        return tl::unexpected(StoreError(bytes.error()));
    auto state = decode(*bytes);
    if (!state)
        return tl::unexpected(StoreError(state.error()));
    if (state->version != 1)
        return tl::unexpected(StoreError(ChatPersistenceError::unsupportedVersion));
    return std::optional<PersistedChatState>(normalized(*state));
}

tl::expected<PersistedChatState, DecodingError> ChatPersistenceStore::decode(QByteArrayView bytes)
{
    using namespace json;
    return json::decode<PersistedChatState>(bytes, [](Value &root) {
        PersistedChatState state;
        RequiredKeys required({"version", "messages", "memoryEnabled", "customMemory"});
        root.forEachField("chat state", [&](std::string_view key, Value &field) {
            if (key == "version") {
                state.version = field.int64(key);
                required.mark(0);
            } else if (key == "messages") {
                state.messages.clear();
                field.forEachItem(key,
                                  [&](Value &item) { state.messages.append(readMessage(item)); });
                required.mark(1);
            } else if (key == "memoryEnabled") {
                state.memoryEnabled = field.boolean(key);
                required.mark(2);
            } else if (key == "customMemory") {
                state.customMemory = field.string(key);
                required.mark(3);
            } else {
                field.skip();
            }
        });
        required.check();
        return state;
    });
}

PersistedChatState ChatPersistenceStore::normalized(const PersistedChatState &state)
{
    PersistedChatState result{
            .version = 1, .messages = {}, .memoryEnabled = state.memoryEnabled, .customMemory = {}};
    const qsizetype first = std::max<qsizetype>(0, state.messages.size() - maximumMessages);
    for (qsizetype i = first; i < state.messages.size(); ++i) {
        const QString text = text::trimmed(state.messages[i].text);
        if (text.isEmpty())
            continue;
        result.messages.append(
                {state.messages[i].role, text::scalarPrefix(text, maximumCharactersPerMessage)});
    }
    result.customMemory
            = text::scalarPrefix(text::trimmed(state.customMemory), maximumCustomMemoryCharacters);
    return result;
}

} // namespace nimbra
