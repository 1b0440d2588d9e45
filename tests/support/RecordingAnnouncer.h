/*
 * Collects announcements for tests: the overridden delivery step appends each text with its
 * priority, in order and with repeats kept, and texts() returns the texts without their
 * priorities.
 */
#pragma once

#include "messages/AccessibilityAnnouncer.h"

#include <QList>
#include <QPair>

namespace nimbra::test {

// Keeps every announcement instead of speaking it.
class RecordingAnnouncer : public AccessibilityAnnouncer {
public:
    QList<QPair<QString, Priority>> heard;

    QStringList texts() const
    {
        QStringList result;
        for (const auto &item : heard)
            result.append(item.first);
        return result;
    }

protected:
    void deliver(const QString &text, Priority priority) override
    {
        heard.append({text, priority});
    }
};

} // namespace nimbra::test
