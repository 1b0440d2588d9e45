#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace nimbra {

// Opens the desktop's settings at a privacy-related page, best effort. Linux has no common
// settings link, so a fixed program is started directly (never through a shell): GNOME's
// gnome-control-center with a panel name when it is on PATH, else KDE's systemsettings with a
// module name, else nothing. Whether the window appears is never reported.
//
// Safe to call from any thread. Tests derive a fake that records what open() is asked.
class SystemSettingsOpener {
public:
    virtual ~SystemSettingsOpener() = default;

    enum class Pane {
        privacy, // the privacy page as a whole
        accessibility, // what may control the computer for the user
        automation // what may drive other applications
    };

    struct Command {
        QString program; // an absolute path
        QStringList arguments;
        bool operator==(const Command &) const = default;
    };
    // The absolute path of a program on PATH, or empty when there is none.
    using ProgramFinder = std::function<QString(const QString &name)>;

    // What would be started for a pane, given how programs are found.
    static std::optional<Command> command(Pane pane, const ProgramFinder &find);

    // Starts the command for the pane, detached, in a session of its own; does nothing when no
    // settings program is installed.
    virtual void open(Pane pane) const;
};

} // namespace nimbra
