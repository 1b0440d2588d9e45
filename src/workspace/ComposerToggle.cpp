/*
 * Keeps an on/off state that a click leaves alone, and presents it to assistive technology as a
 * check box. setSelected() stores the state, repaints, notifies accessibility and then emits
 * selectedChanged(). The accessible object holds no state of its own and reads the toggle on each
 * query.
 */
#include "workspace/ComposerToggle.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace nimbra {

namespace {

// A check box to assistive technology: Qt's AT-SPI bridge passes a push button's checked state
// on to no screen reader, nor its value text.
class ToggleAccessible : public QAccessibleWidget {
public:
    explicit ToggleAccessible(ComposerToggle *toggle)
        : QAccessibleWidget(toggle, QAccessible::CheckBox)
    { }
    ComposerToggle *toggle() const { return static_cast<ComposerToggle *>(widget()); }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return ComposerToggle::valueText(toggle()->isSelected());
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = true;
        s.checked = toggle()->isSelected();
        return s;
    }
    // Either action is a click: the owner decides the new state.
    QStringList actionNames() const override { return {toggleAction(), pressAction()}; }
    void doAction(const QString &name) override
    {
        if ((name == toggleAction() || name == pressAction()) && toggle()->isEnabled())
            toggle()->click();
    }
};

void installAccessibility()
{
    // The static runs its initialiser once, so further toggles do not register the factory again.
    static const bool installed = [] {
        QAccessible::installFactory(
                [](const QString &key, QObject *object) -> QAccessibleInterface * {
                    // Qt tries an object's own class name and then those of its base classes, so a
                    // subclass also arrives here under this name. Returning null for other keys
                    // lets Qt look elsewhere.
                    if (key == QLatin1String(ComposerToggle::staticMetaObject.className())) {
                        if (auto *toggle = qobject_cast<ComposerToggle *>(object))
                            return new ToggleAccessible(toggle);
                    }
                    return nullptr;
                });
        return true;
    }();
    Q_UNUSED(installed);
}

} // namespace

ComposerToggle::ComposerToggle(QWidget *parent) : QAbstractButton(parent)
{
    installAccessibility();
    setFocusPolicy(Qt::StrongFocus);
}

void ComposerToggle::setSelected(bool selected)
{
    // Setting the same state sends no events and no signal, so an owner may repeat it freely.
    if (m_selected == selected)
        return;
    m_selected = selected;
    update();
    QAccessible::State changed;
    // The flag names which state changed, not its new value, so it is set when switching off as
    // well.
    changed.checked = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
    QAccessibleValueChangeEvent value(this, valueText(selected));
    QAccessible::updateAccessibility(&value);
    emit selectedChanged();
}

QString ComposerToggle::valueText(bool selected)
{
    return selected ? QStringLiteral("已开启") : QStringLiteral("已关闭");
}

} // namespace nimbra
