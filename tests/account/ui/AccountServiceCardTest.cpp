// The account service card through the states of a real service: stopped, starting, running as
// this app's child, launched but not answering, run by another process, and installing.
#include "account/ui/AccountPageFixture.h"

#include "account/ui/AccountServiceCard.h"
#include "design/SymbolGlyph.h"

#include <QPushButton>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

using namespace Qt::StringLiterals;

namespace nimbra {
namespace {

using test::AccountHarness;
using test::child;
using test::shown;
using test::waitUntil;

// What a test reads off the card and what it expects of it. The defaults stand for an idle card,
// so a case lists only what differs: three values mean both buttons enabled, no progress line and
// no spinner. Cases fill the fields by position, so a new field belongs at the end or every case
// must change.
struct CardState {
    QString title;
    QString symbol;
    QString trailing; // the one trailing control shown
    bool startEnabled = true;
    bool installEnabled = true;
    QString installStatus; // empty: no progress line
    bool installSpinner = false;
};

// Object names of the controls that take turns in the trailing place. Their order here is the
// order in which shownState joins them.
const char *const trailingControls[]
        = {"startingNote", "stopButton", "recheckButton", "startButton"};

// Visibility is asked relative to the card, so this also works for a card that was never put on
// screen.
CardState shownState(const AccountServiceCard &card)
{
    CardState state;
    state.title = test::labelText(card, "stateTitle");
    state.symbol = child<SymbolGlyph>(card, "statusSymbol")->symbol();
    QStringList trailing;
    for (const char *name : trailingControls) {
        if (shown(card, name))
            trailing.append(QLatin1StringView(name));
    }
    // Two visible controls give a joined name such as "stopButton+startButton" and none gives an
    // empty string, so neither can match a case that expects a single control.
    state.trailing = trailing.join(u'+');
    state.startEnabled = child<QPushButton>(card, "startButton")->isEnabled();
    state.installEnabled = child<QPushButton>(card, "installButton")->isEnabled();
    // A hidden label may still hold old text, so its text counts only while it is shown.
    state.installStatus
            = shown(card, "installStatus") ? test::labelText(card, "installStatus") : QString();
    state.installSpinner = shown(card, "installSpinner");
    return state;
}

void expectState(const AccountServiceCard &card, const CardState &expected)
{
    const CardState state = shownState(card);
    EXPECT_EQ(state.title, expected.title);
    EXPECT_EQ(state.symbol, expected.symbol);
    EXPECT_EQ(state.trailing, expected.trailing);
    // The start button's enabled flag matters only where that button is expected. In the other
    // cases its value merely fills the position before installEnabled.
    if (expected.trailing == u"startButton"_s) {
        EXPECT_EQ(state.startEnabled, expected.startEnabled);
    }
    EXPECT_EQ(state.installEnabled, expected.installEnabled);
    EXPECT_EQ(state.installStatus, expected.installStatus);
    EXPECT_EQ(state.installSpinner, expected.installSpinner);
}

// The dashed circle goes with each state in which the service does not answer, starting included;
// the check mark goes with a running one, whoever launched it.
const QString dashed = u"circle.dashed"_s;
const QString check = u"checkmark.circle.fill"_s;

TEST(AccountServiceCard, FollowsTheServiceFromStoppedToRunningElsewhere)
{
    AccountHarness harness;
    AccountSyncController &account = harness.make();
    AccountServiceCard card(account);
    card.show();
    // Process id of the launched service, set by the "running" case and used by the later ones to
    // suspend and resume it.
    qint64 hub = 0;

    struct Case {
        const char *state;
        std::function<void()> arrange;
        CardState expected;
    };
    // The cases share one controller and one card, and each starts from what the one before left
    // behind, so they can't be reordered or run alone.
    const std::vector<Case> cases = {
            {"stopped", [] {}, {u"尚未由 Nimbra 启动"_s, dashed, u"startButton"_s}},
            {"starting",
             [&] { child<QPushButton>(card, "startButton")->click(); },
             {u"账户服务正在启动"_s, dashed, u"startingNote"_s, true, false}},
            {"running, launched here",
             [&] {
                 ASSERT_TRUE(waitUntil([&] { return !account.isHubStarting(); }, 15000));
                 hub = account.hubProcessID();
                 harness.launched.append(hub);
             },
             {u"正在这台电脑上运行"_s, check, u"stopButton"_s, true, false}},
            {"launched here, not answering",
             [&] {
                 ::kill(pid_t(hub), SIGSTOP);
                 // A suspended process still exists but can't answer, so the refresh ends with the
                 // service not running yet still owned by this app. That is why the card keeps
                 // offering a stop instead of a start.
                 account.refreshAccountHubStatus();
                 ASSERT_TRUE(waitUntil([&] { return !account.isHubRunning(); }, 15000));
             },
             {u"账户服务暂时无响应"_s, dashed, u"stopButton"_s, true, true}},
            {"stopped again",
             [&] {
                 ::kill(pid_t(hub), SIGCONT);
                 // The process is resumed first, since while suspended it can't run any code, a
                 // shutdown of its own included. Ownership must be gone as soon as the click
                 // returns; nothing waits for it.
                 child<QPushButton>(card, "stopButton")->click();
                 ASSERT_FALSE(account.isHubManagedByApp());
             },
             {u"尚未由 Nimbra 启动"_s, dashed, u"startButton"_s}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        // A failed ASSERT inside the lambda leaves only the lambda, so the state is still compared
        // afterwards and the trace names the case.
        c.arrange();
        expectState(card, c.expected);
        if (qstrcmp(c.state, "starting") == 0) {
            EXPECT_EQ(test::labelText(card, "startingText"), u"账户服务正在启动"_s);
        }
    }

    // Another window's service: found running, offered only a re-check, never a stop.
    AccountSyncController &other = harness.make();
    ASSERT_TRUE(harness.startHub(other));
    // Made before the click, so it has to follow the controller's change just as the older card
    // does.
    AccountServiceCard adopted(account);
    // The other controller's service already answers, so this start ends with a running service
    // that this controller doesn't own.
    child<QPushButton>(card, "startButton")->click();
    ASSERT_TRUE(waitUntil([&] { return !account.isHubStarting(); }, 15000));
    ASSERT_TRUE(account.isHubRunning());
    ASSERT_FALSE(account.isHubManagedByApp());
    for (const AccountServiceCard *view : {&card, &adopted}) {
        expectState(*view, {u"检测到已运行的账户服务"_s, check, u"recheckButton"_s, true, false});
    }
    child<QPushButton>(card, "recheckButton")->click(); // only probes again
    ASSERT_TRUE(waitUntil(
            [&] { return account.syncStatus() == u"账户服务已在运行 · 手机可在同一局域网配对"_s; },
            15000));
    EXPECT_TRUE(other.isHubRunning());
}

TEST(AccountServiceCard, InstallShowsItsProgressAndBlocksBothButtons)
{
    AccountHarness harness;
    AccountSyncOptions options = harness.options();
    // Shared with the installer's lambda, so the flag lives as long as either needs it. It is
    // atomic because the installer polls it off the test's thread: the click below has to return
    // while the loop is still waiting.
    const auto release = std::make_shared<std::atomic<bool>>(false);
    options.installAccountHub = [release](const LocalRuntimeInstaller::ProgressHandler &report) {
        report(u"正在检查共享运行环境…"_s);
        // Keeps the install open until the test has looked at the card in progress.
        while (!*release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return tl::expected<QString, InstallFailure>(tl::unexpect,
                                                     LocalRuntimeInstallError::downloadFailed());
    };
    // The harness holds the controller and is declared before the card, so the card is destroyed
    // first and its controller outlives it.
    harness.controllers.push_back(
            std::make_unique<AccountSyncController>(harness.keychain(), harness.jobs, options));
    AccountSyncController &account = *harness.controllers.back();
    AccountServiceCard card(account);
    card.show();

    child<QPushButton>(card, "installButton")->click();
    ASSERT_TRUE(account.isInstallingAccountHub());
    // Compared straight after the click, before any wait, so the text is still the first progress
    // line and not yet the installer's own.
    expectState(card,
                {u"尚未由 Nimbra 启动"_s, dashed, u"startButton"_s, false, false,
                 u"正在准备轻量账户服务…"_s, true});
    // Waits for any other text, so a wrong line fails the comparison below and shows its value
    // instead of running into the time limit.
    ASSERT_TRUE(waitUntil(
            [&] { return account.accountHubInstallStatus() != u"正在准备轻量账户服务…"_s; },
            15000));
    EXPECT_EQ(test::labelText(card, "installStatus"), u"正在检查共享运行环境…"_s);

    // A failed install empties the progress line; its error is the owner card's to show.
    *release = true;
    ASSERT_TRUE(waitUntil([&] { return !account.isInstallingAccountHub(); }, 15000));
    expectState(card, {u"尚未由 Nimbra 启动"_s, dashed, u"startButton"_s});
    EXPECT_TRUE(account.errorMessage().has_value());
}

TEST(AccountServiceCard, AddressesAreSelectableTextAndButtonsAreNamed)
{
    AccountHarness harness;
    AccountSyncController &account = harness.make();
    AccountServiceCard card(account);
    card.show();

    // The computer's own address is the fixed one, whatever port this test's service uses.
    QLabel *computer = child<QLabel>(card, "computerAddress");
    QLabel *phone = child<QLabel>(card, "phoneAddress");
    EXPECT_EQ(computer->text(), u"http://127.0.0.1:8766"_s);
    EXPECT_EQ(phone->text(), account.lanHubURL());
    for (QLabel *value : {computer, phone}) {
        EXPECT_TRUE(value->textInteractionFlags() & Qt::TextSelectableByMouse);
        EXPECT_TRUE(value->textInteractionFlags() & Qt::TextSelectableByKeyboard);
        EXPECT_TRUE(value->font().fixedPitch());
    }
    EXPECT_EQ(test::labelText(card, "computerAddressLabel"), u"电脑登录地址"_s);
    EXPECT_EQ(test::labelText(card, "phoneAddressLabel"), u"iPhone 配对地址"_s);
    test::expectPlainLabels(card);

    // All four are checked although the stopped service shows only some of them: the lookup finds
    // hidden buttons too.
    const std::pair<const char *, QString> buttons[] = {
            {"stopButton", u"停止"_s},
            {"recheckButton", u"重新检查"_s},
            {"startButton", u"启动账户服务"_s},
            {"installButton", u"安装账户服务"_s},
    };
    for (const auto &[name, title] : buttons) {
        auto *button = child<QPushButton>(card, name);
        EXPECT_EQ(test::accessibleName(button), title) << name;
        // In a dialog, Qt lets Enter press an auto-default button, which here could start, stop or
        // install the service by accident.
        EXPECT_FALSE(button->autoDefault()) << name;
    }
}

} // namespace
} // namespace nimbra
