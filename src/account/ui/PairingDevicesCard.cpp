/*
 * Lets the user choose how phone requests are handled, create and copy a pairing code, and see or
 * revoke the account's devices. The card's redraw is split in two: refresh covers the permission,
 * task status, buttons and code, while refreshDevices rebuilds the order of the device rows, and
 * each has its own set of controller signals. User actions go to the controller and come back as
 * signals. A row knows nothing of the controller: it emits revokeRequested, and the card turns
 * that into a pending revocation.
 */
#include "account/ui/PairingDevicesCard.h"

#include "account/AccountSyncController.h"
#include "account/ui/AccountSettingsParts.h"
#include "design/AccessibilitySettings.h"
#include "design/ActivityIndicator.h"
#include "design/GlassSurface.h"
#include "design/SymbolGlyph.h"
#include "design/SymbolTextLabel.h"
#include "design/Theme.h"
#include "platform/ClipboardText.h"
#include "platform/RawEnum.h"
#include "settings/ui/SegmentedPicker.h"

#include <QFontInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace nimbra {

namespace {

// The order of this array is the order of the segments: segment i stands for permissions[i]. The
// constructor fills the picker from it, the pick handler indexes it and refresh searches it, so
// all three must use the same array.
constexpr auto permissions = allCases<RemoteControlPermission>();

} // namespace

// Builds the widgets without the device's symbol, name or capabilities; display() must follow
// before the row is shown, as refreshDevices does. The device is stored at once because the colour
// function and the revoke button read it.
DeviceRow::DeviceRow(const DeviceSummary &device, QWidget *parent)
    : QWidget(parent), m_device(device)
{
    using namespace accountSettings;
    setObjectName(QStringLiteral("deviceRow"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    // Slightly larger than the body text: a resolved font size of 13 pixels gives a symbol of 15.
    const int symbolSize = QFontInfo(textStyle::font(TextStyle::body)).pixelSize() + 2;
    // The colour function reads m_device when it is called, so a row whose device data is replaced
    // gets the matching colour without a new glyph. It captures the row, which is also the glyph's
    // parent.
    m_symbol = new SymbolGlyph(
            QString(), symbolSize,
            [this] {
                return m_device.isIPhone() ? Theme::shared().accent()
                                           : colorForRole(ColorRole::secondary);
            },
            this);
    m_symbol->setObjectName(QStringLiteral("deviceSymbol"));
    auto *symbolFrame = new QWidget(this);
    // A fixed width for both symbols, so the names line up from row to row.
    symbolFrame->setFixedWidth(22);
    auto *symbolLayout = new QHBoxLayout(symbolFrame);
    symbolLayout->setContentsMargins(0, 0, 0, 0);
    symbolLayout->addWidget(m_symbol, 0, Qt::AlignCenter);

    m_name = label(QString(), QStringLiteral("deviceName"), this, TextStyle::callout,
                   ColorRole::primary);
    m_name->setFont(textStyle::font(TextStyle::callout, QFont::Medium));
    m_capabilities
            = label(QString(), QStringLiteral("deviceCapabilities"), this, TextStyle::caption2);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(m_name);
    texts->addWidget(m_capabilities);

    m_thisComputer = label(QStringLiteral("本机"), QStringLiteral("thisComputer"), this);
    m_thisComputer->setFont(textStyle::font(TextStyle::caption, QFont::Medium));
    m_thisComputer->setWordWrap(false);
    auto *spinner = new ActivityIndicator(ActivityIndicator::Size::small, this);
    spinner->setObjectName(QStringLiteral("revokingSpinner"));
    spinner->setAccessibleName(QStringLiteral("正在撤销"));
    m_spinner = spinner;
    m_revoke = button(QStringLiteral("撤销"), QString(), QStringLiteral("revokeButton"), this);
    followColorRole(m_revoke, ColorRole::red); // destructive
    // Sends the device as last displayed, not the one the row was built with, since display()
    // replaces m_device.
    connect(m_revoke, &QAbstractButton::clicked, this, [this] { emit revokeRequested(m_device); });

    layout->addWidget(symbolFrame);
    layout->addLayout(texts, 1);
    layout->addWidget(m_thisComputer, 0, Qt::AlignVCenter);
    layout->addWidget(m_spinner, 0, Qt::AlignVCenter);
    layout->addWidget(m_revoke, 0, Qt::AlignVCenter);
}

// Puts the row in one of three states: the tag for this computer, a spinner while it is being
// revoked, or the revoke button. It sets every part each time, so a kept row carries nothing over
// from its previous state.
void DeviceRow::display(const DeviceSummary &device, bool isThisComputer,
                        const std::optional<QUuid> &revoking)
{
    m_device = device;
    m_symbol->setSymbol(device.isIPhone() ? QStringLiteral("iphone")
                                          : QStringLiteral("desktopcomputer"));
    // Asks for a repaint because the glyph's colour depends on m_device, which has just changed.
    m_symbol->update();
    m_name->setText(device.name);
    m_capabilities->setText(device.capabilities.join(QStringLiteral(" · ")));
    m_thisComputer->setVisible(isThisComputer);
    // An empty optional equals no id, so with nothing being revoked this is false. If revoking
    // holds B, row B shows the spinner, row A shows a disabled button, and this computer's row
    // shows only its tag.
    const bool beingRevoked = !isThisComputer && revoking == device.id;
    m_spinner->setVisible(beingRevoked);
    m_revoke->setVisible(!isThisComputer && !beingRevoked);
    // Disabled while any device is being revoked, not just this one, so no second revocation can
    // be started from another row.
    m_revoke->setEnabled(!revoking.has_value());
    // Every row has the same button: the name tells them apart for a screen reader.
    m_revoke->setAccessibleName(QStringLiteral("撤销“") + device.name + QStringLiteral("”"));
}

PairingDevicesCard::PairingDevicesCard(AccountSyncController &account, QWidget *parent)
    : SettingsCard(QStringLiteral("手机配对"),
                   QStringLiteral("iphone.gen3.radiowaves.left.and.right"), parent),
      m_account(&account)
{
    using namespace accountSettings;
    setObjectName(QStringLiteral("pairingDevicesCard"));

    // Permission picker and its caption.
    const QString permissionTitle = QStringLiteral("手机控制电脑");
    auto *permissionRow = new QHBoxLayout;
    auto *permissionLabel = label(permissionTitle, QStringLiteral("permissionLabel"), this,
                                  TextStyle::body, ColorRole::primary);
    permissionLabel->setWordWrap(false);
    m_permission = new SegmentedPicker(this);
    m_permission->setObjectName(QStringLiteral("permissionPicker"));
    m_permission->setAccessibleName(permissionTitle);
    // Segments are added in array order, which is what makes the picker's index usable as an index
    // into permissions.
    for (RemoteControlPermission permission : permissions)
        m_permission->addSegment(toRaw(permission), nimbra::title(permission));
    // Only a pick writes: each write stores the choice and, unless it asks, polls at once.
    connect(m_permission, &SegmentedPicker::activated, this, [this](int index) {
        // The range is checked while the index is still signed: cast to size_t first, -1 would
        // become a huge subscript.
        if (m_account && index >= 0 && index < int(permissions.size()))
            m_account->setRemoteComputerPermission(permissions[size_t(index)]);
    });
    permissionRow->addWidget(permissionLabel);
    permissionRow->addWidget(m_permission, 1);
    addRow(permissionRow);
    addRow(label(QStringLiteral("“需要许可”会在电脑显示确认；“自动操控”和“完全允许”会自动执行打开"
                                "应用等受支持任务。"),
                 QStringLiteral("permissionNote"), this));

    m_computerTaskStatus
            = new SymbolTextLabel(QStringLiteral("iphone.and.arrow.forward"), QString(), this);
    m_computerTaskStatus->setObjectName(QStringLiteral("computerTaskStatus"));
    m_computerTaskStatus->setTextStyle(TextStyle::caption);
    m_computerTaskStatus->setColorRole(ColorRole::secondary);
    m_computerTaskStatus->setSymbolHeight(SymbolTextLabel::SymbolHeight::ascent);
    m_computerTaskStatus->setWordWrap(true);
    addRow(m_computerTaskStatus);

    addRow(divider(this));

    // Actions.
    auto *actions = new QHBoxLayout;
    m_createCode = button(QStringLiteral("生成手机配对码"), QStringLiteral("link.badge.plus"),
                          QStringLiteral("createCodeButton"), this);
    m_refreshDevices = button(QStringLiteral("刷新设备"), QStringLiteral("arrow.clockwise"),
                              QStringLiteral("refreshDevicesButton"), this);
    connect(m_createCode, &QAbstractButton::clicked, this, [this] {
        if (m_account)
            m_account->createPairingCode();
    });
    connect(m_refreshDevices, &QAbstractButton::clicked, this, [this] {
        if (m_account)
            m_account->refreshDevices();
    });
    actions->addWidget(m_createCode);
    actions->addWidget(m_refreshDevices);
    actions->addStretch(1);
    addRow(actions);

    // The code, selectable, with its copy button, on thin material in a 12-px rounded panel.
    m_codePanel = new RoundedFill(
            12, [] { return glass::fill(glass::Material::thin); }, this);
    m_codePanel->setObjectName(QStringLiteral("codePanel"));
    auto *codeRow = new QHBoxLayout(m_codePanel);
    codeRow->setContentsMargins(12, 12, 12, 12);
    codeRow->setSpacing(14);
    auto *codeTexts = new QVBoxLayout;
    codeTexts->setSpacing(3);
    m_code = selectableValue(QStringLiteral("pairingCode"), m_codePanel, TextStyle::title2);
    // QWidget::font() gives read-only access, so the font is copied, made heavier and set again;
    // the size of the title style is kept.
    QFont codeFont = m_code->font();
    codeFont.setWeight(QFont::DemiBold);
    m_code->setFont(codeFont);
    codeTexts->addWidget(m_code);
    codeTexts->addWidget(label(QStringLiteral("短时有效且只能使用一次"), QStringLiteral("codeNote"),
                               m_codePanel));
    m_copyCode = button(QStringLiteral("复制配对码"), QStringLiteral("doc.on.doc"),
                        QStringLiteral("copyCodeButton"), m_codePanel);
    connect(m_copyCode, &QAbstractButton::clicked, this, &PairingDevicesCard::copyCode);
    codeRow->addLayout(codeTexts, 1);
    codeRow->addWidget(m_copyCode, 0, Qt::AlignVCenter);
    addRow(m_codePanel);

    // The devices.
    m_noDevices = label(QStringLiteral("尚无已登录设备。"), QStringLiteral("noDevicesNote"), this);
    addRow(m_noDevices);
    // Holds the divider, the rows and the warning together, so an empty device list hides them all
    // with one call.
    m_deviceList = new QWidget(this);
    m_deviceList->setObjectName(QStringLiteral("deviceList"));
    auto *list = new QVBoxLayout(m_deviceList);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(12);
    list->addWidget(divider(m_deviceList));
    // The rows have a layout of their own between the divider and the warning. refreshDevices can
    // take them out and append them again without having to work out positions around those two.
    m_rowsLayout = new QVBoxLayout;
    m_rowsLayout->setSpacing(12);
    list->addLayout(m_rowsLayout);
    m_agentWarning = new SymbolTextLabel(
            QStringLiteral("exclamationmark.triangle"),
            QStringLiteral("已配对的 iPhone 未启用手机 Agent 能力，请在手机端重新配对。"),
            m_deviceList);
    m_agentWarning->setObjectName(QStringLiteral("agentWarning"));
    m_agentWarning->setTextStyle(TextStyle::caption);
    m_agentWarning->setColorRole(ColorRole::orange);
    m_agentWarning->setSymbolHeight(SymbolTextLabel::SymbolHeight::ascent);
    m_agentWarning->setWordWrap(true);
    list->addWidget(m_agentWarning);
    addRow(m_deviceList);

    // These signals leave the devices alone, so they do not touch the rows; the second group does.
    // A signal connected to the wrong group would leave its part of the card out of date.
    for (auto signal :
         {&AccountSyncController::remoteComputerPermissionChanged,
          &AccountSyncController::computerTaskStatusChanged,
          &AccountSyncController::isWorkingChanged, &AccountSyncController::pairingCodeChanged})
        connect(&account, signal, this, &PairingDevicesCard::refresh);
    for (auto signal :
         {&AccountSyncController::devicesChanged, &AccountSyncController::sessionChanged,
          &AccountSyncController::revokingDeviceIDChanged})
        connect(&account, signal, this, &PairingDevicesCard::refreshDevices);
    // Both halves are drawn once here, since the signals report only later changes.
    refresh();
    refreshDevices();
}

PairingDevicesCard::~PairingDevicesCard() = default;

void PairingDevicesCard::refresh()
{
    if (!m_account)
        return;
    const AccountSyncController &account = *m_account;

    // Read only: setCurrentIndex emits nothing, so a redraw never writes the permission back.
    const auto current
            = std::find(permissions.begin(), permissions.end(), account.remoteComputerPermission());
    // The distance from the start is the segment index: the second permission gives 1. A value not
    // in the array gives -1 rather than an index one past the last segment.
    m_permission->setCurrentIndex(
            current == permissions.end() ? -1 : int(std::distance(permissions.begin(), current)));

    const QString &taskStatus = account.computerTaskStatus();
    m_computerTaskStatus->setText(taskStatus);
    // The row is hidden when there is no status, so its symbol does not stand there without text.
    m_computerTaskStatus->setVisible(!taskStatus.isEmpty());

    m_createCode->setEnabled(!account.isWorking());
    m_refreshDevices->setEnabled(!account.isWorking());

    const std::optional<PairingCode> &code = account.pairingCode();
    // Kept apart from the label so that copying takes exactly this string. Without a code it is
    // empty, and the panel with the copy button is hidden.
    m_shownCode = code ? code->code : QString();
    m_code->setText(m_shownCode);
    m_codePanel->setVisible(code.has_value());
}

// Matches the rows to the controller's devices by id and puts them in the controller's order. With
// rows A, B, C and devices C, A, D, the rows of C and A are reused, D gets a new one, and B is
// left in previous and removed.
void PairingDevicesCard::refreshDevices()
{
    if (!m_account)
        return;
    const AccountSyncController &account = *m_account;
    const QList<DeviceSummary> &devices = account.devices();
    // Empty when signed out, and an empty optional equals no device id, so no row is then marked
    // as this computer.
    const std::optional<QUuid> thisComputer
            = account.session() ? std::optional(account.session()->device.id) : std::nullopt;
    const std::optional<QUuid> &revoking = account.revokingDeviceID();

    m_noDevices->setVisible(devices.isEmpty());
    m_deviceList->setVisible(!devices.isEmpty());

    // Rows keyed by id: a row whose device stays is kept (a click on it may be under way), the
    // rest go once the event that removed them is over.
    QList<DeviceRow *> previous = std::exchange(m_rows, {});
    // removeWidget only takes a row out of the layout; it stays a child of the list and keeps its
    // state. All rows are taken out so that adding them again below sets the new order.
    for (DeviceRow *row : std::as_const(previous))
        m_rowsLayout->removeWidget(row);
    for (const DeviceSummary &device : devices) {
        const auto kept = std::find_if(previous.begin(), previous.end(), [&](DeviceRow *row) {
            return row->device().id == device.id;
        });
        DeviceRow *row = nullptr;
        if (kept != previous.end()) {
            // The pointer is read before the erase, which invalidates the iterator. Erasing marks
            // the row as used, so what remains in previous at the end is exactly the rows to drop,
            // and a repeated id would get a second row rather than the same one twice.
            row = *kept;
            previous.erase(kept);
        } else {
            row = new DeviceRow(device, m_deviceList);
            // Connected only when the row is created. A kept row still has its connection, and a
            // second one would report each click twice.
            connect(row, &DeviceRow::revokeRequested, this, [this](const DeviceSummary &chosen) {
                if (m_account)
                    m_account->setPendingDeviceRevocation(chosen);
            });
        }
        row->display(device, thisComputer == device.id, revoking);
        m_rowsLayout->addWidget(row);
        // A child added to a parent that is already on screen stays hidden until it is shown
        // explicitly.
        row->setVisible(true);
        m_rows.append(row);
    }
    for (DeviceRow *gone : std::as_const(previous)) {
        // Deletion waits for the event loop, so the row is hidden now; otherwise it would remain
        // visible outside the layout until then.
        gone->hide();
        gone->deleteLater();
    }

    bool listsIPhone = false;
    for (const DeviceSummary &device : devices)
        listsIPhone = listsIPhone || device.isIPhone();
    // Warns only if an iPhone is listed and iPhones() has none. One listed iPhone missing from
    // iPhones() brings the warning up; with two listed and one of them in iPhones(), it stays
    // hidden.
    m_agentWarning->setVisible(listsIPhone && account.iPhones().isEmpty());
}

void PairingDevicesCard::copyCode()
{
    // The bare code replaces whatever the clipboard held; the expiry stays off it.
    putTextOnClipboard(m_shownCode);
}

} // namespace nimbra
