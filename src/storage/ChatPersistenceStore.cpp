/*
 * Loads the saved chat state in stages: existence, size, bytes, JSON, version, then normalization,
 * with the first failure ending the load. Decoding keeps values as the file has them; only
 * normalization trims and shortens, so a caller using decode alone gets neither the limits nor the
 * version check.
 */
#include "storage/ChatPersistenceStore.h"

#include "platform/FileOps.h"
#include "platform/JsonReader.h"
#include "platform/Text.h"

namespace nimbra {

namespace {

PersistedChatMessage readMessage(json::Value &value)
{
    PersistedChatMessage message;
    json::readObject(value, "message", json::required("role", message.role),
                     json::required("text", message.text));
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
    // The size is checked before reading, so an oversized file is refused without being loaded
    // into memory.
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
    // Checked only after decoding, so a file that does not decode reports that error whatever its
    // version.
    if (state->version != 1)
        return tl::unexpected(StoreError(ChatPersistenceError::unsupportedVersion));
    return std::optional<PersistedChatState>(normalized(*state));
}

tl::expected<PersistedChatState, DecodingError> ChatPersistenceStore::decode(QByteArrayView bytes)
{
    using namespace json;
    return json::decode<PersistedChatState>(bytes, [](Value &root) {
        PersistedChatState state;
        readObject(root, "chat state", required("version", state.version),
                   required("messages", state.messages, listOf(readMessage)),
                   required("memoryEnabled", state.memoryEnabled),
                   required("customMemory", state.customMemory));
        return state;
    });
}

PersistedChatState ChatPersistenceStore::normalized(const PersistedChatState &state)
{
    PersistedChatState result{
            .version = 1, .messages = {}, .memoryEnabled = state.memoryEnabled, .customMemory = {}};
    // Keeps the newest end of the list: 2500 messages start at index 500, while 10 give a negative
    // difference that is raised to 0. Blank messages inside this window are dropped without older
    // ones taking their place.
    const qsizetype first = std::max<qsizetype>(0, state.messages.size() - maximumMessages);
    for (qsizetype i = first; i < state.messages.size(); ++i) {
        // Trimmed before the cut, so that leading whitespace uses up none of the character limit.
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
