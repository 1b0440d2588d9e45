// glib uses "signals" as a name; Qt defines it as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

#include "design/GnomeDesktopSettings.h"

namespace nimbra {

namespace {

const QString appearance = QStringLiteral("org.freedesktop.appearance");
constexpr const char *interfaceSchema = "org.gnome.desktop.interface";
constexpr const char *a11ySchema = "org.gnome.desktop.a11y.interface";

// Leaves the reference to the caller and copies the string out, so the value can be released
// afterwards. Other types give an invalid QVariant, which settings() treats like a key that is not
// set.
QVariant toVariant(GVariant *value)
{
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
        return QString::fromUtf8(g_variant_get_string(value, nullptr));
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
        return bool(g_variant_get_boolean(value));
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE))
        return g_variant_get_double(value);
    return {};
}

} // namespace

struct GnomeDesktopSettings::Source {
    QString id;
    GSettingsSchema *schema = nullptr;
    GSettings *settings = nullptr;
    gulong handler = 0;

    // The handler goes first, while the settings object is sure to be alive. It holds a plain
    // pointer to the GnomeDesktopSettings, so it must not outlast it.
    ~Source()
    {
        if (handler)
            g_signal_handler_disconnect(settings, handler);
        if (settings)
            g_object_unref(settings);
        if (schema)
            g_settings_schema_unref(schema);
    }

    // The user's value of a key, or nothing where the key is unknown or left at its default.
    QVariant user(const char *key) const
    {
        // Asking GSettings for a key its schema lacks aborts the process, and schemas differ
        // between GNOME versions.
        if (!g_settings_schema_has_key(schema, key))
            return {};
        GVariant *value = g_settings_get_user_value(settings, key);
        if (!value)
            return {};
        const QVariant result = toVariant(value);
        g_variant_unref(value);
        return result;
    }
};

GnomeDesktopSettings::GnomeDesktopSettings(QObject *parent) : QObject(parent)
{
    GSettingsSchemaSource *installed = g_settings_schema_source_get_default();
    // No schemas at all: m_sources stays empty, available() is false and settings() returns an
    // empty map.
    if (!installed)
        return;
    for (const char *id : {interfaceSchema, a11ySchema}) {
        // Looked up first: g_settings_new() aborts the process on a schema that is not installed.
        GSettingsSchema *schema = g_settings_schema_source_lookup(installed, id, TRUE);
        if (!schema)
            continue;
        auto source = std::make_unique<Source>();
        source->id = QString::fromLatin1(id);
        // Source takes over the reference from the lookup and releases it in its destructor.
        source->schema = schema;
        source->settings = g_settings_new_full(schema, nullptr, nullptr);
        // Connected without a key name, so a change to any key of the schema can emit changed(),
        // even one settings() does not read. GSettings promises the signal only for keys read
        // since connecting, so settings() should be called once to start the notifications.
        source->handler
                = g_signal_connect(source->settings, "changed",
                                   G_CALLBACK(+[](GSettings *, const char *, gpointer self) {
                                       emit static_cast<GnomeDesktopSettings *>(self)->changed();
                                   }),
                                   this);
        m_sources.push_back(std::move(source));
    }
}

// Defined here because destroying the unique_ptrs needs the complete Source type.
GnomeDesktopSettings::~GnomeDesktopSettings() = default;

bool GnomeDesktopSettings::available() const
{
    return !m_sources.empty();
}

GnomeDesktopSettings::Settings GnomeDesktopSettings::settings() const
{
    Settings result;
    for (const auto &source : m_sources) {
        // Creates the group even if no value follows, so an installed schema shows up with an
        // empty map.
        QVariantMap &group = result[source->id];
        if (source->id == QLatin1String(a11ySchema)) {
            if (const QVariant high = source->user("high-contrast"); high.isValid())
                group.insert(QStringLiteral("high-contrast"), high);
            continue;
        }
        for (const char *key : {"font-name", "text-scaling-factor", "enable-animations"}) {
            if (const QVariant value = source->user(key); value.isValid())
                group.insert(QString::fromLatin1(key), value);
        }
        // An unset key gives an empty string, which matches neither name and leaves the choice to
        // gtk-theme. An explicit "prefer-light" wins over a theme ending in "-dark" and gives 2.
        // The result is inserted even when it is 0.
        const QString scheme = source->user("color-scheme").toString();
        uint preference = 0;
        if (scheme == u"prefer-dark")
            preference = 1;
        else if (scheme == u"prefer-light")
            preference = 2;
        else if (source->user("gtk-theme").toString().endsWith(u"-dark", Qt::CaseInsensitive))
            preference = 1; // a dark theme chosen before GNOME had a colour scheme
        result[appearance].insert(QStringLiteral("color-scheme"), preference);
    }
    return result;
}

} // namespace nimbra
