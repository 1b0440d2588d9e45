#include "assistant/SystemSettingsOpener.h"

#include "platform/Subprocess.h"

#include <QStandardPaths>

namespace nimbra {

namespace {

// GNOME has no page listing what may control the computer; its accessibility panel and its
// privacy panel are the nearest places a user would look.
QString gnomePanel(SystemSettingsOpener::Pane pane)
{
    switch (pane) {
    case SystemSettingsOpener::Pane::accessibility: return QStringLiteral("universal-access");
    case SystemSettingsOpener::Pane::privacy:
    case SystemSettingsOpener::Pane::automation: return QStringLiteral("privacy");
    }
    return {};
}

// Plasma has no privacy module; its accessibility module is the one page that fits.
QStringList kdeArguments(SystemSettingsOpener::Pane pane)
{
    if (pane == SystemSettingsOpener::Pane::accessibility)
        return {QStringLiteral("kcm_access")};
    return {};
}

} // namespace

std::optional<SystemSettingsOpener::Command> SystemSettingsOpener::command(
        Pane pane, const ProgramFinder &find)
{
    const QString gnome = find(QStringLiteral("gnome-control-center"));
    if (!gnome.isEmpty())
        return Command{gnome, {gnomePanel(pane)}};
    const QString kde = find(QStringLiteral("systemsettings"));
    if (!kde.isEmpty())
        return Command{kde, kdeArguments(pane)};
    return std::nullopt;
}

void SystemSettingsOpener::open(Pane pane) const
{
    const auto found = command(
            pane, [](const QString &name) { return QStandardPaths::findExecutable(name); });
    if (!found)
        return;
    Subprocess::Options options;
    options.program = found->program;
    options.arguments = found->arguments;
    options.newSession = true;
    // The settings window outlives us; dropping the handle leaves it running.
    (void)Subprocess::start(options);
}

} // namespace nimbra
