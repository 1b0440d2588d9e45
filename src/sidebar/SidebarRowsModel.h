#pragma once

#include <QIdentityProxyModel>

namespace nimbra {

// The sidebar's rows over the searched conversations: the same rows, each with the text a screen
// reader reads for it (Qt::AccessibleTextRole). Every change of the source passes through row by
// row.
class SidebarRowsModel : public QIdentityProxyModel {
    Q_OBJECT
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
};

} // namespace nimbra
