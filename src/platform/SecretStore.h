#pragma once

#include <QByteArray>
#include <QString>

#include <tl/expected.hpp>

#include <memory>
#include <optional>

namespace nimbra {

// Status codes of the secure store, with the values callers know from the platform's keychain.
namespace secretStatus {
constexpr qint32 success = 0;
constexpr qint32 itemNotFound = -25300;
constexpr qint32 notAvailable = -25291; // no Secret Service on the session bus
constexpr qint32 userCanceled = -128; // locked collection, dismissed prompt
constexpr qint32 failed = -25293; // any other refusal
} // namespace secretStatus

// A secure store of small secret values, addressed by service and account.
class SecretBackend {
public:
    virtual ~SecretBackend() = default;
    // Absent when there is no such item.
    virtual tl::expected<std::optional<QByteArray>, qint32> lookup(const QString &service,
                                                                   const QString &account)
            = 0;
    // Creates the item or replaces its value.
    virtual tl::expected<void, qint32> store(const QString &service, const QString &account,
                                             const QByteArray &value)
            = 0;
    // A missing item is no error.
    virtual tl::expected<void, qint32> remove(const QString &service, const QString &account) = 0;
};

// The Secret Service through libsecret. There is no plain-file fallback.
std::shared_ptr<SecretBackend> libsecretBackend();

} // namespace nimbra
