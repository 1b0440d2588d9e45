#pragma once

#include "platform/SecretStore.h"

#include <QMap>
#include <QPair>

namespace nimbra::test {

// An in-memory secret store; `failWith` makes every call fail with that status.
class FakeSecretBackend : public SecretBackend {
public:
    std::optional<qint32> failWith;
    QMap<QPair<QString, QString>, QByteArray> items;

    tl::expected<std::optional<QByteArray>, qint32> lookup(const QString &service,
                                                           const QString &account) override
    {
        if (failWith)
            return tl::unexpected(*failWith);
        const auto it = items.constFind({service, account});
        if (it == items.cend())
            return std::optional<QByteArray>{};
        return std::optional<QByteArray>(*it);
    }

    tl::expected<void, qint32> store(const QString &service, const QString &account,
                                     const QByteArray &value) override
    {
        if (failWith)
            return tl::unexpected(*failWith);
        items[{service, account}] = value;
        return {};
    }

    tl::expected<void, qint32> remove(const QString &service, const QString &account) override
    {
        if (failWith)
            return tl::unexpected(*failWith);
        items.remove({service, account});
        return {};
    }
};

} // namespace nimbra::test
