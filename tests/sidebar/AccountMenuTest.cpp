// The account menu against a real hub: the paired-phone count, sign-out, the pet switch and the
// rows' click bands.
#include "account/AccountHarness.h"
#include "design/SwitchToggle.h"
#include "platform/UserDefaults.h"
#include "sidebar/ui/AccountFooterMenu.h"

#include <QAccessible>
#include <QTest>

#include <gtest/gtest.h>

using namespace nimbra;
using namespace nimbra::test;

namespace {

AccountMenuRow *row(QWidget &menu, const char *name)
{
    auto *found = menu.findChild<AccountMenuRow *>(QLatin1StringView(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

} // namespace

TEST(AccountMenu, CountsPairedPhonesThatTakeTasksAndSignsOut)
{
    AccountHarness harness;
    HubPeer phone(harness.hubURL());
    AccountSyncController &account = harness.signedInWithPhone(phone);
    // One without "agent" and a device of another kind do not count; the kind's case does not
    // matter.
    HubPeer chatOnly(harness.hubURL());
    AccountHarness::await([&](auto done) { account.createPairingCode(done); });
    ASSERT_TRUE(account.pairingCode().has_value());
    ASSERT_TRUE(chatOnly.pair(account.pairingCode()->code, QStringLiteral("旧手机"),
                              {QStringLiteral("chat")}));
    const auto pairAs = [&](const QString &kind) {
        AccountHarness::await([&](auto done) { account.createPairingCode(done); });
        HubPeer device(harness.hubURL());
        const HubResponse answer = device.request(
                "POST", QStringLiteral("/v1/pairing/redeem"),
                QJsonObject{{QStringLiteral("code"), account.pairingCode()->code},
                            {QStringLiteral("deviceName"), kind},
                            {QStringLiteral("deviceKind"), kind},
                            {QStringLiteral("capabilities"),
                             QJsonArray{QStringLiteral("chat"), QStringLiteral("agent")}}});
        EXPECT_EQ(answer.status, 201) << kind.toStdString();
    };
    pairAs(QStringLiteral("ipad"));
    pairAs(QStringLiteral("iPhone"));

    UserDefaults defaults(harness.home.filePath(QStringLiteral("defaults.conf")));
    AccountFooterMenu menu(&account, defaults, {});
    EXPECT_EQ(menu.width(), AccountFooterMenu::menuWidth);
    EXPECT_EQ(row(menu, "connectPhoneRow")->detail(), QStringLiteral("1 台"));
    // The count follows the device list as it is refreshed.
    AccountHarness::await([&](auto done) { account.refreshDevices(done); });
    EXPECT_EQ(row(menu, "connectPhoneRow")->detail(), QStringLiteral("2 台"));
    QAccessibleInterface *face
            = QAccessible::queryAccessibleInterface(row(menu, "connectPhoneRow"));
    EXPECT_EQ(face->text(QAccessible::Name), QStringLiteral("连接手机"));
    EXPECT_EQ(face->text(QAccessible::Description), QStringLiteral("2 台"));

    // Sign-out asks nothing; the count follows the cleared account while the menu stays.
    row(menu, "signOutRow")->click();
    ASSERT_TRUE(waitUntil([&] { return !account.session().has_value(); }, 15000));
    EXPECT_EQ(row(menu, "connectPhoneRow")->detail(), QStringLiteral("未连接"));
    // Signed out, a further press changes nothing.
    row(menu, "signOutRow")->click();
    QTest::qWait(50);
    EXPECT_FALSE(account.session().has_value());
}

TEST(AccountMenu, NoDevicesReadsNotConnected)
{
    AccountHarness harness;
    AccountSyncController &account = harness.make();
    UserDefaults defaults(harness.home.filePath(QStringLiteral("defaults.conf")));
    AccountFooterMenu menu(&account, defaults, {});
    EXPECT_EQ(row(menu, "connectPhoneRow")->detail(), QStringLiteral("未连接"));
}

TEST(AccountMenu, PetSwitchIsTheSharedUserDefault)
{
    ScratchHome home;
    UserDefaults defaults(home.filePath(QStringLiteral("defaults.conf")));
    AccountFooterMenu menu(nullptr, defaults, {});
    // A switch, not a check box: a screen reader hears a named, checkable control and its state.
    auto *pet = menu.findChild<SwitchToggle *>(QStringLiteral("petSwitch"));
    ASSERT_NE(pet, nullptr);
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(pet);
    EXPECT_EQ(face->text(QAccessible::Name), QStringLiteral("显示宠物"));
    EXPECT_TRUE(face->state().checkable);
    EXPECT_TRUE(pet->focusPolicy() & Qt::TabFocus);
    // Nothing stored or registered: off.
    EXPECT_FALSE(pet->isChecked());
    EXPECT_FALSE(face->state().checked);
    pet->click();
    EXPECT_TRUE(pet->isChecked());
    EXPECT_TRUE(face->state().checked);
    EXPECT_EQ(defaults.value(AccountFooterMenu::showsPetKey), QVariant(true));
    // Changed elsewhere (the desktop pet), the switch follows.
    defaults.setValue(AccountFooterMenu::showsPetKey, false);
    EXPECT_FALSE(pet->isChecked());
    // From the keyboard: Space flips it.
    QTest::keyClick(pet, Qt::Key_Space);
    EXPECT_TRUE(pet->isChecked());
    EXPECT_EQ(defaults.value(AccountFooterMenu::showsPetKey), QVariant(true));
    // The desktop pet's registered default counts where nothing is stored.
    ScratchHome other;
    UserDefaults fresh(other.filePath(QStringLiteral("defaults.conf")));
    fresh.registerDefaults({{AccountFooterMenu::showsPetKey, true}});
    EXPECT_TRUE(AccountFooterMenu::showsPet(fresh));
}

TEST(AccountMenu, OnlyTheContentBandOfARowTakesAClick)
{
    ScratchHome home;
    UserDefaults defaults(home.filePath(QStringLiteral("defaults.conf")));
    int opened = 0;
    AccountFooterMenu menu(nullptr, defaults, {.openSettings = [&] { ++opened; }});
    menu.show();
    AccountMenuRow *settings = row(menu, "settingsRow");
    EXPECT_EQ(settings->height(), AccountMenuRow::rowHeight);
    const QRect band = settings->contentRect();
    struct Case {
        const char *name;
        QPoint at;
        int opens;
    };
    const Case cases[] = {
            {"between the text and the detail", QPoint(band.center().x(), band.center().y()), 1},
            {"left inset", QPoint(AccountMenuRow::sideInset / 2, band.center().y()), 0},
            {"right inset",
             QPoint(settings->width() - AccountMenuRow::sideInset / 2, band.center().y()), 0},
            {"above the band", QPoint(band.center().x(), band.top() - 3), 0},
    };
    for (const Case &c : cases) {
        opened = 0;
        QTest::mouseClick(settings, Qt::LeftButton, {}, c.at);
        EXPECT_EQ(opened, c.opens) << c.name;
    }
    EXPECT_EQ(settings->detail(), QStringLiteral("Ctrl+,"));
}
