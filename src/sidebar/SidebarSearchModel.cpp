/*
 * Filters and sorts the conversations for the sidebar, keeping two caches by conversation id: the
 * folded texts and the known answers for the current query. A new search text enters through
 * refreshQuery, which drops the answers it could overturn and has the proxy filter again;
 * filterAcceptsRow then fills both caches as rows are asked about. The list's own signals remove
 * entries through forget, which has to run before the proxy handles the same signal, or a row
 * would be judged by its old texts.
 */
#include "sidebar/SidebarSearchModel.h"

#include "chat/ConversationListModel.h"
#include "platform/Text.h"

namespace nimbra {

SidebarSearchModel::SidebarSearchModel(ConversationListModel *conversations, QObject *parent)
    : QSortFilterProxyModel(parent), m_conversations(conversations)
{
    // Connected before the proxy connects itself to the list: a changed conversation's folded
    // texts are gone by the time the proxy asks whether it still matches.
    connect(conversations, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex &top, const QModelIndex &bottom, const QList<int> &roles) {
                if (!roles.isEmpty() && !roles.contains(ConversationListModel::TitleRole)
                    && !roles.contains(Qt::DisplayRole))
                    return; // a flag of the row (selected, unread, ticked), not its texts
                for (int row = top.row(); row <= bottom.row(); ++row)
                    forget(m_conversations->conversations().at(row).id);
            });
    // The ids can be read only while the rows are still in the list, hence the signal before the
    // removal.
    connect(conversations, &QAbstractItemModel::rowsAboutToBeRemoved, this,
            [this](const QModelIndex &, int first, int last) {
                for (int row = first; row <= last; ++row)
                    forget(m_conversations->conversations().at(row).id);
            });
    connect(conversations, &QAbstractItemModel::modelAboutToBeReset, this, [this] {
        m_folded.clear();
        m_matches.clear();
    });
    connect(conversations, &ConversationListModel::searchTextChanged, this,
            &SidebarSearchModel::refreshQuery);
    // Set before the source model, so that the first filtering already uses the current search
    // text.
    m_query = searchForm(text::trimmed(conversations->searchText()));
    setSourceModel(conversations);
    setSortRole(ConversationListModel::UpdatedAtRole);
    setDynamicSortFilter(true);
    sort(0);
}

QString SidebarSearchModel::searchForm(const QString &text)
{
    // An "É" typed as one character and one typed as "E" plus a combining accent both end as the
    // same "é".
    return text.normalized(QString::NormalizationForm_C).toCaseFolded();
}

void SidebarSearchModel::refreshQuery()
{
    const QString query = searchForm(text::trimmed(m_conversations->searchText()));
    // A space typed at either end is trimmed away, so it ends here without filtering again.
    if (query == m_query)
        return;
    // What is known still holds where one query contains the other: no match stays no match
    // when the query grows, a match stays a match when it shrinks.
    const bool grew = !m_query.isEmpty() && query.contains(m_query);
    const bool shrank = !query.isEmpty() && m_query.contains(query);
    // The answers equal to grew are dropped. From "ab" to "abc" the matches go and the misses
    // stay; from "abc" to "ab" the misses go. The empty query is kept out above because every text
    // contains it.
    if (grew || shrank)
        m_matches.removeIf([grew](const auto &known) { return known.value() == grew; });
    else
        m_matches.clear();
    m_query = query;
    invalidateFilter();
}

void SidebarSearchModel::forget(const QUuid &id)
{
    m_folded.remove(id);
    m_matches.remove(id);
}

const SidebarSearchModel::Folded &SidebarSearchModel::folded(int sourceRow) const
{
    // The returned reference points into m_folded and holds only until that hash changes;
    // filterAcceptsRow writes to m_matches alone while using it.
    const ConversationThread &conversation = m_conversations->conversations().at(sourceRow);
    auto found = m_folded.find(conversation.id);
    if (found == m_folded.end()) {
        Folded made{.title = searchForm(conversation.title), .messages = {}};
        made.messages.reserve(conversation.messages.size());
        for (const WorkspaceMessage &message : conversation.messages)
            made.messages.append(searchForm(message.text));
        found = m_folded.insert(conversation.id, std::move(made));
    }
    return *found;
}

bool SidebarSearchModel::filterAcceptsRow(int sourceRow, const QModelIndex &) const
{
    if (m_query.isEmpty())
        return true;
    const QUuid &id = m_conversations->conversations().at(sourceRow).id;
    if (const auto known = m_matches.constFind(id); known != m_matches.cend())
        return *known;
    const Folded &texts = folded(sourceRow);
    const bool matches = texts.title.contains(m_query)
            || std::any_of(texts.messages.cbegin(), texts.messages.cend(),
                           [&](const QString &text) { return text.contains(m_query); });
    m_matches.insert(id, matches);
    return matches;
}

bool SidebarSearchModel::lessThan(const QModelIndex &left, const QModelIndex &right) const
{
    // Newest first; equal times keep the list's order.
    const auto &conversations = m_conversations->conversations();
    return conversations.at(left.row()).updatedAt > conversations.at(right.row()).updatedAt;
}

} // namespace nimbra
