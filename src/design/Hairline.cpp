/*
 * Fills its one-pixel-high rectangle with a theme colour read at paint time; only the choice of
 * colour is stored, and Theme::changed triggers the repaint that picks up a new value.
 */
#include "design/Hairline.h"

#include "design/Theme.h"

#include <QPainter>

namespace nimbra {

Hairline::Hairline(QWidget *parent, Colour colour) : QWidget(parent), m_colour(colour)
{
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Clicks on the line go to the widget beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(&Theme::shared(), &Theme::changed, this, qOverload<>(&QWidget::update));
}

void Hairline::paintEvent(QPaintEvent *)
{
    const auto &colors = Theme::shared().colors();
    QPainter(this).fillRect(rect(),
                            m_colour == Colour::faint ? colors.hairline() : colors.separator);
}

} // namespace nimbra
