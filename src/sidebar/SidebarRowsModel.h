#pragma once

#include "sidebar/ConversationDateGroup.h"

#include <QDateTime>
#include <QIdentityProxyModel>

namespace nimbra {

class ConversationListModel;

// The sidebar's rows over the searched conversations: the same rows, with their date groups and
// what a screen reader hears of each. Every change of the source passes through row by row.
//
// For screen readers a row's text (Qt::AccessibleTextRole) is its label; the first row of each
// date group carries the group's title ("今天", …) as its description, as the painted heading
// above it shows; in multi-select mode each row is checkable (Qt::CheckStateRole), and checking
// it through the model ticks it.
//
// The groups are those of the moment takeNow() last read the clock, so that one layout counts
// every row against the same day.
class SidebarRowsModel : public QIdentityProxyModel {
    Q_OBJECT
public:
    // `clock` empty: the system clock, local time. `conversations` outlives the model.
    SidebarRowsModel(ConversationListModel &conversations, SidebarClock clock,
                     QObject *parent = nullptr);

    void takeNow();
    const QDateTime &now() const { return m_now; }

    ConversationDateGroup groupOf(const QModelIndex &index) const;
    // Whether a row is the first of its group (its heading stands above it).
    bool startsGroup(const QModelIndex &index) const;

    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    ConversationListModel &m_conversations;
    SidebarClock m_clock;
    QDateTime m_now;
};

} // namespace nimbra
