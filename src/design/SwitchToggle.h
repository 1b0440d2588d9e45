#pragma once

#include <QAbstractButton>

namespace nimbra {

// An on/off switch at the small control size: a capsule track, in the accent colour while on,
// with a white knob at the end that stands for the state. It has no label of its own: give it
// an accessible name (screen readers hear a checkable control and its state). Space toggles it
// from the keyboard; a click anywhere on it toggles it too.
class SwitchToggle : public QAbstractButton {
    Q_OBJECT
public:
    explicit SwitchToggle(QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }
};

} // namespace nimbra
