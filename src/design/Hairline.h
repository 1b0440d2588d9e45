#pragma once

#include <QWidget>

namespace nimbra {

// A 1-px horizontal line that takes its colour from the theme at every paint, so it follows a
// switch of appearance.
class Hairline : public QWidget {
    Q_OBJECT
public:
    enum class Colour {
        separator, // the separator colour
        faint, // the separator colour at the hairline's opacity
    };

    explicit Hairline(QWidget *parent = nullptr, Colour colour = Colour::separator);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Colour m_colour;
};

} // namespace nimbra
