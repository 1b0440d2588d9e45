#pragma once

#include "runtime/CloudAIProvider.h"

#include <QMap>
#include <QString>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace nimbra {

// The cloud API keys the secret store holds, read once in a job when the window starts and kept
// up to date by the window's own saves and deletions afterwards: the secret store may block
// (a locked keyring waits for the user), so the main thread never reads it. Shared with the jobs
// that answer, which may wait for the first reading; the main thread never waits.
class CloudKeyCache {
public:
    // What the first reading found. A provider saved or deleted meanwhile keeps what that left.
    void fill(const QMap<CloudAIProvider, std::optional<QString>> &keys);
    // After a save (the key) or a deletion (none).
    void set(CloudAIProvider provider, std::optional<QString> key);

    // Without waiting: whether a key is stored, none while the first reading runs.
    std::optional<bool> isStored(CloudAIProvider provider) const;
    // Without waiting: the key, none when there is none or it is not known yet.
    std::optional<QString> key(CloudAIProvider provider) const;
    // The key once it is known; none without a key, for `local`, or when `stopped` answers true
    // while the first reading still runs. Jobs only.
    std::optional<QString> waitForKey(CloudAIProvider provider,
                                      const std::function<bool()> &stopped) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_known;
    QMap<CloudAIProvider, std::optional<QString>> m_keys; // the providers known so far
};

} // namespace nimbra
