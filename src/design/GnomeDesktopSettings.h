#pragma once

#include <QMap>
#include <QObject>
#include <QVariantMap>

#include <memory>

namespace nimbra {

// GNOME's own appearance settings, read through GSettings: what the desktop portal would pass on
// where none runs. Only the values the user has set count; a schema's defaults are GNOME's and say
// nothing about the desktop actually in use. A schema that is not installed contributes nothing.
//
// Changes arrive through glib's main context, which Qt's event loop runs on the main thread.
// Main thread only.
class GnomeDesktopSettings : public QObject {
    Q_OBJECT
public:
    // namespace -> key -> value, in the shape of the portal's ReadAll.
    using Settings = QMap<QString, QVariantMap>;

    explicit GnomeDesktopSettings(QObject *parent = nullptr);
    ~GnomeDesktopSettings() override;

    // Whether any of the schemas is installed.
    bool available() const;

    // The user's settings as the portal reports them: GNOME's color-scheme becomes
    // org.freedesktop.appearance color-scheme (0 none, 1 dark, 2 light), with a gtk-theme named
    // "…-dark" taken as dark where the scheme names no preference; font-name, text-scaling-factor
    // and enable-animations stay under org.gnome.desktop.interface, high-contrast under
    // org.gnome.desktop.a11y.interface.
    Settings settings() const;

signals:
    void changed();

private:
    struct Source;
    std::vector<std::unique_ptr<Source>> m_sources;
};

} // namespace nimbra
