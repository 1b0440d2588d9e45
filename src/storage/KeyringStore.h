#pragma once

#include "platform/JsonCodec.h"
#include "platform/SecretStore.h"

#include <QString>

#include <tl/expected.hpp>

#include <memory>
#include <optional>
#include <variant>

namespace nimbra {

// The secure store refused or is missing. Every reason shows the same text.
struct KeyringError {
    SecretStoreError reason = SecretStoreError::failed;
    static QString description() { return QStringLiteral("无法安全保存 Nimbra 登录状态。"); }
    bool operator==(const KeyringError &) const = default;
};

using KeyringFailure = std::variant<KeyringError, DecodingError>;

// Small secret values, one item per account under one service, stored as their JSON bytes in the
// Secret Service (never in a plain file).
class KeyringStore {
public:
    static constexpr auto defaultService = "local.nimbra.account";

    KeyringStore(const QString &service, std::shared_ptr<SecretBackend> backend);

    QString service() const { return m_service; }

    template<typename T>
    tl::expected<void, KeyringFailure> save(const T &value, const QString &account)
    {
        return saveData(json::JsonCodec<T>::encode(value), account);
    }

    // Absent when there is no such item.
    template<typename T>
    tl::expected<std::optional<T>, KeyringFailure> load(const QString &account)
    {
        auto data = loadData(account);
        if (!data)
            return tl::unexpected(data.error());
        if (!*data)
            return std::optional<T>{};
        auto value = json::JsonCodec<T>::decode(**data);
        if (!value)
            return tl::unexpected(KeyringFailure(value.error()));
        return std::optional<T>(std::move(*value));
    }

    // A missing item is no error.
    tl::expected<void, KeyringFailure> remove(const QString &account);

    tl::expected<void, KeyringFailure> saveData(const QByteArray &json, const QString &account);
    tl::expected<std::optional<QByteArray>, KeyringFailure> loadData(const QString &account);

private:
    QString m_service;
    std::shared_ptr<SecretBackend> m_backend;
};

} // namespace nimbra
