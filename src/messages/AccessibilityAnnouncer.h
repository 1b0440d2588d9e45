#pragma once

#include <QString>

#include <functional>

namespace nimbra {

// Speaks a short text through the screen reader without moving the focus, for events away from
// where the user is. Main thread only.
//
// Qt 6.4 has no announcement event, so a text is given as the name of a hidden accessible element
// of the application, which is then shown again; AT-SPI screen readers read an element of these
// roles out when it appears. low and medium use a notification element, read in turn after what
// the screen reader is saying; high uses an alert element, read at once, cutting it off.
class AccessibilityAnnouncer {
public:
    // The platform's priority levels, with their raw values.
    enum class Priority { low = 10, medium = 50, high = 90 };
    using Sink = std::function<void(const QString &text, Priority priority)>;

    AccessibilityAnnouncer() = delete;

    // Does nothing unless assistive technology is active. The text goes out unchanged, empty too.
    static void announce(const QString &text, Priority priority = Priority::medium);

    // While a sink is set it receives every text instead, whether or not assistive technology is
    // active. An empty function removes it.
    static void setSinkForTesting(Sink sink);
};

} // namespace nimbra
