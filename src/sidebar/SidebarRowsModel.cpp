/*
 * Passes the conversation list through row for row and adds what the sidebar shows on top: date
 * groups, spoken texts and check boxes for multi-select. Groups are judged against a stored
 * moment, m_now, not the running clock, so all rows agree until takeNow() is called. Ticks live in
 * the conversation list; here they are read and written through the check state.
 */
#include "sidebar/SidebarRowsModel.h"

#include "chat/ConversationListModel.h"
#include "sidebar/SidebarTexts.h"

namespace nimbra {

using Role = ConversationListModel::Role;

// An empty clock falls back to the system's. m_now is filled by calling m_clock, so m_clock has to
// be declared before it in the class.
SidebarRowsModel::SidebarRowsModel(ConversationListModel &conversations, SidebarClock clock,
                                   QObject *parent)
    : QIdentityProxyModel(parent),
      m_conversations(conversations),
      m_clock(clock ? std::move(clock) : SidebarClock(&conversationDateGroup::systemNow)),
      m_now(m_clock())
{
    // Every row becomes checkable, or stops being so, with multi-select mode.
    connect(&m_conversations, &ConversationListModel::isSelectingConversationsChanged, this,
            [this] {
                if (rowCount() > 0)
                    emit dataChanged(index(0, 0), index(rowCount() - 1, 0), {Qt::CheckStateRole});
            });
}

// Emits nothing, so a view has to be told separately that groups may have moved.
void SidebarRowsModel::takeNow()
{
    m_now = m_clock();
}

ConversationDateGroup SidebarRowsModel::groupOf(const QModelIndex &index) const
{
    return conversationDateGroup::of(index.data(Role::UpdatedAtRole).toDouble(), m_now);
}

bool SidebarRowsModel::startsGroup(const QModelIndex &index) const
{
    // Row 0 is tested first because it has no row above to compare with.
    return index.row() == 0 || groupOf(index.siblingAtRow(index.row() - 1)) != groupOf(index);
}

QVariant SidebarRowsModel::data(const QModelIndex &index, int role) const
{
    switch (role) {
    case Qt::AccessibleTextRole:
        return sidebarText::rowAccessibleLabel(
                QIdentityProxyModel::data(index, Role::TitleRole).toString(),
                QIdentityProxyModel::data(index, Role::MessageCountRole).toLongLong(),
                QIdentityProxyModel::data(index, Role::IsUnreadRole).toBool());
    case Qt::AccessibleDescriptionRole:
        return index.isValid() && startsGroup(index) ? conversationDateGroup::title(groupOf(index))
                                                     : QString();
    case Qt::CheckStateRole:
        // An invalid value, unlike Qt::Unchecked, makes the view draw no check box.
        if (!index.isValid() || !m_conversations.isSelectingConversations())
            return {};
        return QIdentityProxyModel::data(index, Role::IsTickedRole).toBool() ? Qt::Checked
                                                                             : Qt::Unchecked;
    default: return QIdentityProxyModel::data(index, role);
    }
}

bool SidebarRowsModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (role != Qt::CheckStateRole || !index.isValid()
        || !m_conversations.isSelectingConversations())
        return QIdentityProxyModel::setData(index, value, role);
    const bool tick = value.toInt() == Qt::Checked;
    // The call is a toggle, so it is made only when the state differs; setting Qt::Checked twice
    // would otherwise untick the row.
    if (tick != QIdentityProxyModel::data(index, Role::IsTickedRole).toBool())
        m_conversations.toggleConversationSelection(
                QIdentityProxyModel::data(index, Role::IdRole).toUuid());
    return true;
}

Qt::ItemFlags SidebarRowsModel::flags(const QModelIndex &index) const
{
    Qt::ItemFlags flags = QIdentityProxyModel::flags(index);
    if (index.isValid() && m_conversations.isSelectingConversations())
        flags |= Qt::ItemIsUserCheckable;
    return flags;
}

} // namespace nimbra
