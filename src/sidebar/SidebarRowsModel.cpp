#include "sidebar/SidebarRowsModel.h"

#include "chat/ConversationListModel.h"
#include "sidebar/SidebarTexts.h"

namespace nimbra {

QVariant SidebarRowsModel::data(const QModelIndex &index, int role) const
{
    if (role != Qt::AccessibleTextRole)
        return QIdentityProxyModel::data(index, role);
    using Role = ConversationListModel::Role;
    return sidebarText::rowAccessibleLabel(
            QIdentityProxyModel::data(index, Role::TitleRole).toString(),
            QIdentityProxyModel::data(index, Role::MessageCountRole).toLongLong(),
            QIdentityProxyModel::data(index, Role::IsUnreadRole).toBool());
}

} // namespace nimbra
