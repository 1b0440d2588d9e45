/*
 * Stores, looks up and removes secret bytes through a backend, keyed by the store's service and
 * the given account. Each backend error is wrapped in a MacKeychainError as the failure value, and
 * nothing is cached, so every call reaches the backend.
 */
#include "storage/MacKeychainStore.h"

namespace nimbra {

MacKeychainStore &MacKeychainStore::shared()
{
    // Created on the first call; later calls return the same object, so all users of it share one
    // service and backend.
    static MacKeychainStore store;
    return store;
}

MacKeychainStore::MacKeychainStore(const QString &service, std::shared_ptr<SecretBackend> backend)
    : m_service(service), m_backend(std::move(backend))
{ }

tl::expected<void, KeychainFailure> MacKeychainStore::saveData(const QByteArray &json,
                                                               const QString &account)
{
    if (auto stored = m_backend->store(m_service, account, json); !stored)
        return tl::unexpected(KeychainFailure(MacKeychainError{stored.error()}));
    return {};
}

tl::expected<std::optional<QByteArray>, KeychainFailure> MacKeychainStore::loadData(
        const QString &account)
{
    auto data = m_backend->lookup(m_service, account);
    if (!data)
        return tl::unexpected(KeychainFailure(MacKeychainError{data.error()}));
    return *data;
}

tl::expected<void, KeychainFailure> MacKeychainStore::remove(const QString &account)
{
    if (auto removed = m_backend->remove(m_service, account); !removed)
        return tl::unexpected(KeychainFailure(MacKeychainError{removed.error()}));
    return {};
}

} // namespace nimbra
