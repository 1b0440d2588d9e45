/*
 * Answers the two permission questions by calling a probe at each request, so no reading is
 * cached. The default probes look at the X11 connection that Qt already holds; tests or other
 * callers can pass their own. The settings calls go to the shared opener, each with its own pane.
 * Both probes and the opener must be set, since they are used without a check.
 */
#include "assistant/ComputerPermissionStore.h"

#include <QGuiApplication>

#include <cstdlib>

#if QT_CONFIG(xcb)
#include <xcb/xcb.h>
#endif

namespace nimbra {

namespace {

#if QT_CONFIG(xcb)
// The connection belongs to Qt and must not be closed here. It is null without a GUI application
// or on a platform other than X11.
xcb_connection_t *x11Connection()
{
    auto *application = qGuiApp;
    if (!application)
        return nullptr;
    auto *x11 = application->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}
#endif

bool isX11Session()
{
#if QT_CONFIG(xcb)
    return x11Connection() != nullptr;
#else
    return false;
#endif
}

// XTEST is what lets a client press keys and move the pointer for the user.
bool x11HasXTest()
{
#if QT_CONFIG(xcb)
    xcb_connection_t *connection = x11Connection();
    if (!connection)
        return false;
    static constexpr char name[] = "XTEST";
    // The length excludes the terminating zero: sizeof gives 6 for "XTEST", and 5 is sent.
    const xcb_query_extension_cookie_t cookie
            = xcb_query_extension(connection, sizeof(name) - 1, name);
    // Waits for the server's answer. XCB allocates replies with malloc, hence std::free as the
    // deleter.
    const std::unique_ptr<xcb_query_extension_reply_t, decltype(&std::free)> reply(
            xcb_query_extension_reply(connection, cookie, nullptr), &std::free);
    // No reply, as after a broken connection, counts as the extension being absent.
    return reply && reply->present;
#else
    return false;
#endif
}

} // namespace

ComputerPermissionStore::Probes ComputerPermissionStore::systemProbes()
{
    // Plain function pointers suffice, since neither probe carries state.
    return {.accessibilityTrusted = &x11HasXTest, .screenCaptureAllowed = &isX11Session};
}

ComputerPermissionStore::ComputerPermissionStore(
        Probes probes, std::shared_ptr<const SystemSettingsOpener> settings)
    : m_probes(std::move(probes)), m_settings(std::move(settings))
{ }

bool ComputerPermissionStore::isAccessibilityTrusted() const
{
    return m_probes.accessibilityTrusted();
}

bool ComputerPermissionStore::isScreenCaptureAllowed() const
{
    return m_probes.screenCaptureAllowed();
}

bool ComputerPermissionStore::requestAccessibilityIfNeeded() const
{
    // There is no system prompt to show: the answer is the reading of this moment.
    return isAccessibilityTrusted();
}

bool ComputerPermissionStore::requestScreenCaptureIfNeeded() const
{
    return isScreenCaptureAllowed();
}

void ComputerPermissionStore::openAccessibilitySettings() const
{
    m_settings->open(SystemSettingsOpener::Pane::accessibility);
}

void ComputerPermissionStore::openAutomationSettings() const
{
    m_settings->open(SystemSettingsOpener::Pane::automation);
}

void ComputerPermissionStore::openPrivacySettings() const
{
    m_settings->open(SystemSettingsOpener::Pane::privacy);
}

} // namespace nimbra
