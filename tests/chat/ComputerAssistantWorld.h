#pragma once

// What the chat's computer-assistant tests give the controller besides the harness: application
// folders of their own, a Swift toolchain that records how it was run, and timers the test ticks.
#include "assistant/ApplicationCatalog.h"
#include "assistant/ComputerPermissionStore.h"
#include "assistant/DeveloperAgentService.h"
#include "chat/ComputerAssistant.h"

#include "support/RecordingSettingsOpener.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcessEnvironment>

#include <mutex>

namespace nimbra::test {

// Desktop entries in a scratch folder, and only there: whatever the machine has installed is
// never started. Each entry's program leaves a marker named after the entry in launched/.
class ScratchApplications {
public:
    explicit ScratchApplications(const QString &root) : m_root(root)
    {
        QDir().mkpath(folder());
        QDir().mkpath(launched());
        const QString mark = m_root + QStringLiteral("/bin/mark");
        QDir().mkpath(QFileInfo(mark).absolutePath());
        writeAll(mark, "#!/bin/sh\n: > '" + QFile::encodeName(launched()) + "'/\"$1\"\n");
        QFile::setPermissions(mark, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QString folder() const { return m_root + QStringLiteral("/.local/share/applications"); }
    std::shared_ptr<const ApplicationCatalog> catalog() const
    {
        return std::make_shared<XdgApplicationCatalog>(QStringList{folder()});
    }

    void add(const QString &id, const QByteArray &name, const QByteArray &token)
    {
        writeAll(folder() + u'/' + id,
                 "[Desktop Entry]\nType=Application\nName=" + name
                         + "\nExec=" + QFile::encodeName(m_root + QStringLiteral("/bin/mark")) + ' '
                         + token + '\n');
    }
    void remove(const QString &id) { QFile::remove(folder() + u'/' + id); }

    // Waits for the program of the entry to have run.
    bool waitForLaunch(const QString &token) const
    {
        return waitUntil([&] { return QFile::exists(launched() + u'/' + token); }, 20000);
    }
    bool wasLaunched(const QString &token) const
    {
        return QFile::exists(launched() + u'/' + token);
    }

private:
    QString launched() const { return m_root + QStringLiteral("/launched"); }

    QString m_root;
};

// A toolchain folder with the macOS SDK, whose usr/bin/swift writes its arguments, one a line, to
// <root>/record and exits with the status in <root>/status (0 when missing).
inline void makeFakeToolchain(const QString &root)
{
    QDir().mkpath(root + QStringLiteral("/usr/bin"));
    QDir().mkpath(root
                  + QStringLiteral("/Platforms/MacOSX.platform/Developer/SDKs/MacOSX.sdk/System/"
                                   "Library/Frameworks/SwiftUI.framework"));
    const QString swift = root + QStringLiteral("/usr/bin/swift");
    writeAll(swift,
             "#!/bin/sh\n"
             "here='" + QFile::encodeName(root)
                     + "'\n"
                       "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$here/record\"\n"
                       "status=0\n"
                       "[ -e \"$here/status\" ] && read -r status < \"$here/status\"\n"
                       "exit \"$status\"\n");
    QFile::setPermissions(swift, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The developer agent over the fake toolchain in `toolchain`; the folders it opens are kept.
class RecordingDeveloperAgent {
public:
    RecordingDeveloperAgent(const QString &home, const QString &toolchain)
    {
        makeFakeToolchain(toolchain);
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("HOME"), home);
        environment.insert(QStringLiteral("PATH"), QStringLiteral("/nonexistent"));
        service = std::make_shared<DeveloperAgentService>(environment, QStringList{toolchain},
                                                          [this](const QString &folder) {
                                                              const std::lock_guard lock(m_mutex);
                                                              m_opened.append(folder);
                                                          });
    }
    QStringList opened() const
    {
        const std::lock_guard lock(m_mutex);
        return m_opened;
    }

    std::shared_ptr<const DeveloperAgentService> service;

private:
    mutable std::mutex m_mutex;
    QStringList m_opened;
};

// Repeating timers that tick only when the test says so.
class ManualTimers {
public:
    struct Timer : QObject {
        std::chrono::milliseconds interval{0};
        std::function<void()> tick;
    };

    RepeatingTimerStarter starter()
    {
        return [this](std::chrono::milliseconds interval, std::function<void()> tick) {
            auto timer = std::make_unique<Timer>();
            timer->interval = interval;
            timer->tick = std::move(tick);
            started.append(timer.get());
            return std::unique_ptr<QObject>(std::move(timer));
        };
    }
    // The timers still running (their owner keeps them).
    QList<Timer *> running() const
    {
        QList<Timer *> result;
        for (const QPointer<Timer> &timer : started) {
            if (timer)
                result.append(timer);
        }
        return result;
    }

    QList<QPointer<Timer>> started;
};

// Both permissions granted; the settings panes asked for are kept.
inline ComputerPermissionStore grantedPermissions()
{
    return ComputerPermissionStore(
            ComputerPermissionStore::Probes{.accessibilityTrusted = [] { return true; },
                                            .screenCaptureAllowed = [] { return true; }},
            std::make_shared<RecordingSettingsOpener>());
}

} // namespace nimbra::test
