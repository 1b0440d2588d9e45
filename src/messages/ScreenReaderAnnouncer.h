#pragma once

#include "messages/AccessibilityAnnouncer.h"

namespace nimbra {

// Announces through Qt Accessibility, and does nothing unless assistive technology is active.
//
// Qt 6.4 has no announcement event, so a text is given as the name of a hidden accessible element
// of the application, which is then shown again; AT-SPI screen readers read an element of these
// roles out when it appears. low and medium use a notification element, read in turn after what
// the screen reader is saying; high uses an alert element, read at once, cutting it off. The
// elements belong to the application and are shared by every instance.
class ScreenReaderAnnouncer final : public AccessibilityAnnouncer {
protected:
    void deliver(const QString &text, Priority priority) override;
};

} // namespace nimbra
