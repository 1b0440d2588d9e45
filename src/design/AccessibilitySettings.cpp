/*
 * Stores two display switches that report through one signal, changed(), which carries no value,
 * so a listener rereads both; shared() builds the common instance on the first call.
 */
#include "design/AccessibilitySettings.h"

#include "platform/Notify.h"

namespace nimbra {

AccessibilitySettings &AccessibilitySettings::shared()
{
    static auto *settings
            = new AccessibilitySettings; // never destroyed: widgets may outlive main()
    return *settings;
}

void AccessibilitySettings::setReduceTransparency(bool value)
{
    assignAndNotify(this, m_reduceTransparency, value, &AccessibilitySettings::changed);
}

void AccessibilitySettings::setReduceMotion(bool value)
{
    assignAndNotify(this, m_reduceMotion, value, &AccessibilitySettings::changed);
}

} // namespace nimbra
