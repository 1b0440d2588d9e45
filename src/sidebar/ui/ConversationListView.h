#pragma once

#include "sidebar/ConversationDateGroup.h"

#include <QDateTime>
#include <QListView>
#include <QStyledItemDelegate>

class QMenu;

namespace nimbra {

class ConversationListModel;
class SidebarRowsModel;

// The sidebar's list: the searched conversations newest first, cut into date groups ("今天",
// "昨天", "最近 7 天", "更早"), each group's title drawn above its first row. It is a view over
// the conversation model: rows are painted, never built, and a change reaches only the rows it
// touches.
//
// A click on a row opens its conversation (the open one stays open when clicked again, and a
// modifier-click cannot deselect it); a double click starts multi-select mode and ticks the row;
// in that mode each row leads with a check box that ticks and unticks. The context menu (mouse or
// menu key) asks for a rename or a delete, which the sidebar's dialogs carry out. The days are
// those of the rows' clock at the last layout: nothing redraws at midnight.
//
// Screen readers hear each row's label, the group heading on the first row of a group, and in
// multi-select mode whether the row is ticked, told again as it changes.
class ConversationListView : public QListView {
    Q_OBJECT
public:
    ConversationListView(ConversationListModel &conversations, SidebarRowsModel *rows,
                         QWidget *parent = nullptr);

    // The group of a row, and whether its title is drawn above it (the first row of its group).
    ConversationDateGroup groupOf(const QModelIndex &index) const;
    bool startsGroup(const QModelIndex &index) const;
    // Where a row's check box lies, in viewport coordinates (empty outside multi-select mode).
    QRect checkBoxRect(const QModelIndex &index) const;
    // Where a row's own content lies, below its group title.
    QRect rowRect(const QModelIndex &index) const;
    // The proxy row of a conversation; invalid when the search hides it.
    QModelIndex indexOf(const QUuid &id) const;
    const QDateTime &layoutNow() const;
    // The row's detail line: its date text, "·" and its message count.
    QString detailText(const QModelIndex &index) const;

    // The context menu of a row, built and shown at `globalPos`.
    QMenu *showContextMenu(const QModelIndex &index, const QPoint &globalPos);

    // Takes "now" afresh, then lays the rows out.
    void doItemsLayout() override;

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight,
                     const QList<int> &roles = QList<int>()) override;

private:
    void userMovedTo(const QModelIndex &current);
    // Shows the open conversation as the current, selected row.
    void followSelection();
    QUuid idAt(const QModelIndex &index) const;

    ConversationListModel &m_conversations;
    SidebarRowsModel *m_rows;
    bool m_userAction = false;
};

// Paints a row: the group title when it starts one, the check box in multi-select mode, the title
// (semibold when unread) over the date and message count, the unread dot, and the open
// conversation's highlight.
class ConversationRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit ConversationRowDelegate(ConversationListView *view);

    static constexpr int groupTitleHeight = 28;
    static constexpr int horizontalInset = 10;
    static constexpr int checkBoxSize = 16;
    static constexpr int unreadDotSize = 7;

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    // The view takes the clicks and keys itself (the rows' check state is for screen readers).
    bool editorEvent(QEvent *, QAbstractItemModel *, const QStyleOptionViewItem &,
                     const QModelIndex &) override
    {
        return false;
    }

private:
    ConversationListView *m_view;
};

} // namespace nimbra
