#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>

namespace nimbra {

// Small pieces the sidebar's footer and menu share. Each takes its colours from the theme at
// every paint, so that it follows the appearance.

// A push button drawn by the widgets laid out in it: no bezel and no background, only the
// keyboard focus ring. It asks for the room its layout asks for.
class ContentButton : public QPushButton {
    Q_OBJECT
public:
    explicit ContentButton(QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace nimbra
