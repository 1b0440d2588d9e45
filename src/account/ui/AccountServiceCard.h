#pragma once

#include "settings/ui/SettingsCard.h"

#include <QPointer>

class QLabel;
class QPushButton;

namespace nimbra {

class AccountSyncController;
class ActivityIndicator;
class SymbolGlyph;

// The account page's first card, "跨设备账户服务": whether this computer's account service runs
// and who launched it, the buttons to start, stop, re-check and install it, and the two addresses
// at which this computer and a paired phone reach it. It shows no error of its own: the owner
// account card shows the controller's. Every button calls one controller operation and returns.
class AccountServiceCard : public SettingsCard {
    Q_OBJECT
public:
    explicit AccountServiceCard(AccountSyncController &account, QWidget *parent = nullptr);

    // The state title for a controller's service flags, the first that holds.
    static QString stateTitle(bool starting, bool running, bool managedByApp);

private:
    void refresh();

    QPointer<AccountSyncController> m_account;
    SymbolGlyph *m_statusSymbol;
    QLabel *m_stateTitle;
    QWidget *m_startingNote;
    QPushButton *m_stop;
    QPushButton *m_recheck;
    QPushButton *m_start;
    QPushButton *m_install;
    ActivityIndicator *m_installSpinner;
    QLabel *m_installStatus;
    QLabel *m_computerAddress;
    QLabel *m_phoneAddress;
};

} // namespace nimbra
