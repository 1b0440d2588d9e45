// The desktop settings portal over a real session bus: a stand-in portal answers ReadAll and
// sends SettingChanged, as xdg-desktop-portal does.
#include "design/AccessibilitySettings.h"
#include "design/DesktopSettingsPortal.h"
#include "design/TextStyle.h"
#include "design/Theme.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>

#include <gtest/gtest.h>

using namespace nimbra;

namespace {

const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
const QString path = QStringLiteral("/org/freedesktop/portal/desktop");
const QString interface = QStringLiteral("org.freedesktop.portal.Settings");

// The class info sets the interface the slots are exported under; otherwise Qt would derive one
// from the class name and calls to the portal's interface would not match.
class StandInPortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // Namespace, then key, then value.
    DesktopSettingsPortal::Settings settings;

public slots:
    DesktopSettingsPortal::Settings ReadAll(const QStringList &namespaces)
    {
        DesktopSettingsPortal::Settings result;
        // Names are matched exactly, and a namespace with no settings is left out of the reply,
        // not returned empty.
        for (const QString &name : namespaces) {
            if (settings.contains(name))
                result.insert(name, settings.value(name));
        }
        return result;
    }
};

} // namespace

TEST(DesktopPortalTest, StartReadsTheSettingsAndFollowsTheirChanges)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        GTEST_SKIP() << "no session bus";
    if (bus.interface()->isServiceRegistered(service))
        GTEST_SKIP() << "a real desktop portal runs on this bus";
    // Qt D-Bus can marshal the nested map that ReadAll returns only once its type is registered,
    // so this precedes registerObject().
    qDBusRegisterMetaType<DesktopSettingsPortal::Settings>();
    StandInPortal portal;
    // The scheme is an unsigned integer on the bus, hence 1u and not 1.
    portal.settings[QStringLiteral("org.freedesktop.appearance")][QStringLiteral("color-scheme")]
            = QVariant::fromValue(1u);
    portal.settings[QStringLiteral("org.gnome.desktop.interface")]
                   [QStringLiteral("enable-animations")]
            = false;
    portal.settings[QStringLiteral("org.gnome.desktop.interface")][QStringLiteral("font-name")]
            = QStringLiteral("Cantarell 11.5");
    // The name and the object must both be in place before start(), which reads the settings.
    ASSERT_TRUE(bus.registerService(service));
    ASSERT_TRUE(bus.registerObject(path, &portal, QDBusConnection::ExportAllSlots));

    Theme::shared().apply(AppAppearance::system);
    const QFont qtDefault = QApplication::font();
    DesktopSettingsPortal::shared().start();
    EXPECT_EQ(Theme::shared().colorScheme(), ColorScheme::dark);
    EXPECT_TRUE(AccessibilitySettings::shared().reduceMotion());
    // No contrast value has been given yet; the signal below supplies it.
    EXPECT_FALSE(AccessibilitySettings::shared().reduceTransparency());
    // The desktop's interface font sets the body size the text styles scale from.
    EXPECT_DOUBLE_EQ(QApplication::font().pointSizeF(), 11.5);
    // Only the size is taken from "Cantarell 11.5"; the family stays Qt's own.
    EXPECT_EQ(QApplication::font().family(), qtDefault.family());
    // 22 * 11.5 / 13 is about 19.46.
    EXPECT_NEAR(textStyle::font(TextStyle::title).pointSizeF(), 22 * 11.5 / 13, 0.01);

    QDBusMessage changed
            = QDBusMessage::createSignal(path, interface, QStringLiteral("SettingChanged"));
    // The signal carries namespace, key and a variant. QDBusVariant keeps the value wrapped; a
    // bare 1u would be sent as a plain integer and change the signature.
    changed << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("contrast")
            << QVariant::fromValue(QDBusVariant(1u));
    ASSERT_TRUE(bus.send(changed));
    EXPECT_TRUE(
            test::waitUntil([] { return AccessibilitySettings::shared().reduceTransparency(); }));

    QDBusMessage light
            = QDBusMessage::createSignal(path, interface, QStringLiteral("SettingChanged"));
    light << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
          << QVariant::fromValue(QDBusVariant(2u));
    ASSERT_TRUE(bus.send(light));
    EXPECT_TRUE(
            test::waitUntil([] { return Theme::shared().colorScheme() == ColorScheme::light; }));

    // Frees the path and name, so that a later test on this connection can register them again.
    bus.unregisterObject(path);
    bus.unregisterService(service);
    AccessibilitySettings::shared().setReduceMotion(false);
    AccessibilitySettings::shared().setReduceTransparency(false);
    Theme::shared().setSystemColorScheme(std::nullopt);
    QApplication::setFont(qtDefault);
}

#include "DesktopPortalTest.moc"
