#include "app/pet/DesktopPetController.h"

#include "app/pet/DesktopPetPanel.h"
#include "platform/Notify.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include "BuildPaths.h"

namespace nimbra {

namespace {

// NSScreen's "main" screen is the one with the focused window; without one, the primary screen.
QScreen *mainScreen()
{
    if (QWindow *focus = QGuiApplication::focusWindow(); focus && focus->screen())
        return focus->screen();
    return QGuiApplication::primaryScreen();
}

} // namespace

DesktopPetController &DesktopPetController::shared()
{
    // Never destroyed: the pet lasts as long as the process (its panel goes at aboutToQuit).
    static DesktopPetController *controller = new DesktopPetController(UserDefaults::shared());
    return *controller;
}

DesktopPetController::DesktopPetController(UserDefaults &defaults, QObject *parent)
    : QObject(parent), m_defaults(defaults)
{
    m_defaults.registerDefaults({{showsPetKey, true}});
    // The first run of a version that knows the flag switches the pet on once, even over an
    // earlier "off"; after that the user's choice stands.
    if (!m_defaults.boolean(defaultEnabledKey)) {
        m_defaults.setValue(showsPetKey, true);
        m_defaults.setValue(defaultEnabledKey, true);
    }
    // Any change of the user defaults re-runs the visibility rule, from the event loop rather
    // than from inside whoever wrote the value.
    connect(&m_defaults, &UserDefaults::changed, this, &DesktopPetController::refreshVisibility,
            Qt::QueuedConnection);
    if (QCoreApplication *app = QCoreApplication::instance()) {
        connect(app, &QCoreApplication::aboutToQuit, this, [this] {
            m_quitting = true;
            destroyPanel();
        });
    }
}

DesktopPetController::~DesktopPetController()
{
    destroyPanel();
}

void DesktopPetController::setStatusText(const QString &text)
{
    assignAndNotify(this, m_statusText, text, &DesktopPetController::statusTextChanged);
}

void DesktopPetController::start()
{
    refreshVisibility();
}

void DesktopPetController::refreshVisibility()
{
    if (m_defaults.boolean(showsPetKey))
        show();
    else if (m_panel)
        m_panel->hide();
}

void DesktopPetController::show()
{
    if (m_quitting)
        return;
    if (!m_panel) {
        m_panel = new DesktopPetPanel(this, m_mascotPath);
        // Placed once; hiding and showing again keeps the last place, also after a drag.
        if (QScreen *screen = mainScreen())
            m_panel->move(defaultOrigin(screen->availableGeometry()));
        else
            m_panel->move(0, 0);
    }
    m_panel->showPet();
}

void DesktopPetController::destroyPanel()
{
    delete m_panel.data();
    m_panel.clear();
    m_dragGrip.reset();
}

DesktopPetPanel *DesktopPetController::panel() const
{
    return m_panel.data();
}

void DesktopPetController::setWindowActivator(std::function<void()> activate)
{
    m_activate = std::move(activate);
}

void DesktopPetController::openApplication()
{
    if (m_activate)
        m_activate();
}

void DesktopPetController::dragPanel()
{
    dragPanel(QCursor::pos());
}

void DesktopPetController::dragPanel(QPoint pointer)
{
    if (!m_panel)
        return;
    const QPoint origin = m_panel->pos();
    if (!m_dragGrip)
        m_dragGrip = pointer - origin;

    QList<ScreenArea> screens;
    for (QScreen *screen : QGuiApplication::screens())
        screens.append({screen->geometry(), screen->availableGeometry()});
    std::optional<QRect> fallback;
    if (QScreen *own = m_panel->screen())
        fallback = own->availableGeometry();
    else if (QScreen *main = mainScreen())
        fallback = main->availableGeometry();

    const QPoint next = clampedOrigin(pointer, *m_dragGrip, m_panel->size(),
                                      dragArea(pointer, screens, fallback));
    if (next != origin)
        m_panel->move(next);
}

void DesktopPetController::endDragging()
{
    m_dragGrip.reset();
}

QString DesktopPetController::bundledMascotPath()
{
    const QString relative = QStringLiteral("/Mascot/NimbraMascot.png");
    const QString installed = QDir::cleanPath(QCoreApplication::applicationDirPath()
                                              + QStringLiteral("/../share/nimbra") + relative);
    if (QFileInfo::exists(installed))
        return installed;
    // A build tree: the picture of the source tree.
    return QStringLiteral(NIMBRA_SOURCE_DIR "/resources") + relative;
}

QPoint DesktopPetController::defaultOrigin(const QRect &visibleArea)
{
    return {visibleArea.x() + visibleArea.width() - panelSize.width() - defaultRightInset,
            visibleArea.y() + visibleArea.height() - panelSize.height() - defaultBottomInset};
}

QRect DesktopPetController::dragArea(QPoint pointer, const QList<ScreenArea> &screens,
                                     std::optional<QRect> fallback)
{
    for (const ScreenArea &screen : screens) {
        if (screen.frame.contains(pointer))
            return screen.visible;
    }
    return fallback.value_or(QRect(0, 0, 0, 0));
}

QPoint DesktopPetController::clampedOrigin(QPoint pointer, QPoint grip, QSize size,
                                           const QRect &area)
{
    const QPoint wanted = pointer - grip;
    const int x = std::min(std::max(wanted.x(), area.x()), area.x() + area.width() - size.width());
    // y grows downwards here: keeping the top edge for last makes it win over the bottom edge
    // when the area is too short, as the right edge wins over the left.
    const int y
            = std::max(std::min(wanted.y(), area.y() + area.height() - size.height()), area.y());
    return {x, y};
}

} // namespace nimbra
