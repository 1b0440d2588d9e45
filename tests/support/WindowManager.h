#pragma once

#include "support/TestSupport.h"

#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <xcb/xcb.h>

#include <cstdlib>

namespace nimbra::test {

// The application's own connection to the X server (null on another platform).
inline xcb_connection_t *x11Connection()
{
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

inline xcb_atom_t x11Atom(const char *name)
{
    xcb_connection_t *c = x11Connection();
    auto *reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(qstrlen(name)), name),
                                        nullptr);
    const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return result;
}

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
