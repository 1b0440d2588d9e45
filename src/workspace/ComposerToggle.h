#pragma once

#include <QAbstractButton>

namespace nimbra {

// An on/off button whose state belongs to someone else: a click only reports (clicked()); the
// owner decides the new state and sets it with setSelected(). Screen readers meet a check box
// whose checked state is the owner's, with the value "已开启" / "已关闭".
class ComposerToggle : public QAbstractButton {
    Q_OBJECT
    Q_PROPERTY(bool selected READ isSelected WRITE setSelected NOTIFY selectedChanged)
public:
    explicit ComposerToggle(QWidget *parent = nullptr);

    bool isSelected() const { return m_selected; }
    void setSelected(bool selected);

    static QString valueText(bool selected);

signals:
    void selectedChanged();

private:
    bool m_selected = false;
};

} // namespace nimbra
