#pragma once

#include "account/AccountRecords.h"
#include "settings/ui/SettingsCard.h"

#include <QList>
#include <QPointer>
#include <QUuid>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace nimbra {

class AccountSyncController;
class DeviceRow;
class SegmentedPicker;
class SymbolGlyph;
class SymbolTextLabel;

// The account page's third card, "手机配对" (shown only while signed in): how requests from a phone
// to act on this computer are handled, the latest such request, a one-time pairing code to read
// and copy, and the account's devices with this computer marked and a revoke button on the
// others. A revoke button only asks: it sets the controller's pendingDeviceRevocation, and the
// page confirms. The permission is written only when the user picks a segment, never by a
// redraw, since every write stores it and may poll the hub.
class PairingDevicesCard : public SettingsCard {
    Q_OBJECT
public:
    explicit PairingDevicesCard(AccountSyncController &account, QWidget *parent = nullptr);
    ~PairingDevicesCard() override;

    // The device rows in the order shown.
    QList<DeviceRow *> rows() const { return m_rows; }

private:
    void refresh();
    void refreshDevices();
    void copyCode();

    QPointer<AccountSyncController> m_account;
    SegmentedPicker *m_permission;
    SymbolTextLabel *m_computerTaskStatus;
    QPushButton *m_createCode;
    QPushButton *m_refreshDevices;
    QWidget *m_codePanel;
    QLabel *m_code;
    QPushButton *m_copyCode;
    QString m_shownCode; // what "复制配对码" copies: the code of the last redraw
    QLabel *m_noDevices;
    QWidget *m_deviceList;
    QVBoxLayout *m_rowsLayout;
    QList<DeviceRow *> m_rows;
    SymbolTextLabel *m_agentWarning;
};

// One device of the account: its symbol, name and capabilities, and "本机", a spinner while it is
// being revoked, or "撤销".
class DeviceRow : public QWidget {
    Q_OBJECT
public:
    DeviceRow(const DeviceSummary &device, QWidget *parent);

    const DeviceSummary &device() const { return m_device; }
    void display(const DeviceSummary &device, bool isThisComputer,
                 const std::optional<QUuid> &revoking);
    QPushButton *revokeButton() const { return m_revoke; }

signals:
    void revokeRequested(const DeviceSummary &device);

private:
    DeviceSummary m_device;
    SymbolGlyph *m_symbol;
    QLabel *m_name;
    QLabel *m_capabilities;
    QLabel *m_thisComputer;
    QWidget *m_spinner;
    QPushButton *m_revoke;
};

} // namespace nimbra
