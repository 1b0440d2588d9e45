/*
 * Passes secret bytes to and from the shared backend under one fixed service name, with the
 * account choosing the item. Backend errors are wrapped as KeyringError; the bytes are not parsed
 * here, so decoding errors arise only in the typed load.
 */
#include "storage/KeyringStore.h"

namespace nimbra {

KeyringStore::KeyringStore(const QString &service, std::shared_ptr<SecretBackend> backend)
    : m_service(service), m_backend(std::move(backend))
{ }

tl::expected<void, KeyringFailure> KeyringStore::saveData(const QByteArray &json,
                                                          const QString &account)
{
    if (auto stored = m_backend->store(m_service, account, json); !stored)
        return tl::unexpected(KeyringFailure(KeyringError{stored.error()}));
    return {};
}

tl::expected<std::optional<QByteArray>, KeyringFailure> KeyringStore::loadData(
        const QString &account)
{
    auto data = m_backend->lookup(m_service, account);
    if (!data)
        return tl::unexpected(KeyringFailure(KeyringError{data.error()}));
    // An empty optional here is still a success, which the typed load relies on.
    return *data;
}

tl::expected<void, KeyringFailure> KeyringStore::remove(const QString &account)
{
    if (auto removed = m_backend->remove(m_service, account); !removed)
        return tl::unexpected(KeyringFailure(KeyringError{removed.error()}));
    return {};
}

} // namespace nimbra
