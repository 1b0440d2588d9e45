#pragma once

#include <QEasingCurve>
#include <QObject>

class QVariantAnimation;
class QWidget;

namespace nimbra {

// The press feedback of the design system's buttons: a "press" value that runs from 0 (up) to 1
// (down) and back, animated as a critically damped spring of the given response, or, under
// Reduce Motion, as an ease-out of 0.08 s. The button scales and dims by this value; its hit
// area stays the same. Repaints the target on every step.
class PressAnimation : public QObject {
    Q_OBJECT
public:
    PressAnimation(double springResponseSeconds, QWidget *target);

    // Animates toward 1 (pressed) or 0 from wherever the value is now.
    void setPressed(bool pressed);
    bool isPressed() const { return m_pressed; }
    double progress() const { return m_progress; }

    // Curve and duration used now, by AccessibilitySettings::shared().reduceMotion().
    QEasingCurve curve() const;
    int durationMs() const;

    // The spring: 1 - (1 + wt) e^(-wt), w = 2 pi / response, run for 1.1 x response, normalised
    // to end at 1. The reduced curve: a cubic Bezier ease-out (0, 0, 0.58, 1).
    static QEasingCurve springCurve();
    static QEasingCurve reducedMotionCurve();
    static constexpr int reducedMotionDurationMs = 80;

signals:
    void progressChanged(double progress);

private:
    double m_response;
    bool m_pressed = false;
    double m_progress = 0;
    QVariantAnimation *m_animation;
};

} // namespace nimbra
