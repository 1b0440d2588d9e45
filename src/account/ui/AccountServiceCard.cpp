/*
 * Lays out the service card once and then keeps it in step with the controller through a single
 * refresh(). Three controller signals lead there, and each run reads all the flags again, so
 * title, symbol and buttons agree with one another. Starting, managed and running together decide
 * which one of four trailing widgets shows. The buttons only pass a request on; the card changes
 * when a signal reports the effect. Labels and buttons from accountSettings follow the theme on
 * their own, so nothing here listens for theme changes.
 */
#include "account/ui/AccountServiceCard.h"

#include "account/AccountSyncController.h"
#include "account/ui/AccountSettingsParts.h"
#include "design/ActivityIndicator.h"
#include "design/SymbolGlyph.h"
#include "design/Theme.h"

#include <QFontInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace nimbra {

namespace {

// Serves both the state title and the note beside the spinner, so the two read the same while the
// service starts.
const QString startingText = QStringLiteral("账户服务正在启动");

} // namespace

// The controller is passed by reference, so it must exist now, but it is held in a QPointer: once
// it is destroyed, the buttons do nothing and refresh() returns early. The widget pointers have no
// initial values in the class, so all of them must be assigned before the refresh() at the end.
AccountServiceCard::AccountServiceCard(AccountSyncController &account, QWidget *parent)
    : SettingsCard(QStringLiteral("跨设备账户服务"), QStringLiteral("network"), parent),
      m_account(&account)
{
    using namespace accountSettings;
    setObjectName(QStringLiteral("accountServiceCard"));

    // Status row: symbol, title over the fixed line, and the one control that fits the state.
    auto *statusRow = new QHBoxLayout;
    statusRow->setSpacing(12);
    // The colour function asks the controller itself instead of using a flag stored by refresh().
    // It tests m_account first because the glyph can still be painted after the controller is
    // gone.
    m_statusSymbol = new SymbolGlyph(
            QString(), QFontInfo(textStyle::font(TextStyle::title2)).pixelSize(),
            [this] {
                return colorForRole(m_account && m_account->isHubRunning() ? ColorRole::green
                                                                           : ColorRole::secondary);
            },
            this);
    m_statusSymbol->setObjectName(QStringLiteral("statusSymbol"));
    m_stateTitle = label(QString(), QStringLiteral("stateTitle"), this, TextStyle::callout,
                         ColorRole::primary);
    // Replaces the regular callout font that label() has set with a heavier one; the colour role
    // stays.
    m_stateTitle->setFont(textStyle::font(TextStyle::callout, QFont::DemiBold));
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(m_stateTitle);
    texts->addWidget(label(QStringLiteral("免费、本地优先；关闭电脑后手机仍保留已同步内容。"),
                           QStringLiteral("stateNote"), this));

    m_startingNote = new QWidget(this);
    m_startingNote->setObjectName(QStringLiteral("startingNote"));
    auto *startingLayout = new QHBoxLayout(m_startingNote);
    startingLayout->setContentsMargins(0, 0, 0, 0);
    startingLayout->setSpacing(6);
    startingLayout->addWidget(
            new ActivityIndicator(ActivityIndicator::Size::small, m_startingNote));
    auto *startingLabel = label(startingText, QStringLiteral("startingText"), m_startingNote);
    startingLabel->setWordWrap(false);
    startingLayout->addWidget(startingLabel);

    m_stop = button(QStringLiteral("停止"), QString(), QStringLiteral("stopButton"), this);
    m_recheck = button(QStringLiteral("重新检查"), QStringLiteral("arrow.clockwise"),
                       QStringLiteral("recheckButton"), this);
    m_start = button(QStringLiteral("启动账户服务"), QStringLiteral("play.fill"),
                     QStringLiteral("startButton"), this);
    connect(m_stop, &QAbstractButton::clicked, this, [this] {
        if (m_account)
            m_account->stopAccountHub();
    });
    connect(m_recheck, &QAbstractButton::clicked, this, [this] {
        if (m_account)
            m_account->refreshAccountHubStatus();
    });
    connect(m_start, &QAbstractButton::clicked, this, [this] {
        if (m_account)
            m_account->startAccountHub();
    });

    statusRow->addWidget(m_statusSymbol, 0, Qt::AlignVCenter);
    statusRow->addLayout(texts, 1);
    // The casts give the braced list a single element type. All four widgets can sit in the row
    // because hidden ones take no room in a layout, which leaves the visible one at the trailing
    // end.
    for (QWidget *trailing : {m_startingNote, static_cast<QWidget *>(m_stop),
                              static_cast<QWidget *>(m_recheck), static_cast<QWidget *>(m_start)})
        statusRow->addWidget(trailing, 0, Qt::AlignVCenter);
    addRow(statusRow);

    // Install row.
    auto *installRow = new QHBoxLayout;
    installRow->setSpacing(10);
    m_install = button(QStringLiteral("安装账户服务"), QStringLiteral("arrow.down.circle"),
                       QStringLiteral("installButton"), this);
    connect(m_install, &QAbstractButton::clicked, this, [this] {
        if (m_account)
            m_account->installAccountHub();
    });
    m_installSpinner = new ActivityIndicator(ActivityIndicator::Size::small, this);
    m_installSpinner->setObjectName(QStringLiteral("installSpinner"));
    m_installSpinner->setAccessibleName(QStringLiteral("正在安装"));
    m_installStatus = label(QString(), QStringLiteral("installStatus"), this); // installer lines
    installRow->addWidget(m_install);
    installRow->addWidget(m_installSpinner);
    installRow->addWidget(m_installStatus, 1);
    installRow->addStretch(); // the button keeps its size while there is no progress line
    addRow(installRow);

    addRow(divider(this));

    // The two addresses, selectable for copying.
    const auto addressRow = [this](const QString &title, const QString &name, QLabel *&value) {
        auto *row = new QHBoxLayout;
        // Both object names come from one stem: computerAddress names the value and
        // computerAddressLabel its caption.
        auto *caption = label(title, name + QStringLiteral("Label"), this, TextStyle::body,
                              ColorRole::primary);
        caption->setWordWrap(false);
        // The parameter is a reference to the member pointer, so this assignment is what sets
        // m_computerAddress or m_phoneAddress.
        value = selectableValue(name, this);
        // Read out alone, the value would be a bare address; the title says which of the two it
        // is.
        value->setAccessibleDescription(title);
        row->addWidget(caption);
        row->addStretch(1);
        row->addWidget(value);
        addRow(row);
    };
    addressRow(QStringLiteral("电脑登录地址"), QStringLiteral("computerAddress"),
               m_computerAddress);
    addressRow(QStringLiteral("iPhone 配对地址"), QStringLiteral("phoneAddress"), m_phoneAddress);

    addRow(label(QStringLiteral("iPhone 与电脑需连接同一可信局域网；离开本地网络时必须改用 HTTPS "
                                "服务。"),
                 QStringLiteral("networkNote"), this));

    // The loop works because these signals have the same type, as the braced list requires. A
    // signal with other parameters needs its own connect().
    for (auto signal : {&AccountSyncController::serviceStateChanged,
                        &AccountSyncController::isHubManagedByAppChanged,
                        &AccountSyncController::accountHubInstallStatusChanged})
        connect(&account, signal, this, &AccountServiceCard::refresh);
    refresh();
}

// The order of the tests matters. With managedByApp true and running false, the first two fail and
// the third reports a service that does not respond. The later test of running alone is reached
// only when managedByApp is false.
QString AccountServiceCard::stateTitle(bool starting, bool running, bool managedByApp)
{
    if (starting)
        return startingText;
    if (running && managedByApp)
        return QStringLiteral("正在这台电脑上运行");
    if (managedByApp)
        return QStringLiteral("账户服务暂时无响应");
    if (running)
        return QStringLiteral("检测到已运行的账户服务");
    return QStringLiteral("尚未由 Nimbra 启动");
}

void AccountServiceCard::refresh()
{
    if (!m_account)
        return;
    const AccountSyncController &account = *m_account;
    const bool starting = account.isHubStarting();
    const bool running = account.isHubRunning();
    const bool managed = account.isHubManagedByApp();
    const bool installing = account.isInstallingAccountHub();

    m_stateTitle->setText(stateTitle(starting, running, managed));
    m_statusSymbol->setSymbol(running ? QStringLiteral("checkmark.circle.fill")
                                      : QStringLiteral("circle.dashed"));
    // The glyph's colour depends on the running state, which the glyph does not track, so the
    // repaint is requested here.
    m_statusSymbol->update();

    // One trailing control: the first that applies.
    m_startingNote->setVisible(starting);
    // Once starting is false, a managed service gets the stop button whether it responds or not.
    // An unmanaged one gets the re-check button if it runs and the start button if it does not.
    m_stop->setVisible(!starting && managed);
    m_recheck->setVisible(!starting && !managed && running);
    m_start->setVisible(!starting && !managed && !running);
    // During an installation the start button may stay in view, but it cannot be pressed until the
    // installation ends.
    m_start->setEnabled(!installing);

    // Offered only while the service is idle: not being installed, not starting and not running.
    m_install->setEnabled(!installing && !starting && !running);
    m_installSpinner->setVisible(installing);
    const QString &status = account.accountHubInstallStatus();
    m_installStatus->setText(status);
    // Depends on the text and not on the spinner, so a last installer line stays readable after
    // the installation ends for as long as the controller keeps it.
    m_installStatus->setVisible(!status.isEmpty());

    // This address comes from HubAddresses without asking the controller, while the phone's is
    // read from the controller on each run.
    m_computerAddress->setText(HubAddresses::defaultHubURL().toString());
    m_phoneAddress->setText(account.lanHubURL());
}

} // namespace nimbra
