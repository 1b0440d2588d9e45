// The account page: which cards it shows, and the confirmation that guards a revocation.
#include "account/ui/AccountPageFixture.h"

#include "account/ui/AccountServiceCard.h"
#include "account/ui/OwnerAccountCard.h"
#include "account/ui/PairingDevicesCard.h"
#include "settings/TextFit.h"

#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace nimbra {
namespace {

using test::AccountHarness;
using test::AccountPageFixture;
using test::HubPeer;
using test::waitUntil;

// The cards shown, top to bottom, by object name.
QStringList visibleCards(const AccountSyncSettingsPage &page)
{
    QStringList names;
    const QLayout *column = page.layout();
    for (int i = 0; i < column->count(); ++i) {
        // An item that holds a spacer or a nested layout has no widget, so it is passed over
        // rather than listed.
        const QWidget *card = column->itemAt(i)->widget();
        // isVisibleTo asks whether the card would show if the page did, so the answer does not
        // depend on the page being on screen.
        if (card && card->isVisibleTo(&page))
            names.append(card->objectName());
    }
    return names;
}

// These have to match the object names the cards are given, since visibleCards compares nothing
// else about a card.
const QString serviceCard = u"accountServiceCard"_s;
const QString ownerCard = u"ownerAccountCard"_s;
const QString pairingCard = u"pairingDevicesCard"_s;
const QString phoneCard = u"phoneTaskCard"_s;

TEST(AccountSyncSettingsPage, CardsFollowTheSessionAndThePhonesThatRunTasks)
{
    AccountPageFixture fixture;
    // Made while signed out and kept through all the cases, so this page has to follow the
    // controller's changes instead of reading the state once when it is built.
    const auto page = fixture.makePage();
    HubPeer plainPhone(fixture.harness.hubURL());
    HubPeer agentPhone(fixture.harness.hubURL());

    struct Case {
        const char *state;
        std::function<void()> arrange;
        QStringList cards;
    };
    // The cases build on each other and their order matters: the phones can be paired only after
    // the sign-in, and the last case has two phones and a session to take away again.
    const std::vector<Case> cases = {
            {"signed out", [] {}, {serviceCard, ownerCard}},
            {"signed in, only this computer",
             [&] { fixture.signIn(); },
             {serviceCard, ownerCard, pairingCard}},
            {"an iPhone without the agent capability",
             [&] {
                 // Pairing alone does not bring up the phone card: with only chat and sync the
                 // list stays at three cards, and the fourth comes with the next phone.
                 fixture.pairPhone(plainPhone, u"旧 iPhone"_s, {u"chat"_s, u"sync"_s});
             },
             {serviceCard, ownerCard, pairingCard}},
            {"an iPhone that runs tasks",
             [&] { fixture.pairPhone(agentPhone, u"iPhone"_s, test::agentPhone); },
             {serviceCard, ownerCard, pairingCard, phoneCard}},
            {"signed out again",
             [&] { AccountHarness::await([&](auto done) { fixture.account.signOut(done); }); },
             {serviceCard, ownerCard}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        c.arrange();
        EXPECT_EQ(visibleCards(*page), c.cards);
        // A page built now shows the same.
        EXPECT_EQ(visibleCards(*fixture.makePage()), c.cards);
    }
}

// Signed in with a phone paired, the page open and the phone's row ready to be revoked.
class RevocationFixture : public AccountPageFixture {
public:
    // The harness of the base class and the members below are ready before this body runs, so the
    // phone already knows the hub's address. Signing in comes before pairing, and the page comes
    // last so that it opens with the phone listed.
    RevocationFixture()
    {
        signIn();
        pairPhone(phone, phoneName, test::agentPhone);
        page = makePage();
    }

    // Searches the controller's list by id on each call. Null means the phone is no longer listed,
    // which is how the tests see that a revocation took effect.
    const DeviceSummary *listedPhone() const
    {
        for (const DeviceSummary &device : account.devices()) {
            if (device.id == phone.deviceID)
                return &device;
        }
        return nullptr;
    }

    // Asks for the revocation as the user does: the row's button.
    void pressRevoke()
    {
        // A failed assertion in here ends only this function, not the test that called it, so a
        // test that needs the request checks for it afterwards.
        for (DeviceRow *row : page->pairingCard()->rows()) {
            if (row->device().id == phone.deviceID) {
                // Unlike isVisibleTo, isVisible is true only when the page itself is shown too, so
                // this needs a page that is on screen.
                ASSERT_TRUE(row->revokeButton()->isVisible());
                row->revokeButton()->click();
                return;
            }
        }
        FAIL() << "no row for the phone";
    }

    // The ampersand would become a mnemonic in button text and the tags would turn bold in a
    // rich-text label, so a name that is not handled as plain data shows up in the comparisons.
    QString phoneName = u"Ann & <b>Bob</b>"_s;
    HubPeer phone{harness.hubURL()};
    // Declared last and so destroyed first, while the controller and the harness in the base class
    // still exist.
    std::unique_ptr<AccountSyncSettingsPage> page;
};

TEST(AccountSyncSettingsPage, EveryWayOfClosingTheConfirmationClearsTheRequest)
{
    struct Case {
        const char *how;
        std::function<void(RevocationFixture &, QMessageBox &)> close;
        bool revokes;
    };
    const std::vector<Case> cases = {
            {"Escape",
             [](RevocationFixture &, QMessageBox &box) { QTest::keyClick(&box, Qt::Key_Escape); },
             false},
            {"取消",
             [](RevocationFixture &, QMessageBox &box) {
                 box.findChild<QPushButton *>(u"cancelRevocationButton"_s)->click();
             },
             false},
            {"Return (the default button is 取消)",
             [](RevocationFixture &, QMessageBox &box) { QTest::keyClick(&box, Qt::Key_Return); },
             false},
            {"the window's close button",
             [](RevocationFixture &, QMessageBox &box) { box.close(); }, false},
            {"撤销",
             [](RevocationFixture &fixture, QMessageBox &) {
                 fixture.page->confirmRevocationButton()->click();
             },
             true},
    };
    // Each case gets its own hub, session and phone, because closing the box uses up the request
    // and the 撤销 case also removes the phone.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.how);
        RevocationFixture fixture;
        AccountSyncController &account = fixture.account;
        ASSERT_NE(fixture.listedPhone(), nullptr);
        // A copy, because the phone has left the list by the time its name is compared with the
        // final status.
        const DeviceSummary device = *fixture.listedPhone();

        fixture.pressRevoke();
        // An optional equals a plain value only when it holds one, so this checks both that a
        // request is pending and that it is for this phone.
        ASSERT_EQ(account.pendingDeviceRevocation(), device);
        QMessageBox *box = fixture.page->revocationConfirmation();
        ASSERT_NE(box, nullptr);
        EXPECT_TRUE(box->isVisible());
        EXPECT_EQ(box->windowModality(), Qt::WindowModal);
        EXPECT_EQ(box->text(), u"撤销这台设备？"_s);
        EXPECT_EQ(box->informativeText(),
                  u"撤销后，该设备的登录会话将立即失效，需重新配对才能同步。"_s);
        // A message box defaults to Qt::AutoText, which renders whatever looks like markup.
        EXPECT_EQ(box->textFormat(), Qt::PlainText);

        // The request starts only after the property is cleared, and the confirmation does not
        // come back while it runs.
        std::optional<bool> pendingWhenRequestStarted;
        // The result has three readings: empty means no request started, false that one started
        // after the pending device was cleared, and true that it started too early. Only the first
        // start is recorded, and the change back to no device when the request ends is passed
        // over.
        QObject::connect(&account, &AccountSyncController::revokingDeviceIDChanged, [&] {
            if (account.revokingDeviceID() && !pendingWhenRequestStarted)
                pendingWhenRequestStarted = account.pendingDeviceRevocation().has_value();
        });
        c.close(fixture, *box);
        // Checked directly after the close, without waiting: the property and the box must both be
        // gone by then. The box pointer is not used from here on.
        EXPECT_FALSE(account.pendingDeviceRevocation().has_value());
        EXPECT_EQ(fixture.page->revocationConfirmation(), nullptr);
        if (c.revokes) {
            EXPECT_EQ(pendingWhenRequestStarted, std::optional(false));
            ASSERT_TRUE(waitUntil([&] { return !account.revokingDeviceID(); }, 15000));
            EXPECT_EQ(fixture.listedPhone(), nullptr);
            // The status quotes the name as it is, here 已撤销设备“Ann & <b>Bob</b>”, without the
            // doubled ampersand that the button text needs.
            EXPECT_EQ(account.syncStatus(), u"已撤销设备“"_s + device.name + u"”"_s);
        } else {
            // Lets anything queued by the close run first, so that a revocation started late would
            // still be noticed.
            QCoreApplication::processEvents();
            EXPECT_FALSE(pendingWhenRequestStarted.has_value()) << "nothing revoked";
            EXPECT_NE(fixture.listedPhone(), nullptr);
        }
        // Asked a second time because the request, or the events just handled, could have brought
        // the box back.
        EXPECT_EQ(fixture.page->revocationConfirmation(), nullptr);
    }
}

TEST(AccountSyncSettingsPage, ConfirmationNamesTheDeviceAsDataAndFollowsTheProperty)
{
    RevocationFixture fixture;
    AccountSyncController &account = fixture.account;
    const DeviceSummary device = *fixture.listedPhone();

    fixture.pressRevoke();
    QAbstractButton *confirm = fixture.page->confirmRevocationButton();
    ASSERT_NE(confirm, nullptr);
    // "&" is no mnemonic, markup is no markup.
    EXPECT_EQ(confirm->text(), u"撤销“Ann && <b>Bob</b>”"_s);
    // The doubled ampersand belongs to the button text alone; the accessible name carries the real
    // name with a single one.
    EXPECT_EQ(test::accessibleName(confirm), u"撤销“Ann & <b>Bob</b>”"_s);
    EXPECT_EQ(test::accessibleName(fixture.page->revocationConfirmation()->findChild<QPushButton *>(
                      u"cancelRevocationButton"_s)),
              u"取消"_s);

    // Another device asked for meanwhile: the button names it and revokes it.
    DeviceSummary unnamed = device;
    // The id stays the same and only the name is emptied, so the label must shrink to a pair of
    // quotes with nothing between them.
    unnamed.name.clear();
    account.setPendingDeviceRevocation(unnamed);
    // The button is fetched from the page again instead of through confirm, so it does not matter
    // whether the box was updated or replaced.
    EXPECT_EQ(fixture.page->confirmRevocationButton()->text(), u"撤销“”"_s);

    // Cleared elsewhere (a sign-out, say): the confirmation goes, and nothing is revoked.
    account.setPendingDeviceRevocation(std::nullopt);
    EXPECT_EQ(fixture.page->revocationConfirmation(), nullptr);
    QCoreApplication::processEvents();
    EXPECT_FALSE(account.revokingDeviceID().has_value());

    // Set again: it comes back.
    account.setPendingDeviceRevocation(device);
    ASSERT_NE(fixture.page->revocationConfirmation(), nullptr);
    EXPECT_TRUE(fixture.page->revocationConfirmation()->isVisible());
}

TEST(AccountSyncSettingsPage, ConfirmedRevocationEndsAfterThePageIsGone)
{
    RevocationFixture fixture;
    AccountSyncController &account = fixture.account;
    fixture.pressRevoke();
    fixture.page->confirmRevocationButton()->click();
    // The wait below ends as soon as no device is being revoked, so it proves something only if
    // the request is known to be under way here.
    ASSERT_TRUE(account.revokingDeviceID().has_value());
    fixture.page.reset(); // the settings window closed while the request is out

    ASSERT_TRUE(waitUntil([&] { return !account.revokingDeviceID(); }, 15000));
    EXPECT_EQ(fixture.listedPhone(), nullptr);
    EXPECT_FALSE(account.errorMessage().has_value());
}

// Pictures for review, not a check:
// At a large desktop text size, in the narrowest column the settings window gives it.
TEST(AccountSyncSettingsPage, NoTextIsCutAtALargeTextSize)
{
    // In place before the first widget is made and kept until the test ends, so each page is built
    // and measured at this size.
    test::AppFontSize size(16);
    AccountPageFixture fixture;
    HubPeer phone(fixture.harness.hubURL());
    struct Case {
        const char *state;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
            {"signed out", [] {}},
            {"signed in", [&] { fixture.signIn(); }},
            {"an iPhone that runs tasks",
             [&] { fixture.pairPhone(phone, u"iPhone"_s, test::agentPhone); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        c.arrange();
        // A new page for each state, while the session and the paired phone carry over from one
        // case to the next.
        const auto page = fixture.makePage();
        test::layOut(page.get(), 480);
        // Pending layout work has to finish before the texts are measured.
        QCoreApplication::processEvents();
        // Comparing with an empty list, instead of checking a count, makes a failure print the
        // texts that were cut.
        EXPECT_EQ(test::cutTexts(page.get()), QStringList());
        // Pictures are optional here and the check above runs either way. The state goes into the
        // file name as it is, for example account-16pt-signed out.png.
        if (const QString folder = qEnvironmentVariable("NIMBRA_RENDER_DIR"); !folder.isEmpty())
            page->grab().save(folder + u"/account-16pt-"_s + QString::fromUtf8(c.state)
                              + u".png"_s);
    }
}

// NIMBRA_RENDER_DIR=/tmp/x tests_account --gtest_filter=*RenderForReview*
TEST(AccountSyncSettingsPage, RenderForReview)
{
    const QString folder = qEnvironmentVariable("NIMBRA_RENDER_DIR");
    if (folder.isEmpty())
        GTEST_SKIP() << "NIMBRA_RENDER_DIR not set";
    AccountPageFixture fixture;
    QWidget host;
    host.setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(&host);
    layout->setContentsMargins(24, 24, 24, 24);
    auto page = fixture.makePage();
    layout->addWidget(page.get());
    host.resize(640, 400);
    host.show();
    // Saves one picture per appearance, such as account-signed-in-light.png and
    // account-signed-in-dark.png. Events are handled once after the theme change, so that the size
    // hint is current, and again after the resize. The width stays at 640 and the height follows
    // the content.
    const auto render = [&](const QString &name) {
        for (const AppAppearance appearance : {AppAppearance::light, AppAppearance::dark}) {
            Theme::shared().apply(appearance);
            QCoreApplication::processEvents();
            host.resize(640, host.sizeHint().height());
            QCoreApplication::processEvents();
            const QString suffix = appearance == AppAppearance::dark ? u"-dark"_s : u"-light"_s;
            EXPECT_TRUE(host.grab().save(folder + u'/' + name + suffix + u".png"_s));
        }
        // The theme is shared by the whole process, so it is put back for whatever runs next.
        Theme::shared().apply(AppAppearance::light);
    };
    fixture.account.setErrorMessage(u"账户服务尚未安装，请点击“安装账户服务”后重试。"_s);
    render(u"account-signed-out"_s);
    fixture.signIn();
    HubPeer plain(fixture.harness.hubURL());
    fixture.pairPhone(plain, u"旧 iPhone"_s, {u"chat"_s, u"sync"_s});
    render(u"account-signed-in"_s);
    HubPeer phone(fixture.harness.hubURL());
    fixture.pairPhone(phone, u"Ann 的 iPhone"_s, test::agentPhone);
    fixture.account.setRemoteAction(RemotePhoneAction::send_prompt);
    fixture.account.setRemoteTaskValue(u"明天北京会下雨吗？"_s);
    // The prompt is queued and awaited before the form is changed to a shortcut, so the picture is
    // taken with one task already sent and a different draft in the form.
    AccountHarness::await([&](auto done) { fixture.account.queuePhoneTask(std::nullopt, done); });
    fixture.account.setRemoteTaskValue(u"打开日历"_s);
    fixture.account.setRemoteAction(RemotePhoneAction::run_shortcut);
    render(u"account-phone-task"_s);
    // Setting the property is enough to open the confirmation; no row has to be clicked. The list
    // has this computer and two phones at this point, so last() has an element to return.
    fixture.account.setPendingDeviceRevocation(fixture.account.devices().last());
    QCoreApplication::processEvents();
    for (const AppAppearance appearance : {AppAppearance::light, AppAppearance::dark}) {
        Theme::shared().apply(appearance);
        QCoreApplication::processEvents();
        const QString suffix = appearance == AppAppearance::dark ? u"-dark"_s : u"-light"_s;
        // The confirmation is a window of its own and would not appear in a grab of host, so it
        // does not go through render.
        EXPECT_TRUE(page->revocationConfirmation()->grab().save(folder + u"/account-revoke"_s
                                                                + suffix + u".png"_s));
    }
    Theme::shared().apply(AppAppearance::light);
    // Adding the page to the layout made host its parent. Detaching it leaves the unique_ptr as
    // its only owner before the locals are destroyed.
    page->setParent(nullptr);
}

} // namespace
} // namespace nimbra
