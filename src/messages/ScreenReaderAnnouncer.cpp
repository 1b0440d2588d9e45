#include "messages/ScreenReaderAnnouncer.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QGuiApplication>
#include <QPointer>

namespace nimbra {
namespace {

// What the screen reader reads: a child of the application object that is not a window, so it
// never takes the focus.
class AnnouncementElement : public QObject {
public:
    AnnouncementElement(QAccessible::Role role, QObject *parent) : QObject(parent), m_role(role) { }

    QAccessible::Role m_role;
    QString m_text;
    bool m_shown = false;
};

class AnnouncementInterface : public QAccessibleObject {
public:
    explicit AnnouncementInterface(AnnouncementElement *element) : QAccessibleObject(element) { }

    QAccessibleInterface *parent() const override
    {
        return QAccessible::queryAccessibleInterface(QCoreApplication::instance());
    }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QString text(QAccessible::Text kind) const override
    {
        return kind == QAccessible::Name ? element()->m_text : QString();
    }
    QAccessible::Role role() const override { return element()->m_role; }
    QAccessible::State state() const override
    {
        QAccessible::State state;
        state.readOnly = true;
        state.invisible = !element()->m_shown;
        return state;
    }

private:
    AnnouncementElement *element() const { return static_cast<AnnouncementElement *>(object()); }
};

// One element per role: screen readers may keep the role of an element they have seen, so an
// element never changes it. Both belong to the application and go away with it.
AnnouncementElement *elementFor(QAccessible::Role role)
{
    static QPointer<AnnouncementElement> notification, alert;
    QPointer<AnnouncementElement> &element
            = role == QAccessible::AlertMessage ? alert : notification;
    if (!element) {
        element = new AnnouncementElement(role, QCoreApplication::instance());
        QAccessible::registerAccessibleInterface(new AnnouncementInterface(element));
    }
    return element;
}

void post(QAccessibleInterface *iface, QAccessible::Event type)
{
    QAccessibleEvent event(iface, type);
    QAccessible::updateAccessibility(&event);
}

} // namespace

void ScreenReaderAnnouncer::deliver(const QString &text, Priority priority)
{
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()) || !QAccessible::isActive())
        return;

    AnnouncementElement *element = elementFor(
            priority == Priority::high ? QAccessible::AlertMessage : QAccessible::Notification);
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(element);
    // Hidden first, so that the same text twice still appears twice.
    if (element->m_shown) {
        element->m_shown = false;
        post(iface, QAccessible::ObjectHide);
    }
    element->m_text = text;
    post(iface, QAccessible::NameChanged);
    element->m_shown = true;
    post(iface, QAccessible::ObjectShow);
}

} // namespace nimbra
