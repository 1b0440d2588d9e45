// The quick-start card over a real account controller and the stand-in account service.
#include "account/AccountHarness.h"

#include "account/ui/AccountAuthenticationSheet.h"
#include "account/ui/AccountAuthenticationState.h"
#include "account/ui/AccountErrorLabel.h"
#include "account/ui/AccountQuickStartView.h"
#include "design/GlassButton.h"
#include "design/SymbolGlyph.h"

#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Qt::StringLiterals;

namespace nimbra {
namespace {

using test::AccountHarness;
using test::waitUntil;

const char *const stepNames[] = {"hubStep", "signInStep", "pairingStep"};

QString text(const QWidget &root, const char *name)
{
    const QString objectName = QLatin1StringView(name);
    if (const auto *label = root.findChild<QLabel *>(objectName))
        return label->text();
    if (const auto *button = root.findChild<QAbstractButton *>(objectName))
        return button->text();
    ADD_FAILURE() << "no widget " << name;
    return {};
}

bool shown(const QWidget &root, const char *name)
{
    const auto *widget = root.findChild<QWidget *>(QLatin1StringView(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget && widget->isVisibleTo(&root);
}

// The one step the card shows; empty when there is not exactly one.
QString visibleStep(const QWidget &card)
{
    QStringList visible;
    for (const char *name : stepNames) {
        if (shown(card, name))
            visible.append(QLatin1StringView(name));
    }
    return visible.size() == 1 ? visible.first() : visible.join(u'+');
}

QString headerSymbol(const QWidget &card)
{
    return card.findChild<SymbolGlyph *>(u"headerSymbol"_s)->symbol();
}

GlassButton *button(const QWidget &card, const char *name)
{
    return card.findChild<GlassButton *>(QLatin1StringView(name));
}

// A controller whose service project can appear and vanish behind its back, and whose installer
// waits for the test.
class CardFixture {
public:
    CardFixture()
    {
        AccountSyncOptions options = harness.options();
        const QString root = harness.runtime.root();
        options.accountHubProjectRoot = [installed = projectInstalled, root] {
            return *installed ? std::optional(root) : std::nullopt;
        };
        options.installAccountHub =
                [release = releaseInstaller](const LocalRuntimeInstaller::ProgressHandler &report) {
                    report(u"正在检查共享运行环境…"_s);
                    while (!*release)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    return tl::expected<QString, InstallFailure>(
                            tl::unexpect, LocalRuntimeInstallError::downloadFailed());
                };
        harness.controllers.push_back(
                std::make_unique<AccountSyncController>(harness.keychain(), harness.jobs, options));
        account = harness.controllers.back().get();
    }
    ~CardFixture() { *releaseInstaller = true; }

    std::unique_ptr<AccountQuickStartView> makeCard()
    {
        auto card = std::make_unique<AccountQuickStartView>(account, [](auto done) { done(); });
        card->resize(560, card->sizeHint().height());
        card->show();
        return card;
    }

    AccountHarness harness;
    std::shared_ptr<bool> projectInstalled = std::make_shared<bool>(true);
    std::shared_ptr<std::atomic<bool>> releaseInstaller
            = std::make_shared<std::atomic<bool>>(false);
    AccountSyncController *account = nullptr;
};

TEST(AccountQuickStart, OneStepForEachStateOfServiceAndSession)
{
    CardFixture fixture;
    AccountSyncController &account = *fixture.account;
    AccountHarness &harness = fixture.harness;
    // A card that lives through every state must follow them as a new card shows them.
    std::unique_ptr<AccountQuickStartView> live;

    struct Case {
        const char *state;
        std::function<void()> arrange;
        QString title;
        QString symbol;
        const char *step;
        QList<std::pair<const char *, QString>> texts; // shown widgets and their texts
        QList<const char *> hidden;
    };
    const QString signedOutSymbol = u"iphone.and.arrow.forward"_s;
    const QString signedInSymbol = u"person.crop.circle.badge.checkmark"_s;
    const std::vector<Case> cases = {
            {"service stopped, project missing",
             [&] { *fixture.projectInstalled = false; },
             u"开启跨设备聊天"_s,
             signedOutSymbol,
             "hubStep",
             {{"hubButton", u"安装账户服务"_s}, {"hubNote", u"无需下载聊天或生图大模型"_s}},
             {"hubProgress"}},
            {"service stopped, project present",
             [&] { *fixture.projectInstalled = true; },
             u"开启跨设备聊天"_s,
             signedOutSymbol,
             "hubStep",
             {{"hubButton", u"启动账户服务"_s}, {"hubNote", u"无需下载聊天或生图大模型"_s}},
             {"hubProgress"}},
            {"service starting",
             [&] { account.startAccountHub(); },
             u"开启跨设备聊天"_s,
             signedOutSymbol,
             "hubStep",
             {{"hubProgressLabel", u"账户服务正在启动…"_s}},
             {"hubActions"}},
            {"service running, signed out",
             [&] {
                 ASSERT_TRUE(waitUntil([&] { return !account.isHubStarting(); }, 15000));
                 harness.launched.append(account.hubProcessID());
                 ASSERT_TRUE(account.isHubRunning());
             },
             u"设置本机所有者密码"_s,
             signedOutSymbol,
             "signInStep",
             {{"signInButton", u"登录 Nimbra"_s},
              {"signInNote", u"登录后可同步聊天、生成 8 位配对码并连接 iPhone。"_s}},
             {}},
            {"service running, signed in",
             [&] { ASSERT_TRUE(harness.signIn(account, true)); },
             u"连接你的 iPhone"_s,
             signedInSymbol,
             "pairingStep",
             {{"pairingButton", u"生成 8 位一次性配对码"_s},
              {"pairingHint", u"在 iPhone 输入电脑地址和此配对码"_s},
              {"pairingNote", u"短时有效且仅可使用一次"_s},
              {"addressLabel", u"电脑地址"_s}},
             {"pairingSpinner"}},
            {"signed in, service stopped",
             [&] {
                 account.stopAccountHub();
                 ASSERT_FALSE(account.isHubRunning());
             },
             u"连接你的 iPhone"_s,
             signedInSymbol,
             "hubStep",
             {{"hubButton", u"启动账户服务"_s}},
             {"hubProgress"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        c.arrange();
        if (!live)
            live = fixture.makeCard();
        const auto card = fixture.makeCard();
        for (const AccountQuickStartView *view : {card.get(), live.get()}) {
            EXPECT_EQ(text(*view, "titleLabel"), c.title);
            EXPECT_EQ(headerSymbol(*view), c.symbol);
            EXPECT_EQ(visibleStep(*view), QString::fromLatin1(c.step));
        }
        for (const auto &[name, expected] : c.texts) {
            EXPECT_TRUE(shown(*card, name)) << name;
            EXPECT_EQ(text(*card, name), expected) << name;
        }
        for (const char *name : c.hidden)
            EXPECT_FALSE(shown(*card, name)) << name;
        EXPECT_FALSE(shown(*card, "errorLine"));
        if (qstrcmp(c.step, "pairingStep") == 0) {
            ASSERT_TRUE(account.pairingCode());
            EXPECT_TRUE(shown(*card, "codeRow"));
            EXPECT_EQ(text(*card, "pairingCodeLabel"), account.pairingCode()->code);
            EXPECT_EQ(text(*card, "addressValue"), account.lanHubURL());
            EXPECT_TRUE(button(*card, "pairingButton")->isEnabled());
        }
    }
}

// The button's action follows the project as it is when pressed, whatever the label says.
TEST(AccountQuickStart, HubButtonActsOnTheProjectAtThePress)
{
    CardFixture fixture;
    AccountSyncController &account = *fixture.account;

    const auto card = fixture.makeCard();
    ASSERT_EQ(text(*card, "hubButton"), u"启动账户服务");
    *fixture.projectInstalled = false;
    QTest::mouseClick(button(*card, "hubButton"), Qt::LeftButton);
    EXPECT_TRUE(account.isInstallingAccountHub());
    EXPECT_FALSE(account.isHubStarting());
    EXPECT_TRUE(shown(*card, "hubProgress"));
    EXPECT_FALSE(shown(*card, "hubActions"));
    // The installer's own lines replace the first one.
    EXPECT_TRUE(waitUntil([&] {
        return text(*card, "hubProgressLabel") == u"正在检查共享运行环境…";
    })) << text(*card, "hubProgressLabel").toStdString();

    // A failed install gives the button back, with the installer's error below.
    *fixture.releaseInstaller = true;
    ASSERT_TRUE(waitUntil([&] { return !account.isInstallingAccountHub(); }));
    EXPECT_TRUE(shown(*card, "hubActions"));
    EXPECT_EQ(text(*card, "hubButton"), u"安装账户服务");
    EXPECT_TRUE(shown(*card, "errorLine"));
    EXPECT_EQ(card->findChild<AccountErrorLabel *>(u"errorLine"_s)->message(),
              u"运行环境下载失败，请检查网络后重试。");

    // And the other way round: labelled "install", the project is there by now, so it starts.
    *fixture.projectInstalled = true;
    QTest::mouseClick(button(*card, "hubButton"), Qt::LeftButton);
    EXPECT_TRUE(account.isHubStarting());
    EXPECT_FALSE(account.isInstallingAccountHub());
    EXPECT_EQ(text(*card, "hubProgressLabel"), u"账户服务正在启动…");
    ASSERT_TRUE(waitUntil([&] { return !account.isHubStarting(); }, 15000));
    fixture.harness.launched.append(account.hubProcessID());
    EXPECT_TRUE(account.isHubRunning());
    EXPECT_EQ(visibleStep(*card), u"signInStep");
    // A start that found the service running clears the earlier error.
    EXPECT_FALSE(shown(*card, "errorLine"));
}

TEST(AccountQuickStart, PairingAndErrorsAsTheControllerReportsThem)
{
    CardFixture fixture;
    AccountSyncController &account = *fixture.account;
    ASSERT_TRUE(fixture.harness.startHub(account));
    ASSERT_TRUE(fixture.harness.signIn(account, true));
    const auto card = fixture.makeCard();
    ASSERT_EQ(visibleStep(*card), u"pairingStep");
    // Coming on screen, the card refreshes the service's status, and a trusted service clears
    // the error: let that refresh end before an error is set below.
    ASSERT_TRUE(waitUntil([&] {
        return account.syncStatus() == u"账户服务已启动 · 手机可在同一局域网配对";
    })) << account.syncStatus().toStdString();
    const QString firstCode = account.pairingCode()->code;

    // While a new code is requested: button disabled, small spinner, the old code still shown.
    QTest::mouseClick(button(*card, "pairingButton"), Qt::LeftButton);
    EXPECT_TRUE(account.isWorking());
    EXPECT_FALSE(button(*card, "pairingButton")->isEnabled());
    EXPECT_TRUE(shown(*card, "pairingSpinner"));
    EXPECT_EQ(text(*card, "pairingCodeLabel"), firstCode);
    ASSERT_TRUE(waitUntil([&] { return !account.isWorking(); }, 15000));
    EXPECT_TRUE(button(*card, "pairingButton")->isEnabled());
    EXPECT_FALSE(shown(*card, "pairingSpinner"));
    EXPECT_NE(text(*card, "pairingCodeLabel"), firstCode);
    EXPECT_EQ(text(*card, "pairingCodeLabel"), account.pairingCode()->code);

    // An error set anywhere in the program shows below any step, as plain text.
    const QString markup = u"<b>同步失败</b> <img src=x>"_s;
    account.setErrorMessage(markup);
    auto *error = card->findChild<AccountErrorLabel *>(u"errorLine"_s);
    EXPECT_TRUE(error->isVisibleTo(card.get()));
    EXPECT_EQ(error->message(), markup);
    EXPECT_EQ(error->findChild<QLabel *>(u"errorText"_s)->textFormat(), Qt::PlainText);
    EXPECT_TRUE(error->textLabel()->textInteractionFlags() & Qt::TextSelectableByKeyboard)
            << "service texts can be copied";

    // Signing out falls back to the sign-in step; the error stays until the controller clears it.
    AccountHarness::await([&](auto done) { account.signOut(done); });
    EXPECT_EQ(visibleStep(*card), u"signInStep");
    EXPECT_EQ(text(*card, "titleLabel"), u"设置本机所有者密码");
    EXPECT_EQ(error->message(), markup);
    account.setErrorMessage(std::nullopt);
    EXPECT_FALSE(error->isVisibleTo(card.get()));
}

// The card refreshes the service's status each time it comes on screen, and only then.
TEST(AccountQuickStart, RefreshesTheServiceStatusWhenShown)
{
    CardFixture fixture;
    AccountSyncController &account = *fixture.account;
    ASSERT_TRUE(fixture.harness.startHub(account));
    // A second controller never started anything: only a refresh can find the service.
    AccountSyncController &other = fixture.harness.make();
    ASSERT_FALSE(other.isHubRunning());
    AccountQuickStartView card(&other, [](auto done) { done(); });
    EXPECT_FALSE(other.isHubRunning());
    card.show();
    ASSERT_TRUE(waitUntil([&] { return other.isHubRunning(); }));
    EXPECT_EQ(visibleStep(card), u"signInStep");
}

} // namespace
} // namespace nimbra
