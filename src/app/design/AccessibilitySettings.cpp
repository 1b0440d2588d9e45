/*
 * Holds process-wide accessibility switches; a setter stores the value before emitting changed(),
 * so listeners read the new state, and setting an equal value emits nothing.
 */
#include "app/design/AccessibilitySettings.h"

namespace nimbra {

AccessibilitySettings &AccessibilitySettings::shared()
{
    static auto *settings
            = new AccessibilitySettings; // never destroyed: widgets may outlive main()
    return *settings;
}

void AccessibilitySettings::setReduceTransparency(bool value)
{
    if (m_reduceTransparency == value)
        return;
    m_reduceTransparency = value;
    emit changed();
}

void AccessibilitySettings::setReduceMotion(bool value)
{
    if (m_reduceMotion == value)
        return;
    m_reduceMotion = value;
    emit changed();
}

} // namespace nimbra
