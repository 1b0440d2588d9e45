#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace nimbra {

class AccountSyncController;
class SwitchToggle;
class UserDefaults;

// One row of the account menu: a symbol in a 20-px column, the text, and a detail at the right
// end. 44 px high with 14 px at either side; only the band of its content answers a click, the
// side insets and the space above and below it do not.
class AccountMenuRow : public QAbstractButton {
    Q_OBJECT
public:
    AccountMenuRow(const QString &symbol, const QString &text, bool destructive,
                   QWidget *parent = nullptr);

    void setDetail(const QString &detail);
    QString detail() const { return m_detail; }
    // The part of the row that takes clicks.
    QRect contentRect() const;

    static constexpr int rowHeight = 44;
    static constexpr int sideInset = 14;

    QSize sizeHint() const override;

protected:
    bool hitButton(const QPoint &pos) const override;
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    QString m_detail;
    bool m_destructive;
};

// The menu of the account button, 320 px wide: "连接手机" with the number of paired iPhones that
// take tasks, the "显示宠物" switch (the user default shared with the desktop pet), "邀请好友",
// a divider, "设置" and "退出登录". It keeps nothing: the count follows the account's device list,
// the switch follows the user default whoever changes it, the three navigation rows run the
// owner's actions (which close the menu), and sign-out is the account's own (no confirmation).
class AccountFooterMenu : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> openConnections;
        std::function<void()> inviteFriend;
        std::function<void()> openSettings;
    };

    static inline const QString showsPetKey = QStringLiteral("NimbraShowsPet");
    static constexpr int menuWidth = 320;

    AccountFooterMenu(AccountSyncController *account, UserDefaults &defaults, Actions actions,
                      QWidget *parent = nullptr);

    // Whether the pet shows: the stored value, else the registered default, else false.
    static bool showsPet(const UserDefaults &defaults);

private:
    void refreshPhones();
    void refreshPet();

    QPointer<AccountSyncController> m_account;
    UserDefaults &m_defaults;
    Actions m_actions;
    AccountMenuRow *m_phones = nullptr;
    SwitchToggle *m_petSwitch = nullptr;
};

} // namespace nimbra
