/*
 * Drives a press value between 0 and 1 with a single QVariantAnimation. setPressed() reads the
 * motion setting, picks curve and duration and restarts the animation; each step stores the value,
 * emits progressChanged and repaints the target.
 */
#include "design/PressAnimation.h"

#include "design/AccessibilitySettings.h"

#include <QVariantAnimation>
#include <QWidget>

#include <cmath>

namespace nimbra {

namespace {

// wt at the end of the run: 2 pi / response x 1.1 response, whatever the response.
constexpr double springEnd = 2 * M_PI * 1.1;

double criticallyDamped(double x)
{
    return 1 - (1 + x) * std::exp(-x);
}

qreal springStep(qreal progress)
{
    static const double end = criticallyDamped(springEnd);
    // At the end the raw spring has reached only about 0.992, so dividing by that value makes it
    // land on 1. Half-way through the time it is already near 0.87.
    return criticallyDamped(progress * springEnd) / end;
}

} // namespace

PressAnimation::PressAnimation(double springResponseSeconds, QWidget *target)
    : QObject(target), m_response(springResponseSeconds), m_animation(new QVariantAnimation(this))
{
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this, target](const QVariant &v) {
        // Stored before the signal, so that a slot calling progress() sees the new value.
        m_progress = v.toDouble();
        emit progressChanged(m_progress);
        target->update();
    });
}

QEasingCurve PressAnimation::springCurve()
{
    QEasingCurve curve;
    curve.setCustomType(&springStep);
    return curve;
}

QEasingCurve PressAnimation::reducedMotionCurve()
{
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    return curve;
}

QEasingCurve PressAnimation::curve() const
{
    return AccessibilitySettings::shared().reduceMotion() ? reducedMotionCurve() : springCurve();
}

int PressAnimation::durationMs() const
{
    if (AccessibilitySettings::shared().reduceMotion())
        return reducedMotionDurationMs;
    // A response of 0.3 s gives 330 ms.
    return int(std::lround(m_response * 1.1 * 1000));
}

void PressAnimation::setPressed(bool pressed)
{
    if (m_pressed == pressed)
        return;
    m_pressed = pressed;
    m_animation->stop();
    m_animation->setEasingCurve(curve());
    m_animation->setDuration(durationMs());
    // Starting from the present value avoids a jump when a release interrupts a press.
    m_animation->setStartValue(m_progress);
    m_animation->setEndValue(pressed ? 1.0 : 0.0);
    m_animation->start();
}

} // namespace nimbra
