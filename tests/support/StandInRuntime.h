#pragma once

#include "platform/FileOps.h"
#include "runtime/LocalRuntimeInstaller.h"
#include "runtime/RuntimeLocator.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>
#include "BuildPaths.h"

namespace nimbra::test {

// The stand-in companion runtime copied into a scratch data folder as the managed project, with a
// `.venv` made by hand: the system Python and a `nimbra` launcher of the project's command line.
// Its locator and installer are what the code under test is given.
class StandInRuntime {
public:
    explicit StandInRuntime(const ScratchHome &home, bool handMadeEnvironment = true)
        : m_locator(RuntimeLocator::Layout{
                .supportRoot = home.dataFolder(),
                .bundledProject = QStringLiteral(NIMBRA_SOURCE_DIR "/runtime-project"),
                .developmentCheckout = std::nullopt,
        })
    {
        // The children write to files, so they buffer unless told otherwise: test them that way.
        m_unbuffered = qgetenv("PYTHONUNBUFFERED");
        qunsetenv("PYTHONUNBUFFERED");
        const auto managed = m_locator.prepareManagedProject();
        EXPECT_TRUE(managed);
        m_root = managed ? *managed : QString();
        if (!handMadeEnvironment)
            return;
        const QString bin = m_root + QStringLiteral("/.venv/bin");
        QDir().mkpath(bin);
        QFile::link(QStringLiteral("/usr/bin/python3"), bin + QStringLiteral("/python"));
        const QByteArray launcher = "#!/usr/bin/python3\nimport sys\nsys.path.insert(0, "
                + QFile::encodeName(m_root + QStringLiteral("/src"))
                          .replace('\\', "\\\\")
                          .replace('"', "\\\"")
                          .prepend('"')
                          .append('"')
                + ")\nfrom nimbra.cli import main\nsys.exit(main())\n";
        writeAll(bin + QStringLiteral("/nimbra"), launcher);
        QFile::setPermissions(bin + QStringLiteral("/nimbra"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                      | QFileDevice::ExeOwner);
    }
    ~StandInRuntime()
    {
        if (!m_unbuffered.isNull())
            qputenv("PYTHONUNBUFFERED", m_unbuffered);
    }
    StandInRuntime(const StandInRuntime &) = delete;
    StandInRuntime &operator=(const StandInRuntime &) = delete;

    QString root() const { return m_root; }
    const RuntimeLocator &locator() const { return m_locator; }
    // The application's installer configuration, in this runtime's layout.
    LocalRuntimeInstaller installer() const
    {
        return LocalRuntimeInstaller(m_locator, LocalRuntimeInstaller::defaultConfiguration());
    }

private:
    RuntimeLocator m_locator;
    QString m_root;
    QByteArray m_unbuffered;
};

} // namespace nimbra::test
