/*
 * Keeps secrets in the desktop's Secret Service through libsecret's synchronous calls, which block
 * the calling thread until the service answers. Lookup, store and remove each convert service and
 * account to UTF-8 and pass them as the attributes that identify an item under one shared schema.
 * A GError from libsecret goes through errorFor(), which turns it into the store's own error and
 * frees it. The backend holds no state, so one instance serves all callers.
 */
#include "platform/SecretStore.h"

// glib uses "signals" as a name; Qt defines it as a keyword.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

namespace nimbra {

namespace {

const SecretSchema *schema()
{
    // The attribute names must match those passed in the calls below, and the null name ends the
    // list. With SECRET_SCHEMA_NONE the schema name is part of the match, so items stored under
    // another name would no longer be found.
    static const SecretSchema value = {
            "com.orsk.nimbra.Secret",
            SECRET_SCHEMA_NONE,
            {
                    {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
            },
            0,
            nullptr,
            nullptr,
            nullptr,
            nullptr,
            nullptr,
            nullptr,
            nullptr,
    };
    return &value;
}

// Takes ownership of the error, which the caller must not touch afterwards. Codes are only unique
// within a domain, so the domain is compared first.
SecretStoreError errorFor(GError *error)
{
    SecretStoreError result = SecretStoreError::failed;
    if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR)
        result = SecretStoreError::unavailable;
    else if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
        result = SecretStoreError::locked;
    g_error_free(error);
    return result;
}

class LibsecretBackend final : public SecretBackend {
public:
    tl::expected<std::optional<QByteArray>, SecretStoreError> lookup(
            const QString &service, const QString &account) override
    {
        GError *error = nullptr;
        // Named locals keep the UTF-8 buffers alive for the whole call, which receives bare
        // pointers. The attribute list is variadic and needs its closing nullptr.
        const QByteArray s = service.toUtf8(), a = account.toUtf8();
        SecretValue *value = secret_password_lookup_binary_sync(schema(), nullptr, &error,
                                                                "service", s.constData(), "account",
                                                                a.constData(), nullptr);
        if (error)
            return tl::unexpected(errorFor(error));
        // Null without an error means that no item matched.
        if (!value)
            return std::optional<QByteArray>{};
        gsize length = 0;
        const gchar *bytes = secret_value_get(value, &length);
        // The bytes belong to the SecretValue, so they are copied before it is released. The
        // explicit length keeps any zero bytes inside the secret.
        QByteArray result(bytes, qsizetype(length));
        secret_value_unref(value);
        return std::optional<QByteArray>(std::move(result));
    }

    tl::expected<void, SecretStoreError> store(const QString &service, const QString &account,
                                               const QByteArray &value) override
    {
        GError *error = nullptr;
        const QByteArray s = service.toUtf8(), a = account.toUtf8();
        // The label is for people to read, such as "sync/anna"; items are found by their
        // attributes, not by it.
        const QByteArray label = (service + u'/' + account).toUtf8();
        SecretValue *secret = secret_value_new(value.constData(), value.size(), "application/json");
        // Storing with the same attributes replaces the existing item.
        const gboolean stored = secret_password_store_binary_sync(
                schema(), SECRET_COLLECTION_DEFAULT, label.constData(), secret, nullptr, &error,
                "service", s.constData(), "account", a.constData(), nullptr);
        // Released before the error checks so that each way out gives up our reference.
        secret_value_unref(secret);
        if (error)
            return tl::unexpected(errorFor(error));
        if (!stored)
            return tl::unexpected(SecretStoreError::failed);
        return {};
    }

    tl::expected<void, SecretStoreError> remove(const QString &service,
                                                const QString &account) override
    {
        GError *error = nullptr;
        const QByteArray s = service.toUtf8(), a = account.toUtf8();
        // The returned flag is left aside: it is also false when nothing matched, which counts as
        // success here. Only the error tells of a refusal.
        secret_password_clear_sync(schema(), nullptr, &error, "service", s.constData(), "account",
                                   a.constData(), nullptr);
        if (error)
            return tl::unexpected(errorFor(error));
        return {};
    }
};

} // namespace

std::shared_ptr<SecretBackend> libsecretBackend()
{
    // Created on the first call; C++ makes that initialisation safe when several threads arrive at
    // once.
    static const auto backend = std::make_shared<LibsecretBackend>();
    return backend;
}

} // namespace nimbra
