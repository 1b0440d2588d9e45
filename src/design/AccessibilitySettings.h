#pragma once

#include <QObject>

namespace nimbra {

// The desktop's Reduce Transparency and Reduce Motion settings, both off by default. Glass
// surfaces and buttons read them each time they paint or animate, and repaint on changed().
//
// DesktopSettingsPortal keeps shared() in step with the desktop once the application starts it;
// tests set the values directly. Main thread only.
class AccessibilitySettings : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool reduceTransparency READ reduceTransparency WRITE setReduceTransparency NOTIFY
                       changed)
    Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY changed)
public:
    static AccessibilitySettings &shared();
    explicit AccessibilitySettings(QObject *parent = nullptr) : QObject(parent) { }

    bool reduceTransparency() const { return m_reduceTransparency; }
    bool reduceMotion() const { return m_reduceMotion; }
    // Each emits changed() only on a real change.
    void setReduceTransparency(bool value);
    void setReduceMotion(bool value);

signals:
    void changed();

private:
    bool m_reduceTransparency = false;
    bool m_reduceMotion = false;
};

} // namespace nimbra
