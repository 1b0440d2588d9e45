#pragma once

#include "platform/FileOps.h"
#include "runtime/RuntimeLocator.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace nimbra::test {

// The stand-in companion runtime copied into a scratch data folder as the managed project, with a
// `.venv` made by hand: the system Python and a `nimbra` launcher of the project's command line.
class StandInRuntime {
public:
    explicit StandInRuntime(const ScratchHome &home, bool handMadeEnvironment = true)
    {
        // The children write to files, so they buffer unless told otherwise: test them that way.
        m_unbuffered = qgetenv("PYTHONUNBUFFERED");
        qunsetenv("PYTHONUNBUFFERED");
        RuntimeLocator::setLayoutForTesting(RuntimeLocator::Layout{
                .supportRoot = home.dataFolder(),
                .bundledProject = QStringLiteral(NIMBRA_SOURCE_DIR "/runtime-project"),
                .developmentCheckout = std::nullopt,
        });
        const auto managed = RuntimeLocator::prepareManagedProject();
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
        RuntimeLocator::setLayoutForTesting(std::nullopt);
        if (!m_unbuffered.isNull())
            qputenv("PYTHONUNBUFFERED", m_unbuffered);
    }
    StandInRuntime(const StandInRuntime &) = delete;
    StandInRuntime &operator=(const StandInRuntime &) = delete;

    QString root() const { return m_root; }

private:
    QString m_root;
    QByteArray m_unbuffered;
};

} // namespace nimbra::test
