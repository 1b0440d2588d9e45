/*
 * Installs one accessibility factory for the process and marks widgets with a dynamic property, by
 * which the factory picks those that report themselves as invisible.
 */
#include "design/HiddenDecoration.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QWidget>

namespace nimbra {

namespace {

constexpr char decorationProperty[] = "nimbraDecoration";

class HiddenAccessible : public QAccessibleWidget {
public:
    explicit HiddenAccessible(QWidget *widget) : QAccessibleWidget(widget) { }
    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        // Only the reported state changes, on top of the base class's flags; the widget stays
        // visible on screen.
        state.invisible = true;
        return state;
    }
};

} // namespace

void hideFromAssistiveTechnology(QWidget *widget)
{
    static const bool installed = [] {
        QAccessible::installFactory([](const QString &, QObject *object) -> QAccessibleInterface * {
            if (object->isWidgetType() && object->property(decorationProperty).toBool())
                return new HiddenAccessible(static_cast<QWidget *>(object));
            // Null lets Qt ask the other factories about unmarked objects.
            return nullptr;
        });
        return true;
    }();
    Q_UNUSED(installed);
    widget->setProperty(decorationProperty, true);
}

} // namespace nimbra
