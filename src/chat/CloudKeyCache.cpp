/*
 * Keeps one entry per provider behind a mutex: no entry means not read yet, an entry holding none
 * means read and found absent. Writers insert under the lock and then wake the jobs sleeping in
 * waitForKey, while the other readers answer at once from what is there.
 */
#include "chat/CloudKeyCache.h"

#include <chrono>

namespace nimbra {

void CloudKeyCache::fill(const QMap<CloudAIProvider, std::optional<QString>> &keys)
{
    {
        std::lock_guard lock(m_mutex);
        for (auto it = keys.cbegin(); it != keys.cend(); ++it) {
            if (!m_keys.contains(it.key()))
                m_keys.insert(it.key(), it.value());
        }
    }
    m_known.notify_all();
}

void CloudKeyCache::set(CloudAIProvider provider, std::optional<QString> key)
{
    {
        std::lock_guard lock(m_mutex);
        m_keys.insert(provider, std::move(key));
    }
    m_known.notify_all();
}

std::optional<bool> CloudKeyCache::isStored(CloudAIProvider provider) const
{
    if (provider == CloudAIProvider::local)
        return false;
    std::lock_guard lock(m_mutex);
    const auto it = m_keys.constFind(provider);
    if (it == m_keys.cend())
        return std::nullopt;
    return it->has_value();
}

std::optional<QString> CloudKeyCache::key(CloudAIProvider provider) const
{
    std::lock_guard lock(m_mutex);
    return m_keys.value(provider);
}

std::optional<QString> CloudKeyCache::waitForKey(CloudAIProvider provider,
                                                 const std::function<bool()> &stopped) const
{
    if (provider == CloudAIProvider::local)
        return std::nullopt;
    std::unique_lock lock(m_mutex);
    // The stop is asked now and then: a stop does not signal this cache.
    while (!m_keys.contains(provider)) {
        if (stopped())
            return std::nullopt;
        // Sleeping releases the lock, so fill and set can get in. The loop looks again after a
        // wake-up or after 50 ms, so a stop is noticed soon even though nobody signals it.
        m_known.wait_for(lock, std::chrono::milliseconds(50));
    }
    return m_keys.value(provider);
}

} // namespace nimbra
