/*
 * Shows the conversations under date headings and keeps the current row on the open conversation.
 * Mouse and keyboard input runs through the base class with m_userAction set, so that
 * currentChanged reaches userMovedTo, which selects the conversation in the list model. The
 * model's signal comes back to followSelection, which moves the current row with the flag off and
 * so opens nothing. Each layout reads the clock once before the delegate measures rows, since a
 * row that starts a group is taller; rowRect and the delegate must agree on where the heading
 * ends.
 */
#include "sidebar/ui/ConversationListView.h"

#include "chat/ConversationListModel.h"
#include "design/DisplayTexts.h"
#include "design/SymbolIcons.h"
#include "design/TextStyle.h"
#include "design/Theme.h"
#include "sidebar/SidebarRowsModel.h"
#include "sidebar/SidebarTexts.h"

#include <QAccessible>

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyle>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>

#include <utility>

namespace nimbra {

using Role = ConversationListModel::Role;

namespace {

constexpr int rowVerticalInset = 4;
constexpr int lineSpacing = 4;
constexpr int itemSpacing = 7;
constexpr int rowPadding = 6; // inside the highlight

QFont titleFont(bool unread)
{
    return textStyle::font(TextStyle::callout, unread ? QFont::DemiBold : QFont::Medium);
}

QFont detailFont()
{
    return textStyle::font(TextStyle::caption2);
}

} // namespace

// The view

ConversationListView::ConversationListView(ConversationListModel &conversations,
                                           SidebarRowsModel *rows, QWidget *parent)
    : QListView(parent), m_conversations(conversations), m_rows(rows)
{
    setObjectName(QStringLiteral("conversationList"));
    setAccessibleName(QStringLiteral("对话列表"));
    // setModel creates the selection model, so it has to come before the connection to
    // selectionModel() below. Setting another model later would leave that connection on the old
    // one.
    setModel(rows);
    setItemDelegate(new ConversationRowDelegate(this));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setMouseTracking(true);
    // Rows that start a group are higher than the others by the heading, so one measured row
    // cannot stand for all.
    setUniformItemSizes(false);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setContextMenuPolicy(Qt::DefaultContextMenu);

    // Qt moves the current index by itself too, for instance when the current row is removed.
    // Without the flag, such a move would open a neighbouring conversation.
    connect(selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex &current) {
                if (m_userAction)
                    userMovedTo(current);
            });
    connect(&m_conversations, &ConversationListModel::selectedConversationIDChanged, this,
            &ConversationListView::followSelection);
    // The open conversation's row may have come, gone or moved.
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(rows, signal, this, &ConversationListView::followSelection, Qt::QueuedConnection);
    // Queued, as for the other row changes, so that the view and its selection model have finished
    // with the change before the current row is set again.
    connect(rows, &QAbstractItemModel::rowsMoved, this, &ConversationListView::followSelection,
            Qt::QueuedConnection);
    connect(rows, &QAbstractItemModel::layoutChanged, this, &ConversationListView::followSelection,
            Qt::QueuedConnection);
    connect(rows, &QAbstractItemModel::modelReset, this, &ConversationListView::followSelection,
            Qt::QueuedConnection);
    // The check boxes come and go with multi-select mode: every row's width changes.
    connect(&m_conversations, &ConversationListModel::isSelectingConversationsChanged, this,
            [this] { viewport()->update(); });
    connect(&Theme::shared(), &Theme::changed, viewport(), qOverload<>(&QWidget::update));
    // A conversation may be open already, and no signal will tell of it.
    followSelection();
}

QUuid ConversationListView::idAt(const QModelIndex &index) const
{
    // An invalid index has no data and gives a null id, which userMovedTo ignores.
    return index.data(Role::IdRole).toUuid();
}

QModelIndex ConversationListView::indexOf(const QUuid &id) const
{
    // A scan of the shown rows; a conversation that the search has filtered out yields an invalid
    // index, which followSelection takes as nothing to select.
    for (int row = 0; row < model()->rowCount(); ++row) {
        const QModelIndex index = model()->index(row, 0);
        if (idAt(index) == id)
            return index;
    }
    return {};
}

ConversationDateGroup ConversationListView::groupOf(const QModelIndex &index) const
{
    return m_rows->groupOf(index);
}

bool ConversationListView::startsGroup(const QModelIndex &index) const
{
    return m_rows->startsGroup(index);
}

const QDateTime &ConversationListView::layoutNow() const
{
    return m_rows->now();
}

QString ConversationListView::detailText(const QModelIndex &index) const
{
    // Read through the same clamp as the groups, so that a date no calendar holds still shows
    // the day its group counts it in.
    const Date updatedAt
            = conversationDateGroup::clamped(index.data(Role::UpdatedAtRole).toDouble());
    return conversationRelativeText(updatedAt, layoutNow(), QLocale::system())
            + QStringLiteral(" · ")
            + sidebarText::messageCount(index.data(Role::MessageCountRole).toLongLong());
}

QRect ConversationListView::rowRect(const QModelIndex &index) const
{
    QRect rect = visualRect(index);
    // visualRect includes the heading of a row that starts a group. setTop leaves the bottom edge
    // in place, so the rectangle shrinks to the row proper and a click on the heading falls
    // outside it.
    if (startsGroup(index))
        rect.setTop(rect.top() + ConversationRowDelegate::groupTitleHeight);
    return rect.adjusted(ConversationRowDelegate::horizontalInset, 0,
                         -ConversationRowDelegate::horizontalInset, 0);
}

QRect ConversationListView::checkBoxRect(const QModelIndex &index) const
{
    // The empty rectangle also tells the delegate to paint no box and to start the text further
    // left.
    if (!m_conversations.isSelectingConversations() || !index.isValid())
        return {};
    const QRect row = rowRect(index);
    const int size = ConversationRowDelegate::checkBoxSize;
    // The same place as in paint: the row there is one pixel shorter at top and bottom, which
    // leaves the centre unchanged.
    return {row.left() + rowPadding, row.center().y() - size / 2 + 1, size, size};
}

void ConversationListView::doItemsLayout()
{
    // One "now" for the whole layout, as the groups are worked out together.
    m_rows->takeNow();
    // The base class asks the delegate for row heights, which depend on startsGroup and thus on
    // the time just taken.
    QListView::doItemsLayout();
}

void ConversationListView::dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight,
                                       const QList<int> &roles)
{
    QListView::dataChanged(topLeft, bottomRight, roles);
    // A new date may move a row into another group, which changes where group titles stand.
    if (roles.isEmpty() || roles.contains(Role::UpdatedAtRole))
        scheduleDelayedItemsLayout();
    // A tick that comes or goes is told to screen readers as the row's checked state.
    const bool checkChanged = roles.isEmpty() || roles.contains(Role::IsTickedRole)
            || roles.contains(Qt::CheckStateRole);
    // Asking for accessible interfaces creates them, so this is skipped while no assistive tool is
    // listening.
    if (!checkChanged || !QAccessible::isActive())
        return;
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(this);
    if (!list)
        return;
    for (int row = topLeft.row(); row <= bottomRight.row(); ++row) {
        // The row number serves as the child number, which holds for a list with one column and no
        // headers.
        QAccessibleInterface *cell = list->child(row);
        if (!cell)
            continue;
        QAccessible::State changed;
        // The bit says that the checked state changed, not that the row is now checked; the reader
        // asks the row for its new state.
        changed.checked = true;
        QAccessibleStateChangeEvent event(cell, changed);
        QAccessible::updateAccessibility(&event);
    }
}

void ConversationListView::userMovedTo(const QModelIndex &current)
{
    const QUuid id = idAt(current);
    // Skips the conversation that is already open, so that moving onto it does not select it a
    // second time.
    if (!id.isNull() && id != m_conversations.selectedConversationID())
        m_conversations.selectConversation(id);
}

void ConversationListView::followSelection()
{
    const QModelIndex index = indexOf(m_conversations.selectedConversationID());
    // The old value is put back at the end because this can run inside a key or mouse handler: the
    // press selects a conversation, the model signals, and the flag must still be set when control
    // returns to the base class.
    const bool was = std::exchange(m_userAction, false);
    if (index.isValid()) {
        selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    } else {
        selectionModel()->clearSelection();
        // clearSelection leaves the current index where it was. Without this, the arrow keys and
        // Space would go on from a row that is no longer the open one.
        selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    }
    m_userAction = was;
    // The highlight is painted from the model's IsSelectedRole, not from the view's selection, so
    // the rows are repainted even if the current index did not change.
    viewport()->update();
}

void ConversationListView::mousePressEvent(QMouseEvent *event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    if (!index.isValid() || !rowRect(index).contains(event->position().toPoint())) {
        event->accept(); // the gaps and group titles open nothing
        return;
    }
    // The box takes clicks 3 px beyond its edges. It is tested before the base class sees the
    // press, so ticking a row does not open it.
    if (event->button() == Qt::LeftButton
        && checkBoxRect(index).adjusted(-3, -3, 3, 3).contains(event->position().toPoint())) {
        m_conversations.toggleConversationSelection(idAt(index));
        event->accept();
        return;
    }
    // A right or middle press leaves the open conversation alone; the context menu works on the
    // row under the pointer without opening it.
    if (event->button() != Qt::LeftButton) {
        event->accept();
        return;
    }
    // Set around the base call alone, so that only a move caused by this press counts as the
    // user's.
    m_userAction = true;
    QListView::mousePressEvent(event);
    m_userAction = false;
    // A modifier-click may have deselected the row: the open conversation stays selected.
    followSelection();
}

void ConversationListView::mouseReleaseEvent(QMouseEvent *event)
{
    QListView::mouseReleaseEvent(event);
    // The base class can change the selection on release as well, so it is brought back to the
    // open conversation here too.
    followSelection();
}

void ConversationListView::mouseMoveEvent(QMouseEvent *event)
{
    // No drag selection: a press opens a conversation, moving the pointer changes nothing.
    event->accept();
}

void ConversationListView::mouseDoubleClickEvent(QMouseEvent *event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    if (!index.isValid() || event->button() != Qt::LeftButton
        || !rowRect(index).contains(event->position().toPoint())) {
        event->accept();
        return;
    }
    if (checkBoxRect(index).adjusted(-3, -3, 3, 3).contains(event->position().toPoint())) {
        // The second click of a double click on the check box is one more click on it.
        m_conversations.toggleConversationSelection(idAt(index));
    } else {
        // The first press of the double click has already opened the conversation; this starts
        // multi-select mode from the same row.
        m_conversations.beginConversationSelection(idAt(index));
    }
    event->accept();
}

void ConversationListView::keyPressEvent(QKeyEvent *event)
{
    const QModelIndex current = currentIndex();
    // In multi-select mode Space ticks the current row and does not reach the base class, which
    // has its own use for the key.
    if (event->key() == Qt::Key_Space && current.isValid()
        && m_conversations.isSelectingConversations()) {
        m_conversations.toggleConversationSelection(idAt(current));
        event->accept();
        return;
    }
    // Arrow keys, Home, End and typed letters move the current row in the base class, and each
    // such move opens the conversation it lands on.
    m_userAction = true;
    QListView::keyPressEvent(event);
    m_userAction = false;
    followSelection();
}

void ConversationListView::contextMenuEvent(QContextMenuEvent *event)
{
    QModelIndex index;
    QPoint at = event->globalPos();
    // A menu asked for by key has no useful pointer position, so it opens over the middle of the
    // current row.
    if (event->reason() == QContextMenuEvent::Keyboard) {
        index = currentIndex();
        at = viewport()->mapToGlobal(rowRect(index).center());
    } else {
        index = indexAt(event->pos());
    }
    if (!index.isValid())
        return;
    showContextMenu(index, at);
    event->accept();
}

QMenu *ConversationListView::showContextMenu(const QModelIndex &index, const QPoint &globalPos)
{
    // The id and title are copied for the actions below, since rows may move or vanish while the
    // menu is open and the index would then point elsewhere.
    const QUuid id = idAt(index);
    const QString title = index.data(Role::TitleRole).toString();
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("conversationContextMenu"));
    // The menu deletes itself once closed, so a caller may use the returned pointer only while it
    // is open.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const QColor text = Theme::shared().colors().primaryLabel;
    QAction *rename = menu->addAction(SymbolIcons::icon(QStringLiteral("pencil"), text),
                                      QStringLiteral("重命名"));
    rename->setObjectName(QStringLiteral("renameAction"));
    connect(rename, &QAction::triggered, this, [this, id, title] {
        // The draft comes first, so that it is in place when the change of the renaming id is
        // announced.
        m_conversations.setRenameDraft(title);
        m_conversations.setRenamingConversationID(id);
    });
    menu->addSeparator();
    QAction *remove = menu->addAction(
            SymbolIcons::icon(QStringLiteral("trash"), Theme::shared().colors().red),
            QStringLiteral("删除"));
    remove->setObjectName(QStringLiteral("deleteAction"));
    connect(remove, &QAction::triggered, this,
            [this, id] { m_conversations.setDeletingConversationID(id); });
    // popup returns at once, without waiting for a choice.
    menu->popup(globalPos);
    return menu;
}

// The delegate

ConversationRowDelegate::ConversationRowDelegate(ConversationListView *view)
    : QStyledItemDelegate(view), m_view(view)
{ }

QSize ConversationRowDelegate::sizeHint(const QStyleOptionViewItem &,
                                        const QModelIndex &index) const
{
    // Measured in the heavier unread font for every row, so that a row keeps its height when it is
    // read.
    const QFontMetrics title(titleFont(true));
    const QFontMetrics detail(detailFont());
    // With a title line of 17 px and a detail line of 13 px this is 8 + 6 + 17 + 4 + 13 = 48 px,
    // before any heading.
    int height = rowVerticalInset * 2 + rowPadding + title.height() + lineSpacing + detail.height();
    if (m_view->startsGroup(index))
        height += groupTitleHeight;
    return {m_view->viewport()->width(), height};
}

void ConversationRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                    const QModelIndex &index) const
{
    const ThemeColors &colors = Theme::shared().colors();
    // The view paints the other rows with the same painter, so the font, pen, brush and render
    // hints set here are undone at the end.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QRect area = option.rect;
    if (m_view->startsGroup(index)) {
        const QRect header(area.left() + horizontalInset + rowPadding, area.top(),
                           area.width() - 2 * horizontalInset, groupTitleHeight);
        painter->setFont(textStyle::font(TextStyle::caption, QFont::DemiBold));
        painter->setPen(colors.secondaryLabel);
        painter->drawText(header.adjusted(0, 8, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                          conversationDateGroup::title(m_view->groupOf(index)));
        // Moves down by the height that sizeHint added and rowRect skips; the three have to change
        // together.
        area.setTop(area.top() + groupTitleHeight);
    }
    // One pixel off the top and bottom leaves a 2 px gap between the highlights of neighbouring
    // rows.
    const QRect row = area.adjusted(horizontalInset, 1, -horizontalInset, -1);

    const bool selected = index.data(ConversationListModel::IsSelectedRole).toBool();
    const bool unread = index.data(ConversationListModel::IsUnreadRole).toBool();
    if (selected) {
        QColor highlight = Theme::shared().accent();
        highlight.setAlphaF(0.18f);
        painter->fillPath(
                [&] {
                    QPainterPath path;
                    path.addRoundedRect(QRectF(row), 7, 7);
                    return path;
                }(),
                highlight);
    } else if (option.state & QStyle::State_MouseOver) {
        QPainterPath path;
        path.addRoundedRect(QRectF(row), 7, 7);
        painter->fillPath(path, colors.quaternaryFill);
    }

    int x = row.left() + rowPadding;
    const int right = row.right() - rowPadding;
    if (m_view->checkBoxRect(index).isValid()) {
        const bool ticked = index.data(ConversationListModel::IsTickedRole).toBool();
        const QRect box(x, row.center().y() - checkBoxSize / 2 + 1, checkBoxSize, checkBoxSize);
        const QString symbol
                = ticked ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("circle");
        painter->drawPixmap(
                box,
                SymbolIcons::pixmap(symbol, checkBoxSize,
                                    ticked ? Theme::shared().accent() : colors.secondaryLabel,
                                    painter->device()->devicePixelRatioF()));
        x += checkBoxSize + itemSpacing;
    }
    int textRight = right;
    if (unread) {
        const QRect dot(right - unreadDotSize, row.center().y() - unreadDotSize / 2, unreadDotSize,
                        unreadDotSize);
        painter->setPen(Qt::NoPen);
        painter->setBrush(Theme::shared().accent());
        painter->drawEllipse(dot);
        // Both text lines end 16 px before the dot, so the detail line is shortened as well as the
        // title.
        textRight = dot.left() - 16;
    }

    const QFont title = titleFont(unread);
    const QFont detail = detailFont();
    const QFontMetrics titleMetrics(title);
    const QFontMetrics detailMetrics(detail);
    const int top = row.top() + rowVerticalInset + rowPadding / 2;
    // In a very narrow view the box and the dot can leave less than nothing for the text; the
    // width then stops at zero.
    const int width = std::max(0, textRight - x);
    painter->setFont(title);
    painter->setPen(colors.primaryLabel);
    // A line break in the title would make drawText start a second line, so it becomes a space and
    // the title is elided as one line.
    painter->drawText(
            QRect(x, top, width, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
            titleMetrics.elidedText(
                    index.data(ConversationListModel::TitleRole).toString().replace(u'\n', u' '),
                    Qt::ElideRight, width));
    const QString detailText = m_view->detailText(index);
    painter->setFont(detail);
    painter->setPen(colors.secondaryLabel);
    painter->drawText(
            QRect(x, top + titleMetrics.height() + lineSpacing, width, detailMetrics.height()),
            Qt::AlignLeft | Qt::AlignVCenter,
            detailMetrics.elidedText(detailText, Qt::ElideRight, width));
    painter->restore();
}

} // namespace nimbra
