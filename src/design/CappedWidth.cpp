/*
 * Wraps a child and answers the layout's size questions with the child's own answers, the width
 * cut to the cap; place() then gives the child that width, centred, and the full height. The
 * constructor reparents the child, so Qt deletes it with this widget.
 */
#include "design/CappedWidth.h"

#include <QEvent>

namespace nimbra {

CappedWidth::CappedWidth(QWidget *child, int maximumWidth, QWidget *parent)
    : QWidget(parent), m_child(child), m_maximumWidth(maximumWidth)
{
    child->setParent(this);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(child->hasHeightForWidth());
    setSizePolicy(policy);
}

QSize CappedWidth::sizeHint() const
{
    return capped(m_child->sizeHint());
}

QSize CappedWidth::minimumSizeHint() const
{
    return capped(m_child->minimumSizeHint());
}

bool CappedWidth::hasHeightForWidth() const
{
    return m_child->hasHeightForWidth();
}

int CappedWidth::heightForWidth(int width) const
{
    // Beyond the cap the child gets no wider, so its height is asked for at the capped width.
    return m_child->hasHeightForWidth() ? m_child->heightForWidth(qMin(width, m_maximumWidth))
                                        : m_child->sizeHint().height();
}

void CappedWidth::resizeEvent(QResizeEvent *)
{
    place();
}

bool CappedWidth::event(QEvent *event)
{
    // The child's own layout changed (a longer text, another step): take its new height.
    if (event->type() == QEvent::LayoutRequest) {
        updateGeometry();
        // A new hint may leave this widget's size as it was, with no resizeEvent() to place the
        // child.
        place();
    }
    return QWidget::event(event);
}

QSize CappedWidth::capped(QSize size) const
{
    return {qMin(size.width(), m_maximumWidth), size.height()};
}

void CappedWidth::place()
{
    const int width = qMin(this->width(), m_maximumWidth);
    // 1000 px with a cap of 720 puts the child at x 140.
    m_child->setGeometry((this->width() - width) / 2, 0, width, height());
}

} // namespace nimbra
