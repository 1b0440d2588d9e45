#pragma once

#include <QList>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>

#include <functional>
#include <optional>

namespace nimbra {

class DesktopPetPanel;
class UserDefaults;

// The one desktop pet: a small floating card with the mascot and the assistant's status that
// stays above other windows on every desktop while the application runs.
//
// The pet is switched on and off only through the user default "NimbraShowsPet"; the controller
// watches every change of the user defaults and shows or hides the panel. The shell starts it
// once the launch is done, sets the window activator the pet's click uses and writes the
// window's generation state into statusText.
//
// Main thread only. shared() is never destroyed; its panel is destroyed when the application is
// about to quit, so no widget outlives it.
class DesktopPetController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString statusText READ statusText WRITE setStatusText NOTIFY statusTextChanged)
public:
    static inline const QString showsPetKey = QStringLiteral("NimbraShowsPet");
    static inline const QString defaultEnabledKey
            = QStringLiteral("NimbraDesktopPetDefaultEnabledV1");
    static inline const QString idleStatus = QStringLiteral("正在待命");

    // The panel's size and its default distance from the right and bottom edges of the visible
    // area of the main screen.
    static constexpr QSize panelSize{178, 214};
    static constexpr int defaultRightInset = 24;
    static constexpr int defaultBottomInset = 28;

    // The controller over UserDefaults::shared(), created on first use.
    static DesktopPetController &shared();
    // A controller over other user defaults (tests). Registers the default and switches the pet
    // on once, as shared() does; it shows nothing until start().
    explicit DesktopPetController(UserDefaults &defaults, QObject *parent = nullptr);
    ~DesktopPetController() override;

    QString statusText() const { return m_statusText; }
    void setStatusText(const QString &text);

    // Shows the pet if the preference is on (at the end of launching).
    void start();
    // Shows the panel while "NimbraShowsPet" is true, else hides it if it exists.
    void refreshVisibility();

    // What a click on the pet calls to bring the application's window forward (the shell's opens
    // a new window when none is open); without one the click does nothing.
    void setWindowActivator(std::function<void()> activate);
    void openApplication();

    // Moves the panel with the pointer during a drag of the pet. The first call of a drag takes
    // the pointer's grip on the panel; the panel stays inside the visible area of the screen
    // under the pointer.
    void dragPanel();
    void dragPanel(QPoint pointer);
    void endDragging();

    // The mascot picture: NimbraMascot.png in the folder Mascot of the installed share folder
    // (<prefix>/share/nimbra/Mascot), or of resources/ in the source tree for a build tree.
    static QString bundledMascotPath();
    QString mascotPath() const { return m_mascotPath; }
    // Another picture, before the panel exists (tests).
    void setMascotPath(const QString &path) { m_mascotPath = path; }

    // The panel, absent until the pet is first shown.
    DesktopPetPanel *panel() const;

    // Where the panel first appears: 24 in from the right and 28 above the bottom of the visible
    // area of the main screen.
    static QPoint defaultOrigin(const QRect &visibleArea);

    struct ScreenArea {
        QRect frame; // the whole screen
        QRect visible; // without panels and docks
    };
    // The area a dragged panel is kept in: the visible area of the first screen whose frame
    // holds the pointer, else `fallback` (the panel's own screen, else the main screen), else an
    // empty rectangle at the origin.
    static QRect dragArea(QPoint pointer, const QList<ScreenArea> &screens,
                          std::optional<QRect> fallback);
    // The panel's top-left corner for a pointer holding the panel at `grip` (from its top-left),
    // kept inside `area`. When the panel is larger than the area, its right and top edges lie on
    // the area's edges.
    static QPoint clampedOrigin(QPoint pointer, QPoint grip, QSize size, const QRect &area);

signals:
    void statusTextChanged();

private:
    void show();
    void destroyPanel();

    UserDefaults &m_defaults;
    QString m_statusText = idleStatus;
    QString m_mascotPath = bundledMascotPath();
    QPointer<DesktopPetPanel> m_panel;
    std::optional<QPoint> m_dragGrip;
    std::function<void()> m_activate;
    bool m_quitting = false;
};

} // namespace nimbra
