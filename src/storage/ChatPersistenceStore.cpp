#include "storage/ChatPersistenceStore.h"

#include "platform/FileOps.h"
#include "platform/JsonReader.h"
#include "platform/Text.h"

namespace nimbra {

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
    return json::decode<PersistedChatState>(bytes, [](Element root) {
        const Object object = asObject(root, "chat state");
        PersistedChatState state{
                .version = asInt64(requiredField(object, "version"), "version"),
                .messages = {},
                .memoryEnabled = asBool(requiredField(object, "memoryEnabled"), "memoryEnabled"),
                .customMemory = asString(requiredField(object, "customMemory"), "customMemory"),
        };
        for (Element item : asArray(requiredField(object, "messages"), "messages")) {
            const Object message = asObject(item, "message");
            const auto role = fromRaw<PersistedChatMessage::Role>(
                    asString(requiredField(message, "role"), "role"));
            if (!role)
                fail(QStringLiteral("role: unknown value"));
            state.messages.append({*role, asString(requiredField(message, "text"), "text")});
        }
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
