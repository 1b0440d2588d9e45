#pragma once

#include "support/TestSupport.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace nimbra::test {

// Openbox on the test's X display for as long as it lives (the display's other tests expect no
// window manager): it frames, decorates and shapes windows as a desktop does.
class Openbox {
public:
    Openbox()
    {
        const QString ready = m_state.filePath(QStringLiteral("ready"));
        // It runs its startup command once it manages the screen.
        m_process.start(QStringLiteral("/usr/bin/openbox"),
                        {QStringLiteral("--sm-disable"), QStringLiteral("--startup"),
                         QStringLiteral("touch ") + ready});
        m_ready = m_process.waitForStarted()
                && waitUntil([&] { return QFile::exists(ready); }, 60000);
    }
    ~Openbox()
    {
        m_process.terminate();
        m_process.waitForFinished();
    }
    Openbox(const Openbox &) = delete;
    Openbox &operator=(const Openbox &) = delete;

    bool isReady() const { return m_ready; }

private:
    QTemporaryDir m_state;
    QProcess m_process;
    bool m_ready = false;
};

} // namespace nimbra::test
