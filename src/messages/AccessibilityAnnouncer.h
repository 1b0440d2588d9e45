#pragma once

#include <QString>

namespace nimbra {

// Speaks a short text through the screen reader without moving the focus, for events away from
// where the user is. Whoever announces is given one; ScreenReaderAnnouncer is the real one, tests
// pass a recording fake. Main thread only.
class AccessibilityAnnouncer {
public:
    // The platform's priority levels, with their raw values.
    enum class Priority { low = 10, medium = 50, high = 90 };

    virtual ~AccessibilityAnnouncer() = default;

    // The text goes out unchanged, empty too.
    void announce(const QString &text, Priority priority = Priority::medium)
    {
        deliver(text, priority);
    }

protected:
    virtual void deliver(const QString &text, Priority priority) = 0;
};

} // namespace nimbra
