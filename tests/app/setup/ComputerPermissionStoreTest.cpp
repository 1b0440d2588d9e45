// The computer assistant's permissions and the desktop settings it points the user to.
#include "assistant/ComputerPermissionStore.h"
#include "support/RecordingSettingsOpener.h"

#include <QGuiApplication>

#include <gtest/gtest.h>

using namespace nimbra;
using namespace Qt::StringLiterals;
using Pane = SystemSettingsOpener::Pane;

// Outside xcb the system probes have no X session to ask, so both answer false, and a store built
// on them passes that refusal on through its request methods.
TEST(ComputerPermissionStore, SessionWithoutX11AllowsNothing)
{
    // Under xcb the probes can answer true, so the expectations below hold just for other
    // platforms.
    if (QGuiApplication::platformName() == u"xcb"_s)
        GTEST_SKIP() << "runs on the offscreen platform";
    const auto probes = ComputerPermissionStore::systemProbes();
    EXPECT_FALSE(probes.accessibilityTrusted());
    EXPECT_FALSE(probes.screenCaptureAllowed());
    const ComputerPermissionStore permissions(probes,
                                              std::make_shared<test::RecordingSettingsOpener>());
    EXPECT_FALSE(permissions.requestAccessibilityIfNeeded());
    EXPECT_FALSE(permissions.requestScreenCaptureIfNeeded());
}

// The store runs over counting probes instead of the system. In each pass the two probes give
// opposite answers, so a store that asked the wrong one would fail in both passes.
TEST(ComputerPermissionStore, RequestsAnswerWhatTheSessionAllowsAndOpenTheirPanes)
{
    const auto settings = std::make_shared<test::RecordingSettingsOpener>();
    for (bool allowed : {false, true}) {
        SCOPED_TRACE(allowed);
        int reads = 0;
        const ComputerPermissionStore permissions(ComputerPermissionStore::Probes{
                                                          .accessibilityTrusted =
                                                                  [&] {
                                                                      ++reads;
                                                                      return allowed;
                                                                  },
                                                          .screenCaptureAllowed =
                                                                  [&] {
                                                                      ++reads;
                                                                      return !allowed;
                                                                  },
                                                  },
                                                  settings);
        EXPECT_EQ(permissions.isAccessibilityTrusted(), allowed);
        EXPECT_EQ(permissions.requestAccessibilityIfNeeded(), allowed);
        EXPECT_EQ(permissions.isScreenCaptureAllowed(), !allowed);
        EXPECT_EQ(permissions.requestScreenCaptureIfNeeded(), !allowed);
        // Two reads and two requests make four probe calls. A store that kept the first answer of
        // each probe would stop at 2, and an outside change would go unnoticed.
        EXPECT_EQ(reads, 4);
    }
    EXPECT_TRUE(settings->opened().isEmpty()) << "neither reading nor requesting opens anything";
    // No probes are given here, as opening a pane should need nothing but the opener. It is the
    // same opener as in the loop, so the list read at the end covers the whole test.
    const ComputerPermissionStore permissions({}, settings);
    permissions.openAccessibilitySettings();
    permissions.openAutomationSettings();
    permissions.openPrivacySettings();
    EXPECT_EQ(settings->opened(), (QList{Pane::accessibility, Pane::automation, Pane::privacy}));
}

// The command is worked out from a pane and a lookup function, so nothing is started and no
// desktop has to be installed.
TEST(SystemSettingsOpener, StartsGnomeElseKdeElseNothing)
{
    using Command = SystemSettingsOpener::Command;
    const QString gnome = u"/usr/bin/gnome-control-center"_s;
    const QString kde = u"/usr/bin/systemsettings"_s;
    struct Case {
        const char *name;
        QStringList installed;
        Pane pane;
        std::optional<Command> expected;
    };
    const std::vector<Case> cases = {
            {"gnome privacy", {gnome}, Pane::privacy, Command{gnome, {u"privacy"_s}}},
            {"gnome accessibility",
             {gnome},
             Pane::accessibility,
             Command{gnome, {u"universal-access"_s}}},
            {"gnome automation", {gnome}, Pane::automation, Command{gnome, {u"privacy"_s}}},
            {"gnome first when both", {kde, gnome}, Pane::privacy, Command{gnome, {u"privacy"_s}}},
            {"kde privacy", {kde}, Pane::privacy, Command{kde, {}}},
            {"kde accessibility", {kde}, Pane::accessibility, Command{kde, {u"kcm_access"_s}}},
            {"nothing installed", {}, Pane::privacy, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Answers like a search of the program path, with an empty string when nothing is found.
        // The slash makes the whole file name match: "systemsettings" finds
        // /usr/bin/systemsettings but would not find /usr/bin/mysystemsettings.
        const auto find = [&](const QString &name) {
            for (const QString &path : c.installed) {
                if (path.endsWith(u'/' + name))
                    return path;
            }
            return QString();
        };
        // In the case with both programs KDE is listed first, so a result of GNOME shows that the
        // command's own order decides, not the order of installation.
        EXPECT_EQ(SystemSettingsOpener::command(c.pane, find), c.expected);
    }
}
