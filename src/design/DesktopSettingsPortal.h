#pragma once

#include "design/ColorScheme.h"

#include <QMap>
#include <QObject>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariantMap>

#include <optional>

namespace nimbra {

// Follows the desktop's appearance settings through the XDG desktop portal
// (org.freedesktop.portal.Settings): the colour scheme, Reduce Transparency / Reduce Motion and
// the size of the interface font, and pushes them into Theme::shared(),
// AccessibilitySettings::shared() and the application font (the body size every text style
// scales from).
//
// Where no portal answers, GNOME's own settings are read and followed through GSettings instead
// (GnomeDesktopSettings). Without either everything stays at its default (no scheme preference,
// both accessibility settings off, Qt's own font size). Main thread only.
class GnomeDesktopSettings;

class DesktopSettingsPortal : public QObject {
    Q_OBJECT
public:
    // What the settings mean for the application.
    struct Values {
        std::optional<ColorScheme> colorScheme; // nothing: no preference
        bool reduceTransparency = false;
        bool reduceMotion = false;
        std::optional<qreal> fontPointSize; // nothing: the desktop names none
        bool operator==(const Values &) const = default;
    };
    // namespace -> key -> value, as the portal's ReadAll returns them.
    using Settings = QMap<QString, QVariantMap>;

    static DesktopSettingsPortal &shared();

    // Reads the settings once (waiting at most `timeoutMs` for the portal, so a missing portal
    // cannot hold up the first window), applies them, and follows the portal's SettingChanged
    // signal from then on. Later calls do nothing.
    void start(int timeoutMs = 250);

    const Values &values() const { return m_values; }

    // The reading of the portal's settings:
    // - scheme: org.freedesktop.appearance color-scheme, 1 dark, 2 light, else none;
    // - reduce transparency: org.freedesktop.appearance contrast = 1 (high contrast), or GNOME's
    //   org.gnome.desktop.a11y.interface high-contrast;
    // - reduce motion: org.freedesktop.appearance reduced-motion = 1, GNOME's
    //   org.gnome.desktop.interface enable-animations = false, or KDE's AnimationDurationFactor 0;
    // - font size: the size of GNOME's org.gnome.desktop.interface font-name ("Cantarell 11")
    //   times its text-scaling-factor (GNOME's Large Text; 0.5 to 3), else of KDE's General font
    //   ("Noto Sans,10,..."), in points; sizes outside 6 to 72 points are ignored.
    static Values interpret(const Settings &settings);

signals:
    void valuesChanged();

private slots:
    void onSettingChanged(const QDBusMessage &message);

private:
    DesktopSettingsPortal() = default;
    void followGnomeSettings();
    void publish();

    Settings m_settings; // from the portal
    GnomeDesktopSettings *m_gnome = nullptr; // where the portal did not answer
    Values m_values;
    bool m_started = false;
};

} // namespace nimbra
