#pragma once

#include <QHash>
#include <QSortFilterProxyModel>
#include <QStringList>
#include <QUuid>

namespace nimbra {

class ConversationListModel;

// The conversations as the sidebar lists them: those that match the search, the most recently
// updated first (ties keep the stored order). It matches as the conversation list does (a title
// or a message text containing the trimmed search text, canonically equivalent forms alike, any
// case), but compares against a folded copy of each conversation's texts, made when the
// conversation is first searched and again only when it changes, so that a keystroke costs one
// plain search through the texts rather than normalising and folding all of them again. Typing
// on narrows: a conversation that did not contain the query cannot contain a query that contains
// it, so it is not searched again (and one that contained the longer query still contains the
// shorter one after a backspace). A keystroke only removes and inserts the rows that stop or
// start matching.
class SidebarSearchModel : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit SidebarSearchModel(ConversationListModel *conversations, QObject *parent = nullptr);

    // The form both sides are compared in: composed (NFC), then case-folded.
    static QString searchForm(const QString &text);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const override;
    bool lessThan(const QModelIndex &left, const QModelIndex &right) const override;

private:
    struct Folded {
        QString title;
        QStringList messages;
    };
    void refreshQuery();
    const Folded &folded(int sourceRow) const;

    void forget(const QUuid &id);

    ConversationListModel *m_conversations;
    QString m_query; // in search form; empty: everything matches
    mutable QHash<QUuid, Folded> m_folded;
    mutable QHash<QUuid, bool> m_matches; // known answers for m_query
};

} // namespace nimbra
