#pragma once

#include "platform/RawEnum.h"
#include "storage/StoreError.h"

#include <QList>
#include <QString>

#include <tl/expected.hpp>

#include <optional>

namespace nimbra {

// A bare role and text: the element of the legacy chat file and of the memory selection.
struct PersistedChatMessage {
    enum class Role { user, assistant };
    Role role = Role::user;
    QString text;

    bool operator==(const PersistedChatMessage &) const = default;
};

template<>
struct RawValues<PersistedChatMessage::Role> {
    static constexpr std::array cases = {
            std::pair{PersistedChatMessage::Role::user, "user"},
            std::pair{PersistedChatMessage::Role::assistant, "assistant"},
    };
};

// The whole content of the legacy file chat-state-v1.json.
struct PersistedChatState {
    qint64 version = 1;
    QList<PersistedChatMessage> messages;
    bool memoryEnabled = false;
    QString customMemory;

    bool operator==(const PersistedChatState &) const = default;
};

// Reads (never writes) the legacy single-conversation file.
class ChatPersistenceStore {
public:
    static constexpr qsizetype maximumMessages = 2000;
    static constexpr qsizetype maximumCharactersPerMessage = 4000;
    static constexpr qsizetype maximumCustomMemoryCharacters = 4000;
    static constexpr qint64 maximumFileBytes = 67108864;

    explicit ChatPersistenceStore(const QString &directory);

    QString statePath() const { return m_statePath; }
    // Absent when there is no file.
    tl::expected<std::optional<PersistedChatState>, StoreError> load() const;

    static tl::expected<PersistedChatState, DecodingError> decode(QByteArrayView bytes);
    static PersistedChatState normalized(const PersistedChatState &state);

private:
    QString m_directory;
    QString m_statePath;
};

} // namespace nimbra
