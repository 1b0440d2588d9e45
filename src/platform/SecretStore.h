#pragma once

#include <QByteArray>
#include <QString>

#include <tl/expected.hpp>

#include <memory>
#include <optional>

namespace nimbra {

// Why the secure store refused. A missing item is no error: a lookup answers it as empty.
enum class SecretStoreError {
    unavailable, // no Secret Service on the session bus
    locked, // a locked collection, or its unlock prompt dismissed
    failed, // any other refusal
};

// A secure store of small secret values, addressed by service and account.
class SecretBackend {
public:
    virtual ~SecretBackend() = default;
    // Absent when there is no such item.
    virtual tl::expected<std::optional<QByteArray>, SecretStoreError> lookup(const QString &service,
                                                                             const QString &account)
            = 0;
    // Creates the item or replaces its value.
    virtual tl::expected<void, SecretStoreError> store(const QString &service,
                                                       const QString &account,
                                                       const QByteArray &value)
            = 0;
    // A missing item is no error.
    virtual tl::expected<void, SecretStoreError> remove(const QString &service,
                                                        const QString &account)
            = 0;
};

// The Secret Service through libsecret. There is no plain-file fallback.
std::shared_ptr<SecretBackend> libsecretBackend();

} // namespace nimbra
