// The pairing and devices card: the phone-control permission, the pairing code and the device
// list, over a real controller and the stand-in account service with phones paired to it.
#include "account/ui/AccountPageFixture.h"

#include "account/ui/PairingDevicesCard.h"
#include "design/SymbolGlyph.h"
#include "design/SymbolTextLabel.h"
#include "settings/ui/SegmentedPicker.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace nimbra {
namespace {

using test::AccountHarness;
using test::AccountPageFixture;
using test::child;
using test::HubPeer;
using test::shown;
using test::waitUntil;

// Exercises the pairing and devices card: the permission picker, the pairing code and the device
// rows. PairingFixture signs in before it makes the page, so a code and the row of this computer
// are there when a test begins. The tests act through the widgets or the controller and then
// compare the two, because the card draws the controller's state and its revoke buttons only place
// a request there. The last test leaves the fixture out and puts a card directly over a signed-out
// account.
class PairingFixture : public AccountPageFixture {
public:
    PairingFixture()
    {
        signIn();
        page = makePage();
        card = page->pairingCard();
    }

    // Reads the keychain itself instead of asking the controller, so the two can be seen to
    // differ. A load that gives no result and an entry that is absent both come back as nullopt.
    std::optional<RemoteControlPermission> storedPermission() const
    {
        const auto stored = harness.keychain().load<RemoteControlPermission>(
                QLatin1StringView(AccountSyncController::remoteComputerPermissionAccount));
        return stored ? *stored : std::nullopt;
    }

    // Rows are matched by device id, because names may repeat or be empty. Null means the card has
    // no row for the device.
    DeviceRow *rowOf(const QUuid &id) const
    {
        for (DeviceRow *row : card->rows()) {
            if (row->device().id == id)
                return row;
        }
        return nullptr;
    }

    std::unique_ptr<AccountSyncSettingsPage> page;
    // Points into page, which owns the card, so it is good only as long as the page lives.
    PairingDevicesCard *card = nullptr;
};

TEST(PairingDevicesCard, PermissionIsWrittenOnlyByAPick)
{
    PairingFixture fixture;
    AccountSyncController &account = fixture.account;
    auto *picker = child<SegmentedPicker>(*fixture.card, "permissionPicker");
    EXPECT_EQ(test::accessibleName(picker), u"手机控制电脑"_s);
    ASSERT_EQ(picker->count(), 3);
    EXPECT_EQ(picker->segment(0)->text(), u"需要许可"_s);
    EXPECT_EQ(picker->segment(1)->text(), u"自动操控"_s);
    EXPECT_EQ(picker->segment(2)->text(), u"完全允许"_s);
    // Nothing has been picked yet, and the first segment stands for askEveryTime, the value the
    // controller starts with.
    EXPECT_EQ(picker->currentIndex(), 0);

    // Another program stores a choice behind the controller's back; redraws of every kind must
    // not store the controller's value over it.
    ASSERT_TRUE(fixture.harness.keychain().save(
            RemoteControlPermission::fullAllowed,
            QLatin1StringView(AccountSyncController::remoteComputerPermissionAccount)));
    account.setErrorMessage(u"x"_s);
    AccountHarness::await([&](auto done) { account.refreshDevices(done); });
    account.createPairingCode();
    ASSERT_TRUE(waitUntil([&] { return !account.isWorking(); }, 15000));
    const auto other = fixture.makePage();
    // The keychain has fullAllowed while the controller still has askEveryTime. Had the error, the
    // refresh, the new code or the second page written the controller's value back, the stored one
    // would now be askEveryTime.
    EXPECT_EQ(fixture.storedPermission(), RemoteControlPermission::fullAllowed);
    EXPECT_EQ(account.remoteComputerPermission(), RemoteControlPermission::askEveryTime);

    struct Case {
        int segment;
        RemoteControlPermission chosen;
    };
    // The order makes each click a real change: the picker goes from 0 to 1, back to 0 and then to
    // 2. The first click also replaces the fullAllowed stored above with automatic.
    for (const Case &c : {Case{1, RemoteControlPermission::automatic},
                          Case{0, RemoteControlPermission::askEveryTime},
                          Case{2, RemoteControlPermission::fullAllowed}}) {
        SCOPED_TRACE(c.segment);
        picker->segment(c.segment)->click();
        EXPECT_EQ(account.remoteComputerPermission(), c.chosen);
        EXPECT_EQ(fixture.storedPermission(), c.chosen);
        EXPECT_EQ(picker->currentIndex(), c.segment);
        // The second page was made before the clicks and was not touched, so its picker can have
        // moved only by following the controller.
        EXPECT_EQ(other->pairingCard()->findChild<SegmentedPicker *>()->currentIndex(), c.segment);
    }
}

TEST(PairingDevicesCard, CopyPutsTheBareCodeOnTheClipboard)
{
    PairingFixture fixture;
    AccountSyncController &account = fixture.account;
    ASSERT_TRUE(account.pairingCode().has_value());
    // A copy, since the code made at the end of the test replaces the controller's own.
    const PairingCode code = *account.pairingCode();
    ASSERT_TRUE(shown(*fixture.card, "codePanel"));
    QLabel *shownCode = child<QLabel>(*fixture.card, "pairingCode");
    EXPECT_EQ(shownCode->text(), code.code);
    EXPECT_TRUE(shownCode->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(test::labelText(*fixture.card, "codeNote"), u"短时有效且只能使用一次"_s);

    // Known text put there first, so that the check below cannot pass on something left from an
    // earlier run.
    QGuiApplication::clipboard()->setText(u"earlier text"_s);
    auto *copy = child<QPushButton>(*fixture.card, "copyCodeButton");
    EXPECT_EQ(test::accessibleName(copy), u"复制配对码"_s);
    copy->click();
    const QMimeData *copied = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied->text(), code.code);
    // Plain text must be the only format, so that pasting brings no styling from the label along.
    EXPECT_EQ(copied->formats(), QStringList{u"text/plain"_s});

    // The expiry is shown nowhere.
    for (const QLabel *label : fixture.card->findChildren<QLabel *>())
        EXPECT_FALSE(label->text().contains(code.expiresAt)) << label->objectName().toStdString();

    // While a new code is being made both actions wait; the copy button never does.
    account.createPairingCode();
    ASSERT_TRUE(account.isWorking());
    EXPECT_FALSE(child<QPushButton>(*fixture.card, "createCodeButton")->isEnabled());
    EXPECT_FALSE(child<QPushButton>(*fixture.card, "refreshDevicesButton")->isEnabled());
    EXPECT_TRUE(copy->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return !account.isWorking(); }, 15000));
    EXPECT_TRUE(child<QPushButton>(*fixture.card, "createCodeButton")->isEnabled());
    // The same label has to show the new code, hence the comparison with the controller's current
    // one and not with the copy taken above.
    EXPECT_EQ(shownCode->text(), account.pairingCode()->code);
}

TEST(PairingDevicesCard, RowsMarkThisComputerAndOfferRevocationForTheOthers)
{
    PairingFixture fixture;
    AccountSyncController &account = fixture.account;
    // The session names this computer's device, and that id tells its row from those of the
    // phones.
    const QUuid self = account.session()->device.id;

    // Only this computer: one row, "本机", no warning.
    ASSERT_EQ(fixture.card->rows().size(), 1);
    DeviceRow *own = fixture.rowOf(self);
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(shown(*own, "thisComputer"));
    EXPECT_FALSE(shown(*own, "revokeButton"));
    EXPECT_EQ(child<SymbolGlyph>(*own, "deviceSymbol")->symbol(), u"desktopcomputer"_s);
    EXPECT_EQ(test::labelText(*own, "deviceCapabilities"),
              u"chat · sync · speech · voice · agent · pairing"_s);
    EXPECT_FALSE(shown(*fixture.card, "noDevicesNote"));
    EXPECT_FALSE(shown(*fixture.card, "agentWarning"));

    // A phone that cannot run tasks, named like markup: the warning shows.
    HubPeer plain(fixture.harness.hubURL());
    fixture.pairPhone(plain, u"<i>旧</i> & iPhone"_s, {u"chat"_s});
    DeviceRow *plainRow = fixture.rowOf(plain.deviceID);
    ASSERT_NE(plainRow, nullptr);
    EXPECT_EQ(test::labelText(*plainRow, "deviceName"), u"<i>旧</i> & iPhone"_s);
    EXPECT_EQ(test::labelText(*plainRow, "deviceCapabilities"), u"chat"_s);
    EXPECT_EQ(child<SymbolGlyph>(*plainRow, "deviceSymbol")->symbol(), u"iphone"_s);
    // The row of this computer lists agent as well, yet the warning shows: only the phones count
    // towards it.
    EXPECT_TRUE(shown(*fixture.card, "agentWarning"));
    EXPECT_EQ(child<SymbolTextLabel>(*fixture.card, "agentWarning")->text(),
              u"已配对的 iPhone 未启用手机 Agent 能力，请在手机端重新配对。"_s);

    // One that can: the warning goes; the rows already shown stay the same widgets.
    HubPeer agent(fixture.harness.hubURL());
    fixture.pairPhone(agent, u"iPhone 15"_s, test::agentPhone);
    // One capable phone is enough, even though the other one is still paired without the
    // capability.
    EXPECT_FALSE(shown(*fixture.card, "agentWarning"));
    // Compares addresses, not contents: adding a device must keep the existing rows, so the
    // pointers held by this test stay usable.
    EXPECT_EQ(fixture.rowOf(self), own);
    EXPECT_EQ(fixture.rowOf(plain.deviceID), plainRow);
    ASSERT_EQ(fixture.card->rows().size(), 3);
    QStringList order;
    for (DeviceRow *row : fixture.card->rows())
        order.append(row->device().name);
    QStringList listed;
    for (const DeviceSummary &device : account.devices())
        listed.append(device.name);
    // The rows follow the controller's order, without any sorting by the card.
    EXPECT_EQ(order, listed);
    test::expectPlainLabels(*fixture.card);

    // A revoke button only asks.
    QPushButton *revoke = plainRow->revokeButton();
    EXPECT_EQ(test::accessibleName(revoke), u"撤销“<i>旧</i> & iPhone”"_s);
    revoke->click();
    ASSERT_TRUE(account.pendingDeviceRevocation().has_value());
    EXPECT_EQ(account.pendingDeviceRevocation()->id, plain.deviceID);
    EXPECT_FALSE(account.revokingDeviceID().has_value());
    // Withdraws the question, so that the revocation below starts with none pending.
    account.setPendingDeviceRevocation(std::nullopt);

    // While one revocation runs: a spinner in its row, every other revoke button disabled.
    const DeviceSummary agentDevice = fixture.rowOf(agent.deviceID)->device();
    // Goes to the controller directly, without the confirmation, and returns while the request is
    // still out, so the row can be checked in its busy state.
    account.revokeDevice(agentDevice);
    ASSERT_EQ(account.revokingDeviceID(), agent.deviceID);
    DeviceRow *agentRow = fixture.rowOf(agent.deviceID);
    EXPECT_TRUE(shown(*agentRow, "revokingSpinner"));
    EXPECT_FALSE(shown(*agentRow, "revokeButton"));
    // The other phone's button stays in view but is disabled, so a second revocation cannot be
    // asked for from its row until this one ends.
    EXPECT_FALSE(plainRow->revokeButton()->isEnabled());
    EXPECT_TRUE(shown(*plainRow, "revokeButton"));

    // When it ends the row is gone and the others may be revoked again.
    ASSERT_TRUE(waitUntil([&] { return !account.revokingDeviceID(); }, 15000));
    EXPECT_EQ(fixture.rowOf(agent.deviceID), nullptr);
    EXPECT_TRUE(plainRow->revokeButton()->isEnabled());
    // The revoked phone was the only one that could run tasks, so the warning is back for the one
    // that remains.
    EXPECT_TRUE(shown(*fixture.card, "agentWarning"));
}

TEST(PairingDevicesCard, WithoutDevicesOnlyTheNoteShows)
{
    AccountPageFixture fixture; // signed out: the list is empty
    // Built directly over the controller, with no page around it, and declared after the fixture
    // so that it is destroyed before the account it shows.
    PairingDevicesCard card(fixture.account);
    card.show();
    EXPECT_TRUE(shown(card, "noDevicesNote"));
    EXPECT_EQ(test::labelText(card, "noDevicesNote"), u"尚无已登录设备。"_s);
    EXPECT_FALSE(shown(card, "deviceList"));
    // Without a session there is no pairing code either, so its panel is hidden along with the
    // list.
    EXPECT_FALSE(shown(card, "codePanel"));
    EXPECT_FALSE(shown(card, "computerTaskStatus"));
}

} // namespace
} // namespace nimbra
