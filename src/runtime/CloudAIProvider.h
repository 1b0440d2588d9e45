#pragma once

#include "platform/RawEnum.h"

#include <QString>
#include <QUrl>

#include <optional>

namespace nimbra {

// Where a text answer comes from: the local runtime or one of the cloud chat-completions services.
enum class CloudAIProvider { local, kimi, deepSeek, openAI };

template<>
struct RawValues<CloudAIProvider> {
    static constexpr std::array cases = {
            std::pair{CloudAIProvider::local, "local"},
            std::pair{CloudAIProvider::kimi, "kimi"},
            std::pair{CloudAIProvider::deepSeek, "deepSeek"},
            std::pair{CloudAIProvider::openAI, "openAI"},
    };
};

namespace cloudAIProvider {
// The raw value.
QString id(CloudAIProvider provider);
QString displayName(CloudAIProvider provider);
// The service's chat-completions URL; nothing for `local`.
std::optional<QUrl> endpoint(CloudAIProvider provider);
// Empty for `local`.
QString defaultModel(CloudAIProvider provider);
// The secret store account of the provider's API key (the raw value's capitals kept).
QString keychainAccount(CloudAIProvider provider);
} // namespace cloudAIProvider

} // namespace nimbra
