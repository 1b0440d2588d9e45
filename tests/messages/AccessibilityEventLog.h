#pragma once

#include <QAccessible>
#include <QList>
#include <QString>

// Records the accessibility events the application posts while it exists, with what the element
// said at that moment.
class AccessibilityEventLog {
public:
    struct Entry {
        QAccessible::Event type;
        QAccessible::Role role;
        QString name;
        bool underApplication; // screen readers reach the element from the application
    };

    AccessibilityEventLog() : m_previous(QAccessible::installUpdateHandler(&record))
    {
        entries().clear();
    }
    ~AccessibilityEventLog() { QAccessible::installUpdateHandler(m_previous); }
    AccessibilityEventLog(const AccessibilityEventLog &) = delete;
    AccessibilityEventLog &operator=(const AccessibilityEventLog &) = delete;

    static QList<Entry> &entries()
    {
        static QList<Entry> list;
        return list;
    }

private:
    static void record(QAccessibleEvent *event)
    {
        QAccessibleInterface *iface = event->accessibleInterface();
        if (!iface)
            return;
        QAccessibleInterface *parent = iface->parent();
        entries().append({event->type(), iface->role(), iface->text(QAccessible::Name),
                          parent && parent->role() == QAccessible::Application});
    }

    QAccessible::UpdateHandler m_previous;
};
