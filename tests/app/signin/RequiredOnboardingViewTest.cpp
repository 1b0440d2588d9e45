// The sign-in gate over a real chat controller, its account controller and the stand-in account
// service.
#include "chat/ChatHarness.h"

#include "account/ui/AccountAuthenticationSheet.h"
#include "account/ui/AccountAuthenticationState.h"
#include "account/ui/AccountQuickStartView.h"
#include "design/GlassButton.h"
#include "design/PlainButton.h"
#include "design/SymbolGlyph.h"
#include "design/Theme.h"
#include "app/signin/RequiredOnboardingView.h"

#include <QLabel>
#include <QLineEdit>
#include <QTcpServer>
#include <QTest>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace nimbra {
namespace {

using test::ChatHarness;
using test::waitUntil;

// Port 0 makes the system choose an unused port. The probe's destructor closes the socket on
// return, which leaves the number for the account service to listen on.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Gives each test its own harness, controllers and gate. `chat` and `account` are borrowed
// pointers; the gate works on that chat controller, so TearDown destroys it while the harness
// still exists.
class SignInGateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The options go in before make() builds the chat controller. A loopback port picked for
        // this run keeps the test's service apart from one already running on the computer.
        harness.accountOptions.hubURL = QUrl(u"http://127.0.0.1:%1"_s.arg(freePort()));
        harness.accountOptions.hubListenHost = u"127.0.0.1"_s;
        harness.accountOptions.computerName = [] { return std::optional(u"Test Computer"_s); };
        chat = &harness.make();
        account = chat->accountController();
        gate = std::make_unique<RequiredOnboardingView>(chat);
        gate->resize(1100, 720);
        gate->show();
    }
    void TearDown() override { gate.reset(); }

    // Searches the whole tree below `root` by object name and type. The check is an EXPECT because
    // gtest's ASSERT macros cannot be used in a function that returns a value, so after a failure
    // the caller still receives null.
    template<typename T = QWidget>
    T *part(const QWidget &root, const char *name)
    {
        T *widget = root.findChild<T *>(QLatin1StringView(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    AccountQuickStartView &card() { return *gate->quickStartCard(); }

    ChatHarness harness;
    ChatController *chat = nullptr;
    AccountSyncController *account = nullptr;
    std::unique_ptr<RequiredOnboardingView> gate;
};

TEST_F(SignInGateTest, ShowsTheCardAndReactsToNothingOutsideIt)
{
    EXPECT_EQ(part<SymbolGlyph>(*gate, "symbol")->symbol(), u"sparkles.rectangle.stack.fill");
    EXPECT_EQ(part<QLabel>(*gate, "titleLabel")->text(), u"必须先登录 Nimbra");
    EXPECT_EQ(part<QLabel>(*gate, "explanationLabel")->text(),
              u"登录用于同步设备、保护 Agent 权限和恢复聊天。账户服务免费并在这台电脑上运行。");
    ASSERT_TRUE(card().isVisible());
    EXPECT_EQ(card().step(), AccountQuickStartView::Step::hubPreparation);
    EXPECT_EQ(part<GlassButton>(card(), "hubButton")->text(), u"启动账户服务");

    // Clicks anywhere outside the card: no service, no sheet, no message, no status.
    const QString status = account->syncStatus();
    // Settles the starting point, so that the checks after the clicks tell about the clicks and
    // not about a state left from start-up.
    ASSERT_TRUE(waitUntil([&] { return !account->isHubRunning(); }));
    for (const char *name : {"symbol", "titleLabel", "explanationLabel"}) {
        QWidget *target = part(*gate, name);
        QTest::mouseClick(target, Qt::LeftButton);
        QTest::mouseDClick(target, Qt::LeftButton);
    }
    // At 1100 by 720 the points are (5, 5), (1095, 715) and (550, 710): two opposite corners and
    // the middle of the bottom edge.
    for (const QPoint &point : {QPoint(5, 5), QPoint(gate->width() - 5, gate->height() - 5),
                                QPoint(gate->width() / 2, gate->height() - 10)})
        QTest::mouseClick(gate.get(), Qt::LeftButton, {}, point);
    QTest::keyClick(gate.get(), Qt::Key_Return);
    // Lets queued work run, as a service start or a sheet could come a moment after the input.
    QTest::qWait(50);
    EXPECT_EQ(card().sheet(), nullptr);
    EXPECT_FALSE(account->isHubStarting());
    EXPECT_FALSE(account->isInstallingAccountHub());
    EXPECT_FALSE(account->isHubRunning());
    EXPECT_FALSE(account->errorMessage());
    EXPECT_EQ(account->syncStatus(), status);
    EXPECT_FALSE(chat->generation().errorMessage());
}

// However wide the window, the explanation stays within 560 and the card within 620, centred.
TEST_F(SignInGateTest, WidthsAreCappedAndCentred)
{
    auto *explanation = part(*gate, "explanationLabel");
    for (const int width : {2400, 1100, 660}) {
        SCOPED_TRACE(width);
        gate->resize(width, 900);
        QCoreApplication::processEvents();
        // Each side has a margin of 36: a width of 660 leaves 588, so the explanation takes its
        // full 560 while the card shrinks to 588. At 1100 and 2400 both stand at their caps.
        const int available = width - 2 * 36;
        EXPECT_EQ(explanation->width(), qMin(available, 560));
        EXPECT_EQ(card().width(), qMin(available, 620));
        // One pixel of slack covers integer rounding: an explanation 560 wide in a window of 660
        // starts at 50 and has its centre at 50 + 279 = 329, against 330.
        for (const QWidget *item : {explanation, static_cast<QWidget *>(&card()),
                                    part(*gate, "titleLabel"), part(*gate, "symbol")})
            EXPECT_NEAR(item->mapTo(gate.get(), item->rect().center()).x(), width / 2, 1)
                    << item->objectName().toStdString();
    }
}

// The whole road a signed-out user takes: start the service from the card, register the owner,
// and the sheet closes only once the chat controller's synchronisation has ended.
TEST_F(SignInGateTest, RegisteringThroughTheCardSynchronisesBeforeClosing)
{
    QTest::mouseClick(part(card(), "hubButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return account->isHubRunning(); }, 20000))
            << account->errorMessage().value_or(QString()).toStdString();
    EXPECT_EQ(card().step(), AccountQuickStartView::Step::ownerLogin);
    QTest::mouseClick(part(card(), "signInButton"), Qt::LeftButton);
    // Read right after the click, so the sheet has to exist by then; the wait below is for it to
    // become visible.
    AccountAuthenticationSheet *sheet = card().sheet();
    ASSERT_TRUE(waitUntil([&] { return sheet && sheet->isVisible(); }));

    // What the user sees at the moment the sheet lets go.
    std::optional<QString> statusAtClose;
    bool syncingAtClose = true;
    // Connected before the form is sent, or the change could be missed. With no receiver given,
    // the lambda runs directly inside the signal, so it records the state at that moment and not a
    // later one.
    QObject::connect(card().authentication(), &AccountAuthenticationState::isPresentedChanged, [&] {
        statusAtClose = account->syncStatus();
        syncingAtClose = account->isSyncing();
    });
    // The sheet opens for logging in; the switch turns it to registration, which needs the
    // confirmation field as well.
    QTest::mouseClick(part(*sheet, "modeSwitchButton"), Qt::LeftButton);
    QTest::keyClicks(part<QLineEdit>(*sheet, "passwordField"), u"owner-password"_s);
    QTest::keyClicks(part<QLineEdit>(*sheet, "confirmationField"), u"owner-password"_s);
    QTest::keyClick(part<QLineEdit>(*sheet, "confirmationField"), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return statusAtClose.has_value(); }, 30000))
            << account->errorMessage().value_or(QString()).toStdString();
    EXPECT_TRUE(account->isSignedIn());
    EXPECT_FALSE(syncingAtClose);
    EXPECT_EQ(*statusAtClose,
              u"已同步 · %1 个对话"_s.arg(chat->conversationList().conversations().size()));
    EXPECT_FALSE(chat->generation().errorMessage());
    EXPECT_TRUE(waitUntil([&] { return card().sheet() == nullptr; }));
}

} // namespace
} // namespace nimbra

namespace nimbra {
namespace {

// Pictures for review, not a check: NIMBRA_RENDER_DIR=/tmp/x tests_app --gtest_filter=*Render*
TEST_F(SignInGateTest, RenderForReview)
{
    const QString folder = qEnvironmentVariable("NIMBRA_RENDER_DIR");
    if (folder.isEmpty())
        GTEST_SKIP() << "NIMBRA_RENDER_DIR not set";
    // Saves one picture per appearance: gate-stopped gives gate-stopped-light.png and
    // gate-stopped-dark.png. The open sheet is the target if there is one, otherwise the whole
    // gate. Light is put back at the end for the steps and tests that follow.
    const auto render = [&](const QString &name) {
        for (const AppAppearance appearance : {AppAppearance::light, AppAppearance::dark}) {
            Theme::shared().apply(appearance);
            QCoreApplication::processEvents();
            QWidget *target = card().sheet() ? static_cast<QWidget *>(card().sheet()) : gate.get();
            const QString suffix = appearance == AppAppearance::dark ? u"-dark"_s : u"-light"_s;
            EXPECT_TRUE(target->grab().save(folder + u'/' + name + suffix + u".png"_s));
        }
        Theme::shared().apply(AppAppearance::light);
    };
    render(u"gate-stopped"_s);
    QTest::mouseClick(part(card(), "hubButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return account->isHubRunning(); }, 20000));
    render(u"gate-running"_s);
    QTest::mouseClick(part(card(), "signInButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return card().sheet() && card().sheet()->isVisible(); }));
    render(u"sheet-login"_s);
    QTest::mouseClick(part(*card().sheet(), "modeSwitchButton"), Qt::LeftButton);
    QTest::keyClicks(part<QLineEdit>(*card().sheet(), "passwordField"), u"owner-password"_s);
    // A zero takes the place of the letter o, so the two passwords differ and the form has an
    // error to show in the next picture.
    QTest::keyClicks(part<QLineEdit>(*card().sheet(), "confirmationField"), u"owner-passw0rd"_s);
    QTest::keyClick(part<QLineEdit>(*card().sheet(), "confirmationField"), Qt::Key_Return);
    render(u"sheet-register-error"_s);
    QLineEdit *confirmation = part<QLineEdit>(*card().sheet(), "confirmationField");
    confirmation->clear();
    QTest::keyClicks(confirmation, u"owner-password"_s);
    QTest::keyClick(confirmation, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return card().sheet() == nullptr; }, 30000));
    render(u"card-paired"_s);
}

} // namespace
} // namespace nimbra
