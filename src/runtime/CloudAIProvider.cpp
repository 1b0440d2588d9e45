/*
 * Maps each provider to the fixed data a cloud request needs: its raw name, label, endpoint,
 * default model and secret account name. The functions are pure lookups that share no state, and
 * the id and the account name both come from toRaw, so changing a raw value changes both.
 */
#include "runtime/CloudAIProvider.h"

namespace nimbra {

QString cloudAIProvider::id(CloudAIProvider provider)
{
    return toRaw(provider);
}

QString cloudAIProvider::displayName(CloudAIProvider provider)
{
    switch (provider) {
    case CloudAIProvider::local: return QStringLiteral("本地模型");
    case CloudAIProvider::kimi: return QStringLiteral("Kimi");
    case CloudAIProvider::deepSeek: return QStringLiteral("DeepSeek");
    case CloudAIProvider::openAI: return QStringLiteral("GPT");
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return {};
}

std::optional<QUrl> cloudAIProvider::endpoint(CloudAIProvider provider)
{
    switch (provider) {
    case CloudAIProvider::local: return std::nullopt;
    case CloudAIProvider::kimi:
        return QUrl(QStringLiteral("https://api.moonshot.cn/v1/chat/completions"));
    case CloudAIProvider::deepSeek:
        return QUrl(QStringLiteral("https://api.deepseek.com/chat/completions"));
    case CloudAIProvider::openAI:
        return QUrl(QStringLiteral("https://api.openai.com/v1/chat/completions"));
    }
    return std::nullopt;
}

QString cloudAIProvider::defaultModel(CloudAIProvider provider)
{
    switch (provider) {
    case CloudAIProvider::local: return {};
    case CloudAIProvider::kimi: return QStringLiteral("kimi-k2.6");
    case CloudAIProvider::deepSeek: return QStringLiteral("deepseek-v4-flash");
    case CloudAIProvider::openAI: return QStringLiteral("gpt-5");
    }
    return {};
}

QString cloudAIProvider::keychainAccount(CloudAIProvider provider)
{
    // The deepSeek provider gives "cloud-api-key-deepSeek"; a changed prefix or raw value would
    // name a different account.
    return QStringLiteral("cloud-api-key-") + toRaw(provider);
}

} // namespace nimbra
