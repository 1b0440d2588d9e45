/*
 * Provides two secret backends for tests, one that keeps items in a map and one that forwards to
 * another backend under altered service names. Both offer the same lookup, store and remove calls,
 * so code under test can take either.
 */
#pragma once

#include "platform/SecretStore.h"

#include <QMap>
#include <QPair>
#include <QUuid>

namespace nimbra::test {

// An in-memory secret store; `failWith` makes every call fail with that error.
class FakeSecretBackend : public SecretBackend {
public:
    // Tested before the map is touched, so a failing store or remove leaves the items as they
    // were.
    std::optional<SecretStoreError> failWith;
    QMap<QPair<QString, QString>, QByteArray> items;

    tl::expected<std::optional<QByteArray>, SecretStoreError> lookup(
            const QString &service, const QString &account) override
    {
        if (failWith)
            return tl::unexpected(*failWith);
        const auto it = items.constFind({service, account});
        // Absence is a success holding an empty optional, distinct from both an error and a stored
        // empty value.
        if (it == items.cend())
            return std::optional<QByteArray>{};
        return std::optional<QByteArray>(*it);
    }

    tl::expected<void, SecretStoreError> store(const QString &service, const QString &account,
                                               const QByteArray &value) override
    {
        if (failWith)
            return tl::unexpected(*failWith);
        items[{service, account}] = value;
        return {};
    }

    tl::expected<void, SecretStoreError> remove(const QString &service,
                                                const QString &account) override
    {
        if (failWith)
            return tl::unexpected(*failWith);
        // Removing a key that isn't there does nothing and still reports success.
        items.remove({service, account});
        return {};
    }
};

// The real Secret Service, with every service name made unique to this object: tests that run at
// the same time share one keyring, and must never see each other's items.
class IsolatedSecretBackend : public SecretBackend {
public:
    // The backend must not be null, as each call dereferences it.
    explicit IsolatedSecretBackend(std::shared_ptr<SecretBackend> real = libsecretBackend())
        : m_real(std::move(real))
    { }

    tl::expected<std::optional<QByteArray>, SecretStoreError> lookup(
            const QString &service, const QString &account) override
    {
        return m_real->lookup(scoped(service), account);
    }
    tl::expected<void, SecretStoreError> store(const QString &service, const QString &account,
                                               const QByteArray &value) override
    {
        return m_real->store(scoped(service), account, value);
    }
    tl::expected<void, SecretStoreError> remove(const QString &service,
                                                const QString &account) override
    {
        return m_real->remove(scoped(service), account);
    }

private:
    // All three calls must use this same mapping, or a stored item could not be found again: "a"
    // becomes "a#" plus the tag.
    QString scoped(const QString &service) const { return service + u'#' + m_tag; }

    std::shared_ptr<SecretBackend> m_real;
    // Fixed for the object's lifetime, so another instance can't reach these items even through
    // the same real backend.
    QString m_tag = QUuid::createUuid().toString(QUuid::WithoutBraces);
};

} // namespace nimbra::test
