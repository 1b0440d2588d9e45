/*
 * A button whose look and size come from the layout inside it, with QPushButton's own hints used
 * when there is no layout.
 */
#include "sidebar/ui/SidebarParts.h"

#include "design/GlassSurface.h"
#include "design/Theme.h"

#include <QLayout>
#include <QPainter>

namespace nimbra {

ContentButton::ContentButton(QWidget *parent) : QPushButton(parent)
{
    setFlat(true);
    setAutoDefault(false);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
}

QSize ContentButton::sizeHint() const
{
    return layout() ? layout()->sizeHint() : QPushButton::sizeHint();
}

QSize ContentButton::minimumSizeHint() const
{
    return layout() ? layout()->minimumSize() : QPushButton::minimumSizeHint();
}

void ContentButton::paintEvent(QPaintEvent *)
{
    // The base class is not called, so a text or icon set on the button would not appear.
    QPainter painter(this);
    glass::paintFocusRing(painter, *this,
                          glass::roundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6));
}

} // namespace nimbra
