// Where no desktop portal runs, GNOME's own settings: read through GSettings and followed live.
// GSettings here keeps its values in memory, in this process; g_settings_set() stands in for the
// desktop's settings panel.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

#include "design/AccessibilitySettings.h"
#include "design/DesktopSettingsPortal.h"
#include "design/GnomeDesktopSettings.h"
#include "design/TextStyle.h"
#include "design/Theme.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace nimbra;

namespace {

// These tests write GNOME settings through two GSettings handles and check what the code under
// test makes of them. Both sides meet in the process-wide memory backend, so no handle has to be
// passed to the reader. SetUp has to choose that backend before the first GSettings object exists,
// and it clears the keys because the store outlives each fixture. The first test builds a fresh
// reader for every row of a table; the second makes choices before and after the start of the
// shared settings follower and watches a window. Since the second test changes shared objects and
// the application font, it puts them back at its end.
class DesktopGSettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GIO settles on its default backend once per process, at first use. Set any later, this
        // would have no effect and the writes below could land in the user's real settings.
        qputenv("GSETTINGS_BACKEND", "memory");
        GSettingsSchemaSource *installed = g_settings_schema_source_get_default();
        ASSERT_NE(installed, nullptr);
        for (const char *id : {"org.gnome.desktop.interface", "org.gnome.desktop.a11y.interface"}) {
            // g_settings_new() aborts the whole process on an unknown schema, so each one is
            // looked up first and a missing one fails just this test. TRUE searches the parent
            // sources too. The lookup returns a reference of our own, dropped below.
            GSettingsSchema *schema = g_settings_schema_source_lookup(installed, id, TRUE);
            ASSERT_NE(schema, nullptr) << id << " (gsettings-desktop-schemas) is not installed";
            g_settings_schema_unref(schema);
        }
        m_interface = g_settings_new("org.gnome.desktop.interface");
        m_a11y = g_settings_new("org.gnome.desktop.a11y.interface");
        resetAll();
    }

    // Every key back to GNOME's default: nothing chosen.
    void resetAll()
    {
        // A reset removes the stored value instead of writing the default over it. The table
        // relies on this: an untouched font or scale is expected to be absent, not reported with
        // its default.
        for (const char *key :
             {"color-scheme", "gtk-theme", "font-name", "text-scaling-factor", "enable-animations"})
            g_settings_reset(m_interface, key);
        g_settings_reset(m_a11y, "high-contrast");
    }

    void TearDown() override
    {
        // TearDown runs even when an ASSERT ended SetUp early, and then the handles are still
        // null.
        for (GSettings *settings : {m_interface, m_a11y}) {
            if (settings)
                g_object_unref(settings);
        }
    }

    GSettings *m_interface = nullptr;
    GSettings *m_a11y = nullptr;
};

using Settings = GnomeDesktopSettings::Settings;

// The user's choices, in the portal's shape.
struct Choice {
    const char *what;
    // Runs on freshly reset settings, so it writes only what differs from the defaults.
    std::function<void(GSettings *interface, GSettings *a11y)> make;
    // 0 is no preference, 1 dark, 2 light. Here and in the fields below, an empty optional means
    // the key must be missing from the result; a row that stops early leaves the remaining fields
    // empty.
    std::optional<uint> scheme;
    std::optional<QString> font;
    std::optional<double> scale;
    std::optional<bool> animations;
    std::optional<bool> highContrast;
};

} // namespace

TEST_F(DesktopGSettingsTest, TheUsersChoicesReadAsThePortalWouldReportThem)
{
    const Choice choices[] = {
            {"nothing chosen", [](GSettings *, GSettings *) {}, 0u},
            {"dark",
             [](GSettings *i, GSettings *) {
                 g_settings_set_string(i, "color-scheme", "prefer-dark");
             },
             1u},
            {"light",
             [](GSettings *i, GSettings *) {
                 g_settings_set_string(i, "color-scheme", "prefer-light");
             },
             2u},
            {"a dark theme from before colour schemes",
             [](GSettings *i, GSettings *) {
                 // color-scheme stays at its default here, so the expected 1 can come only from
                 // the theme's name.
                 g_settings_set_string(i, "gtk-theme", "Adwaita-dark");
             },
             1u},
            {"light wins over a dark theme",
             [](GSettings *i, GSettings *) {
                 // Both keys are set and disagree: the theme alone would give 1, the explicit
                 // scheme makes it 2.
                 g_settings_set_string(i, "gtk-theme", "Adwaita-dark");
                 g_settings_set_string(i, "color-scheme", "prefer-light");
             },
             2u},
            {"a light theme",
             [](GSettings *i, GSettings *) { g_settings_set_string(i, "gtk-theme", "Adwaita"); },
             0u},
            {"font, Large Text, no animations, high contrast",
             [](GSettings *i, GSettings *a) {
                 // The one row that writes to both schemas. The scheme is untouched, so it is
                 // still reported as 0 beside the other four values.
                 g_settings_set_string(i, "font-name", "Cantarell 12");
                 g_settings_set_double(i, "text-scaling-factor", 1.25);
                 g_settings_set_boolean(i, "enable-animations", FALSE);
                 g_settings_set_boolean(a, "high-contrast", TRUE);
             },
             0u, QStringLiteral("Cantarell 12"), 1.25, false, true},
    };
    for (const Choice &c : choices) {
        // Without this, rows would leak into each other: the "prefer-light" of one would still be
        // set when "a light theme" expects 0.
        resetAll();
        c.make(m_interface, m_a11y);
        GnomeDesktopSettings gnome;
        ASSERT_TRUE(gnome.available());
        const Settings settings = gnome.settings();
        // A missing group yields an empty map and a missing key an invalid QVariant, so "not
        // reported" stays distinct from 0, false or an empty string.
        const auto value = [&](const char *group, const char *key) {
            return settings.value(QString::fromLatin1(group)).value(QString::fromLatin1(key));
        };
        const QVariant scheme = value("org.freedesktop.appearance", "color-scheme");
        // An invalid value becomes an empty optional before the comparison. A plain toUInt() would
        // turn a missing scheme into 0 and pass as "no preference".
        EXPECT_EQ(scheme.isValid() ? std::optional(scheme.toUInt()) : std::nullopt, c.scheme)
                << c.what;
        const QVariant font = value("org.gnome.desktop.interface", "font-name");
        EXPECT_EQ(font.isValid() ? std::optional(font.toString()) : std::nullopt, c.font) << c.what;
        const QVariant scale = value("org.gnome.desktop.interface", "text-scaling-factor");
        EXPECT_EQ(scale.isValid() ? std::optional(scale.toDouble()) : std::nullopt, c.scale)
                << c.what;
        const QVariant animations = value("org.gnome.desktop.interface", "enable-animations");
        EXPECT_EQ(animations.isValid() ? std::optional(animations.toBool()) : std::nullopt,
                  c.animations)
                << c.what;
        const QVariant high = value("org.gnome.desktop.a11y.interface", "high-contrast");
        EXPECT_EQ(high.isValid() ? std::optional(high.toBool()) : std::nullopt, c.highContrast)
                << c.what;
    }
}

TEST_F(DesktopGSettingsTest, WithoutAPortalTheRunningWindowFollowsGnomesOwnSettings)
{
    // A bus of our own with no portal on it.
    QProcess bus;
    // --nofork keeps the daemon as our child, so kill() at the end reaches it; --print-address
    // writes the address we connect to as a line on its standard output.
    bus.start(QStringLiteral("dbus-daemon"),
              {QStringLiteral("--session"), QStringLiteral("--nofork"),
               QStringLiteral("--print-address")});
    ASSERT_TRUE(bus.waitForStarted());
    ASSERT_TRUE(test::waitUntil([&] { return bus.canReadLine(); }, 20000));
    // Has to come before start(): a session bus connection takes its address from here when it is
    // opened.
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.readLine().trimmed());

    // Chosen before start(), these two test the first read; the changes further down test the live
    // following.
    g_settings_set_string(m_interface, "color-scheme", "prefer-light");
    g_settings_set_string(m_interface, "font-name", "Cantarell 11");
    // Saved before start(), which replaces the application font.
    const QFont qtDefault = QApplication::font();
    Theme::shared().apply(AppAppearance::system);
    DesktopSettingsPortal::shared().start(5000);
    // Checked without waiting: the first read must be applied by the time start() returns.
    EXPECT_EQ(Theme::shared().colorScheme(), ColorScheme::light);
    EXPECT_DOUBLE_EQ(QApplication::font().pointSizeF(), 11);

    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *title = new QLabel(QStringLiteral("标题"), &window);
    // The title scales from the application font: at 11 points it is 22 * 11 / 13, about 18.6.
    title->setFont(textStyle::font(TextStyle::title));
    layout->addWidget(title);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_GT(window.palette().color(QPalette::Window).lightnessF(), 0.5);

    g_settings_set_string(m_interface, "color-scheme", "prefer-dark");
    // The change is followed asynchronously, so the checks from here on wait for their result.
    EXPECT_TRUE(test::waitUntil(
            [&] { return window.palette().color(QPalette::Window).lightnessF() < 0.5; }));

    // High contrast is observed through reduceTransparency(), which it switches on.
    g_settings_set_boolean(m_a11y, "high-contrast", TRUE);
    EXPECT_TRUE(
            test::waitUntil([] { return AccessibilitySettings::shared().reduceTransparency(); }));

    // GNOME's Large Text: every text style grows by its factor.
    g_settings_set_double(m_interface, "text-scaling-factor", 1.5);
    // The font is still "Cantarell 11", so 11 * 1.5 = 16.5, which a double holds exactly and ==
    // can compare.
    EXPECT_TRUE(test::waitUntil([] { return QApplication::font().pointSizeF() == 16.5; }))
            << QApplication::font().pointSizeF();
    // 22 * 16.5 / 13 is about 27.92, on a label whose font was set before the change.
    EXPECT_NEAR(title->font().pointSizeF(), 22.0 * 16.5 / 13, 0.01);

    // Back to no preference: the theme's own default again, which is light here.
    g_settings_reset(m_interface, "color-scheme");
    EXPECT_TRUE(test::waitUntil(
            [&] { return window.palette().color(QPalette::Window).lightnessF() > 0.5; }));

    // These objects and the font are shared by the whole process, and later tests would inherit
    // the values.
    AccessibilitySettings::shared().setReduceTransparency(false);
    Theme::shared().setSystemColorScheme(std::nullopt);
    QApplication::setFont(qtDefault);
    bus.kill();
    bus.waitForFinished();
}
