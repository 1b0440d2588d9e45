/*
 * Shows whether the owner is signed in, along with sync progress and the last error. Both groups
 * of rows, signed out and signed in, are built once in the constructor; afterwards refresh only
 * switches between them and refills the status, spinner and error line. The buttons change nothing
 * on the card themselves: they call the sync action or the controller, and the outcome comes back
 * through the controller's signals, which lead to refresh.
 */
#include "account/ui/OwnerAccountCard.h"

#include "account/AccountSyncController.h"
#include "account/ui/AccountErrorLabel.h"
#include "account/ui/AccountSettingsParts.h"
#include "design/ActivityIndicator.h"
#include "design/SymbolGlyph.h"
#include "design/SymbolTextLabel.h"
#include "design/Theme.h"

#include <QFontInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace nimbra {

OwnerAccountCard::OwnerAccountCard(AccountSyncController &account, AccountSyncAction syncAction,
                                   QWidget *parent)
    : SettingsCard(QStringLiteral("Nimbra 账户与设备"),
                   QStringLiteral("person.crop.circle.badge.checkmark"), parent),
      m_account(&account),
      m_syncAction(std::move(syncAction))
{
    using namespace accountSettings;
    setObjectName(QStringLiteral("ownerAccountCard"));

    // Signed out: where to sign in instead.
    m_signedOut = new QWidget(this);
    // The rows of each state sit in a container of their own, so refresh can switch the whole
    // group with one call.
    m_signedOut->setObjectName(QStringLiteral("signedOutRows"));
    auto *outRows = new QVBoxLayout(m_signedOut);
    outRows->setContentsMargins(0, 0, 0, 0);
    outRows->setSpacing(12);
    auto *noOwner = new SymbolTextLabel(QStringLiteral("person.crop.circle.badge.questionmark"),
                                        QStringLiteral("尚未设置本机所有者账户"), m_signedOut);
    noOwner->setObjectName(QStringLiteral("noOwnerLabel"));
    noOwner->setTextStyle(TextStyle::callout, QFont::DemiBold);
    outRows->addWidget(noOwner);
    outRows->addWidget(label(QStringLiteral("请在主界面的跨设备卡片完成首次注册或登录；设置页只用"
                                            "于查看状态和管理设备。"),
                             QStringLiteral("signInElsewhereNote"), m_signedOut));
    addRow(m_signedOut);

    // Signed in: the owner with the status line, and the two actions.
    m_signedIn = new QWidget(this);
    m_signedIn->setObjectName(QStringLiteral("signedInRows"));
    auto *inRows = new QVBoxLayout(m_signedIn);
    inRows->setContentsMargins(0, 0, 0, 0);
    inRows->setSpacing(12);
    auto *ownerRow = new QHBoxLayout;
    ownerRow->setSpacing(12);
    // The glyph takes a size in pixels. QFontInfo gives the resolved pixel size even for a font
    // set in points, for which QFont::pixelSize() would return -1. The colour is passed as a
    // function, so the accent is looked up when it is called and not fixed here.
    auto *ownerSymbol = new SymbolGlyph(
            QStringLiteral("person.crop.circle.fill"),
            QFontInfo(textStyle::font(TextStyle::title2)).pixelSize(),
            [] { return Theme::shared().accent(); }, m_signedIn);
    ownerSymbol->setObjectName(QStringLiteral("ownerSymbol"));
    auto *ownerTexts = new QVBoxLayout;
    ownerTexts->setSpacing(2);
    auto *ownerTitle = label(QStringLiteral("本机所有者账户"), QStringLiteral("ownerTitle"),
                             m_signedIn, TextStyle::callout, ColorRole::primary);
    // The label helper is given a text style but no weight, so the demi-bold variant is set
    // afterwards.
    ownerTitle->setFont(textStyle::font(TextStyle::callout, QFont::DemiBold));
    // Starts empty; the refresh at the end of the constructor puts the controller's status in.
    m_syncStatus = label(QString(), QStringLiteral("syncStatus"), m_signedIn); // device names
    ownerTexts->addWidget(ownerTitle);
    ownerTexts->addWidget(m_syncStatus);
    m_spinner = new ActivityIndicator(ActivityIndicator::Size::small, m_signedIn);
    m_spinner->setObjectName(QStringLiteral("workingSpinner"));
    m_spinner->setAccessibleName(QStringLiteral("正在处理"));
    m_sync = button(QStringLiteral("同步对话"), QStringLiteral("arrow.triangle.2.circlepath"),
                    QStringLiteral("syncButton"), m_signedIn);
    m_signOut = button(QStringLiteral("退出登录"), QString(), QStringLiteral("signOutButton"),
                       m_signedIn);
    // Both run on the controller: the card may be gone before they end.
    connect(m_sync, &QAbstractButton::clicked, this, [this] {
        // The action may be empty, so it is tested before the call. The completion does nothing
        // because the card learns of the end from isSyncingChanged and the other signals.
        if (m_syncAction)
            m_syncAction([] {});
    });
    connect(m_signOut, &QAbstractButton::clicked, this, [this] {
        if (m_account)
            m_account->signOut();
    });
    ownerRow->addWidget(ownerSymbol, 0, Qt::AlignVCenter);
    // The only stretch in the row: the texts take the spare width and keep the spinner and buttons
    // at the far edge.
    ownerRow->addLayout(ownerTexts, 1);
    ownerRow->addWidget(m_spinner, 0, Qt::AlignVCenter);
    ownerRow->addWidget(m_sync, 0, Qt::AlignVCenter);
    ownerRow->addWidget(m_signOut, 0, Qt::AlignVCenter);
    inRows->addLayout(ownerRow);
    inRows->addWidget(
            label(QStringLiteral("只同步该账户的文字、标题、时间和附件名称；本地文件路径、"
                                 "照片内容、密码与密钥不会上传。"),
                  QStringLiteral("syncScopeNote"), m_signedIn));
    addRow(m_signedIn);

    // Added to the card itself and not to either group, so an error can be seen signed out as well
    // as signed in.
    m_error = new AccountErrorLabel(this);
    m_error->setObjectName(QStringLiteral("errorLine"));
    addRow(m_error);

    // The braced list works only because these signals share one member pointer type; a signal
    // with other parameters needs a connect of its own.
    for (auto signal :
         {&AccountSyncController::sessionChanged, &AccountSyncController::syncStatusChanged,
          &AccountSyncController::isWorkingChanged, &AccountSyncController::isSyncingChanged,
          &AccountSyncController::errorMessageChanged})
        connect(&account, signal, this, &OwnerAccountCard::refresh);
    refresh();
}

// Reads everything afresh whichever signal called it, so the signals may arrive in any order or
// repeat without harm.
void OwnerAccountCard::refresh()
{
    if (!m_account)
        return;
    const AccountSyncController &account = *m_account;
    const bool signedIn = account.session().has_value();
    m_signedOut->setVisible(!signedIn);
    m_signedIn->setVisible(signedIn);
    m_syncStatus->setText(account.syncStatus());
    // Either kind of work counts. With isWorking() false and isSyncing() true, the spinner shows
    // and the sync button is disabled, while signing out stays possible.
    const bool busy = account.isWorking() || account.isSyncing();
    m_spinner->setVisible(busy);
    m_sync->setEnabled(!busy);
    // Passed on at each refresh, not only when there is an error, so a message cleared on the
    // controller is replaced here too.
    m_error->setMessage(account.errorMessage());
}

} // namespace nimbra
