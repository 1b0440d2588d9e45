// The owner account card: signed out and signed in, the busy state, the error line and the two
// actions, over a real controller and the stand-in account service.
#include "account/ui/AccountPageFixture.h"

#include "account/ui/AccountErrorLabel.h"
#include "account/ui/OwnerAccountCard.h"
#include "design/SymbolTextLabel.h"

#include <QPushButton>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace nimbra {
namespace {

using test::AccountPageFixture;
using test::child;
using test::shown;
using test::waitUntil;

// Checks what the owner account card displays and what its two buttons set off, against a live
// controller and account service. shownState reads the card's child widgets by object name into an
// OwnerCardState, which the table test compares field by field with the expected one. The steps of
// that table share one card and one controller, so each starts from what the step before left
// behind. The other test clicks the buttons and drops the page in the middle of a sign-out, to see
// that the controller finishes it alone.
struct OwnerCardState {
    bool signedInRows = false;
    bool spinner = false;
    bool syncEnabled = false;
    QString status;
    QString error; // empty: no error line
};

OwnerCardState shownState(const QWidget &card)
{
    OwnerCardState state;
    state.signedInRows = shown(card, "signedInRows");
    // Exactly one of the two groups may show; both or neither fails here, whichever state is being
    // read.
    EXPECT_NE(state.signedInRows, shown(card, "signedOutRows"));
    state.spinner = shown(card, "workingSpinner");
    state.syncEnabled = child<QPushButton>(card, "syncButton")->isEnabled();
    state.status = test::labelText(card, "syncStatus");
    // The text counts only while the line shows, so words left behind in a hidden line read as no
    // error.
    state.error = shown(card, "errorLine") ? child<AccountErrorLabel>(card, "errorLine")->text()
                                           : QString();
    return state;
}

TEST(OwnerAccountCard, ShowsTheSessionTheStatusAndTheErrorAsTheControllerHasThem)
{
    AccountPageFixture fixture;
    AccountSyncController &account = fixture.account;
    const auto page = fixture.makePage();
    const QWidget &card = *page->findChild<QWidget *>(u"ownerAccountCard"_s);
    const QString markup = u"<img src=x> & <b>失败</b>"_s;

    struct Case {
        const char *state;
        std::function<void()> arrange;
        OwnerCardState expected;
    };
    // The order is part of the test. The error set in the second step must be gone after the
    // sign-in that follows, and the status about the pairing code must survive the making of
    // another code.
    const std::vector<Case> cases = {
            {"signed out", [] {}, {false, false, true, u"仅保存在这台电脑"_s, {}}},
            {"signed out with an error",
             [&] { account.setErrorMessage(markup); },
             {false, false, true, u"仅保存在这台电脑"_s, markup}},
            {"signed in",
             [&] { fixture.signIn(); },
             {true, false, true, u"配对码已生成 · 在 iPhone 上输入"_s, {}}},
            {"a pairing code being made (busy, not syncing)",
             [&] {
                 // The call returns with the request still out, so the busy card can be read
                 // before the events that end the request are handled. The next step waits for
                 // that end.
                 account.createPairingCode();
                 ASSERT_TRUE(account.isWorking());
             },
             {true, true, false, u"配对码已生成 · 在 iPhone 上输入"_s, {}}},
            {"the request ended",
             [&] { ASSERT_TRUE(waitUntil([&] { return !account.isWorking(); }, 15000)); },
             {true, false, true, u"配对码已生成 · 在 iPhone 上输入"_s, {}}},
            {"syncing",
             [&] {
                 // Nothing is handed over to synchronise, which is why the later status counts 0
                 // 个对话. The callback is empty because the outcome is read from the controller.
                 account.synchronize({}, [](auto) {});
                 ASSERT_TRUE(account.isSyncing());
             },
             {true, true, false, u"正在同步…"_s, {}}},
            {"synced",
             [&] { ASSERT_TRUE(waitUntil([&] { return !account.isSyncing(); }, 15000)); },
             {true, false, true, u"已同步 · 0 个对话"_s, {}}},
            {"an error from elsewhere, cleared elsewhere",
             [&] {
                 account.setErrorMessage(markup);
                 // Read in the middle of the step, because the comparison after it sees only the
                 // cleared line.
                 EXPECT_EQ(shownState(card).error, markup);
                 account.setErrorMessage(std::nullopt);
             },
             {true, false, true, u"已同步 · 0 个对话"_s, {}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        c.arrange();
        const OwnerCardState state = shownState(card);
        EXPECT_EQ(state.signedInRows, c.expected.signedInRows);
        // The spinner, the sync button and the status belong to the signed-in rows, so they are
        // compared only while those rows show.
        if (state.signedInRows) {
            EXPECT_EQ(state.spinner, c.expected.spinner);
            EXPECT_EQ(state.syncEnabled, c.expected.syncEnabled);
            EXPECT_EQ(state.status, c.expected.status);
            // Signing out stays possible during a request or a synchronisation, when the sync
            // button is disabled.
            EXPECT_TRUE(child<QPushButton>(card, "signOutButton")->isEnabled());
        }
        EXPECT_EQ(state.error, c.expected.error);
    }
    test::expectPlainLabels(card);
    const QLabel *error = child<AccountErrorLabel>(card, "errorLine")->textLabel();
    EXPECT_TRUE(error->textInteractionFlags() & Qt::TextSelectableByMouse);
}

TEST(OwnerAccountCard, SyncRunsTheActionAndSignOutAsksNothing)
{
    AccountPageFixture fixture;
    AccountSyncController &account = fixture.account;
    fixture.signIn();
    auto page = fixture.makePage();
    QWidget &card = *page->findChild<QWidget *>(u"ownerAccountCard"_s);
    auto *sync = child<QPushButton>(card, "syncButton");
    auto *signOut = child<QPushButton>(card, "signOutButton");
    EXPECT_EQ(test::accessibleName(sync), u"同步对话"_s);
    EXPECT_EQ(test::accessibleName(signOut), u"退出登录"_s);

    sync->click();
    // No waiting: the click has to run the page's sync action at once, and only once.
    EXPECT_EQ(fixture.syncRuns, 1);

    // The sign-out goes on when the page is gone before the service has answered.
    signOut->click();
    // The card and both button pointers go with the page, so from here on only the controller is
    // asked.
    page.reset();
    ASSERT_TRUE(waitUntil([&] { return !account.isSignedIn(); }, 15000));
    EXPECT_EQ(account.syncStatus(), u"仅保存在这台电脑"_s);

    // A new page over the same controller shows whether the sign-out that ended without a page is
    // displayed correctly.
    page = fixture.makePage();
    QWidget &after = *page->findChild<QWidget *>(u"ownerAccountCard"_s);
    EXPECT_TRUE(shown(after, "signedOutRows"));
    EXPECT_EQ(child<SymbolTextLabel>(after, "noOwnerLabel")->text(), u"尚未设置本机所有者账户"_s);
}

} // namespace
} // namespace nimbra
