/*
 * Places items at their size hints from left to right and starts a new row when the next one would
 * pass the right edge. A single walk over the shared item list, arrange, serves both
 * heightForWidth, which only measures, and setGeometry, which also moves the items, so the height
 * reported to Qt agrees with the placement.
 */
#include "settings/ui/FlowLayout.h"

#include <QWidget>

#include <algorithm>

namespace nimbra {

FlowLayout::FlowLayout(int spacing)
{
    setContentsMargins(0, 0, 0, 0);
    setSpacing(spacing);
}

FlowLayout::~FlowLayout()
{
    // The layout owns its items; deleting a widget's item leaves the widget itself alive.
    qDeleteAll(m_items);
}

void FlowLayout::addItem(QLayoutItem *item)
{
    m_items.append(item);
}

int FlowLayout::count() const
{
    return int(m_items.size());
}

QLayoutItem *FlowLayout::itemAt(int index) const
{
    // Gives null for an index out of range, which is how Qt's walk over a layout finds the end.
    return m_items.value(index);
}

QLayoutItem *FlowLayout::takeAt(int index)
{
    return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
}

Qt::Orientations FlowLayout::expandingDirections() const
{
    return {};
}

bool FlowLayout::hasHeightForWidth() const
{
    return true;
}

int FlowLayout::heightForWidth(int width) const
{
    return arrange(QRect(0, 0, width, 0), false);
}

QSize FlowLayout::minimumSize() const
{
    QSize size;
    // Takes the widest and the tallest single item, since rows can wrap down to one item each.
    for (const QLayoutItem *item : m_items) {
        if (!item->isEmpty())
            size = size.expandedTo(item->sizeHint());
    }
    const QMargins margins = contentsMargins();
    return size.grownBy(margins);
}

QSize FlowLayout::sizeHint() const
{
    int width = 0;
    int height = 0;
    for (const QLayoutItem *item : m_items) {
        if (item->isEmpty())
            continue;
        width += (width > 0 ? spacing() : 0) + item->sizeHint().width();
        height = std::max(height, item->sizeHint().height());
    }
    return QSize(width, height).grownBy(contentsMargins());
}

void FlowLayout::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowLayout::arrange(const QRect &rect, bool place) const
{
    const QRect area = rect.marginsRemoved(contentsMargins());
    int x = area.x();
    int y = area.y();
    int rowHeight = 0;
    // Each row's items share its height, centred in it.
    QList<QLayoutItem *> row;
    auto placeRow = [&] {
        if (place) {
            for (QLayoutItem *item : row) {
                const QSize size = item->sizeHint();
                // Only x is kept from the first placement; y has to wait until the whole row's
                // height is known.
                const QRect at = item->geometry();
                item->setGeometry(QRect(QPoint(at.x(), y + (rowHeight - size.height()) / 2), size));
            }
        }
        row.clear();
    };
    for (QLayoutItem *item : m_items) {
        if (item->isEmpty())
            continue;
        const QSize size = item->sizeHint();
        // right() is x + width - 1, hence the + 1. With width 100, spacing 6 and items 40 wide,
        // the third would span 92 to 132 and wraps. An item wider than the area still goes first
        // in its row, because x has not moved yet.
        if (x > area.x() && x + size.width() > area.right() + 1) {
            placeRow();
            y += rowHeight + spacing();
            x = area.x();
            rowHeight = 0;
        }
        if (place)
            item->setGeometry(QRect(QPoint(x, y), size));
        row.append(item);
        x += size.width() + spacing();
        rowHeight = std::max(rowHeight, size.height());
    }
    placeRow();
    return y + rowHeight - rect.y() + contentsMargins().bottom();
}

} // namespace nimbra
