// The computer assistant's permissions and the desktop settings it points the user to.
#include "assistant/ComputerPermissionStore.h"
#include "assistant/SystemSettingsOpener.h"

#include <QGuiApplication>

#include <gtest/gtest.h>

using namespace nimbra;
using namespace Qt::StringLiterals;
using Pane = SystemSettingsOpener::Pane;

TEST(ComputerPermissionStore, SessionWithoutX11AllowsNothing)
{
    if (QGuiApplication::platformName() == u"xcb"_s)
        GTEST_SKIP() << "runs on the offscreen platform";
    const auto probes = ComputerPermissionStore::systemProbes();
    EXPECT_FALSE(probes.accessibilityTrusted());
    EXPECT_FALSE(probes.screenCaptureAllowed());
    EXPECT_FALSE(ComputerPermissionStore::requestAccessibilityIfNeeded());
    EXPECT_FALSE(ComputerPermissionStore::requestScreenCaptureIfNeeded());
}

TEST(ComputerPermissionStore, RequestsAnswerWhatTheSessionAllowsAndOpenTheirPanes)
{
    QList<Pane> opened;
    SystemSettingsOpener::setOpenHookForTesting([&](Pane pane) { opened.append(pane); });
    for (bool allowed : {false, true}) {
        SCOPED_TRACE(allowed);
        int reads = 0;
        ComputerPermissionStore::setProbesForTesting(ComputerPermissionStore::Probes{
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
        });
        EXPECT_EQ(ComputerPermissionStore::isAccessibilityTrusted(), allowed);
        EXPECT_EQ(ComputerPermissionStore::requestAccessibilityIfNeeded(), allowed);
        EXPECT_EQ(ComputerPermissionStore::isScreenCaptureAllowed(), !allowed);
        EXPECT_EQ(ComputerPermissionStore::requestScreenCaptureIfNeeded(), !allowed);
        EXPECT_EQ(reads, 4);
    }
    EXPECT_TRUE(opened.isEmpty()) << "neither reading nor requesting opens anything";
    ComputerPermissionStore::openAccessibilitySettings();
    ComputerPermissionStore::openAutomationSettings();
    EXPECT_EQ(opened, (QList{Pane::accessibility, Pane::automation}));
    ComputerPermissionStore::setProbesForTesting(std::nullopt);
    SystemSettingsOpener::setOpenHookForTesting({});
}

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
        const auto find = [&](const QString &name) {
            for (const QString &path : c.installed) {
                if (path.endsWith(u'/' + name))
                    return path;
            }
            return QString();
        };
        EXPECT_EQ(SystemSettingsOpener::command(c.pane, find), c.expected);
    }
}
