// The owner sign-in sheet as the quick-start card presents it, over a real account controller
// and the stand-in account service.
#include "account/AccountHarness.h"

#include "account/ui/AccountAuthenticationSheet.h"
#include "account/ui/AccountAuthenticationState.h"
#include "account/ui/AccountErrorLabel.h"
#include "account/ui/AccountQuickStartView.h"
#include "design/GlassButton.h"
#include "design/PlainButton.h"
#include "design/SymbolGlyph.h"
#include "design/Theme.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace nimbra {
namespace {

using test::AccountHarness;
using test::waitUntil;

// The first two are the sheet's own messages, kept as the state's localError; the third comes from
// the controller when no service is running.
const QString tooShort = u"密码至少需要 6 位。"_s;
const QString mismatch = u"两次输入的密码不一致。"_s;
const QString notStarted = u"账户服务尚未启动，请先启动后再登录。"_s;

// Runs the card with its sheet over a controller from the harness, but replaces the
// synchronisation: the card's callback only counts the run and parks its completion. A test
// thereby decides when a sync ends, through finishSync(), and can look at the sheet while one is
// pending.
class AuthenticationSheetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        card = std::make_unique<AccountQuickStartView>(&account, [this](auto done) {
            ++syncRuns;
            pendingSync.append(done);
        });
        card->resize(560, 200);
        card->show();
    }

    // The state is reached through the card, not the sheet, so mode, confirmation and message
    // outlast a closed sheet. Not to be called once the card is reset.
    AccountAuthenticationState &state() { return *card->authentication(); }

    // Presents the sheet as the card's sign-in button does.
    AccountAuthenticationSheet *present()
    {
        state().setIsPresented(true);
        AccountAuthenticationSheet *sheet = card->sheet();
        EXPECT_NE(sheet, nullptr);
        EXPECT_TRUE(waitUntil([&] { return sheet && sheet->isVisible(); }));
        return sheet;
    }

    // Looks a widget up by object name inside the current sheet, hidden ones included. A missing
    // sheet or widget records a failure and returns null, which callers such as errorRow()
    // dereference, so they need a presented sheet.
    template<typename T = QWidget>
    T *part(const char *name)
    {
        T *widget
                = card->sheet() ? card->sheet()->findChild<T *>(QLatin1StringView(name)) : nullptr;
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    QLineEdit *field(const char *name) { return part<QLineEdit>(name); }
    QString errorRow() { return part<AccountErrorLabel>("errorRow")->message(); }
    bool submitEnabled() { return part<GlassButton>("submitButton")->isEnabled(); }
    void switchMode() { QTest::mouseClick(part<PlainButton>("modeSwitchButton"), Qt::LeftButton); }
    // Ends the oldest pending synchronisation. The entry is taken out of the list before it is
    // called, so each completion runs once.
    void finishSync()
    {
        ASSERT_FALSE(pendingSync.isEmpty());
        pendingSync.takeFirst()();
    }

    AccountHarness harness;
    AccountSyncController &account = harness.make();
    std::unique_ptr<AccountQuickStartView> card;
    int syncRuns = 0;
    QList<std::function<void()>> pendingSync;
};

// Each case goes one of two ways. A local failure leaves the draft in place and the controller
// idle; a pass reaches the controller, whose refusal for want of a service is the proof that the
// draft got through.
TEST_F(AuthenticationSheetTest, ChecksThePasswordBeforeTheControllerSeesIt)
{
    // The minimum of six counts characters as a reader sees them: these ten units would pass a
    // check on QString::size().
    const QString accented = QString(u"e\u0301"_s).repeated(5); // five characters, ten units
    struct Case {
        const char *name;
        AccountAuthenticationMode mode;
        QString password;
        QString confirmation;
        const char *returnIn;
        bool enabled; // the submit button, before the submit
        std::optional<QString> message; // none: handed to the controller
    };
    // The button looks at the password's length only, so a differing confirmation leaves it
    // enabled and is reported on submit. Length is checked first: abcd with wxyz is wrong twice
    // and gets the length message. Canonically equivalent texts count as equal, so é as one code
    // point matches e with a combining accent.
    const std::vector<Case> cases = {
            {"empty", AccountAuthenticationMode::login, {}, {}, "passwordField", false, tooShort},
            {"five letters",
             AccountAuthenticationMode::login,
             u"abcde"_s,
             {},
             "passwordField",
             false,
             tooShort},
            {"five accented letters",
             AccountAuthenticationMode::login,
             accented,
             {},
             "passwordField",
             false,
             tooShort},
            {"six spaces, untrimmed",
             AccountAuthenticationMode::login,
             u"      "_s,
             {},
             "passwordField",
             true,
             std::nullopt},
            {"login ignores the confirmation", AccountAuthenticationMode::login, u"abcdef"_s,
             u"other"_s, "passwordField", true, std::nullopt},
            {"length before confirmation", AccountAuthenticationMode::registerAccount, u"abcd"_s,
             u"wxyz"_s, "confirmationField", false, tooShort},
            {"confirmation differs", AccountAuthenticationMode::registerAccount, u"abcdef"_s,
             u"abcdeg"_s, "confirmationField", true, mismatch},
            {"same text, other normal form", AccountAuthenticationMode::registerAccount,
             u"caf\u00e9 12"_s, u"cafe\u0301 12"_s, "passwordField", true, std::nullopt},
    };
    present();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // One sheet serves all cases, so each sets the full state. The confirmation follows the
        // mode, so that nothing a mode change does can empty it.
        state().setMode(c.mode);
        state().setConfirmation(c.confirmation);
        // A refusal left over from the case before must not satisfy the wait below.
        account.setErrorMessage(std::nullopt);
        account.setPasswordDraft(c.password);
        EXPECT_EQ(field("passwordField")->text(), c.password);
        EXPECT_EQ(submitEnabled(), c.enabled);

        // Return reaches submit() also while the button is disabled.
        QTest::keyClick(field(c.returnIn), Qt::Key_Return);
        if (c.message) {
            EXPECT_EQ(errorRow(), *c.message);
            EXPECT_EQ(state().localError(), c.message);
            EXPECT_FALSE(account.isWorking());
            EXPECT_EQ(account.passwordDraft(), c.password); // the controller never saw it
        } else {
            // Nothing runs on the service's port: the controller's refusal, draft emptied.
            EXPECT_FALSE(state().localError());
            ASSERT_TRUE(waitUntil([&] { return account.errorMessage().has_value(); }));
            EXPECT_EQ(errorRow(), notStarted);
            EXPECT_TRUE(field("passwordField")->text().isEmpty());
            EXPECT_FALSE(submitEnabled());
        }
        EXPECT_EQ(field("confirmationField")->text(), c.confirmation);
        EXPECT_TRUE(card->sheet()->isVisible());
        EXPECT_EQ(syncRuns, 0);
    }
}

// One long sequence in which each stage starts from the state the one before left, so steps cannot
// be moved or dropped alone.
TEST_F(AuthenticationSheetTest, ModeSwitchMessagesAndReopening)
{
    AccountAuthenticationSheet *sheet = present();
    EXPECT_EQ(sheet->width(), 460);
    EXPECT_GE(sheet->height(), 470) << "the mode's height is a minimum";
    EXPECT_FALSE(field("confirmationField")->isVisibleTo(sheet));
    EXPECT_EQ(part<QLabel>("titleLabel")->text(), u"登录 Nimbra");
    EXPECT_EQ(part<QLabel>("subtitleLabel")->text(), u"登录后连接你的电脑与 iPhone");
    EXPECT_EQ(part<GlassButton>("submitButton")->text(), u"登录");
    EXPECT_EQ(part<SymbolGlyph>("headerSymbol")->symbol(), u"person.crop.circle.fill");

    // The field writes the controller's draft.
    QTest::keyClicks(field("passwordField"), u"abc"_s);
    EXPECT_EQ(account.passwordDraft(), u"abc");

    // The sheet's own message hides the controller's, and the next submit clears it first.
    account.setErrorMessage(u"服务暂时不可用"_s);
    EXPECT_EQ(errorRow(), u"服务暂时不可用");
    // Three characters are too few, so this fails in the sheet while the controller's message
    // still stands beneath it.
    QTest::keyClick(field("passwordField"), Qt::Key_Return);
    EXPECT_EQ(errorRow(), tooShort);
    account.setPasswordDraft(u"abcdef"_s);
    QTest::keyClick(field("passwordField"), Qt::Key_Return);
    EXPECT_FALSE(state().localError());
    // The submit sets isWorking before the key event returns, so this wait cannot end before the
    // attempt has begun.
    ASSERT_TRUE(waitUntil([&] { return !account.isWorking(); }));
    EXPECT_EQ(errorRow(), notStarted);

    // The switch empties the confirmation and both messages, and keeps the typed password.
    account.setPasswordDraft(u"abc"_s);
    state().setConfirmation(u"xyz"_s);
    // The draft is short again: this puts the sheet's message on top of the controller's refusal,
    // so the switch has both to clear.
    QTest::keyClick(field("passwordField"), Qt::Key_Return);
    switchMode();
    EXPECT_EQ(state().mode(), AccountAuthenticationMode::registerAccount);
    EXPECT_EQ(sheet->width(), 460);
    EXPECT_GE(sheet->height(), 520);
    EXPECT_TRUE(field("confirmationField")->isVisibleTo(sheet));
    EXPECT_TRUE(field("confirmationField")->text().isEmpty());
    EXPECT_FALSE(account.errorMessage());
    EXPECT_FALSE(part<AccountErrorLabel>("errorRow")->isVisibleTo(sheet));
    EXPECT_EQ(field("passwordField")->text(), u"abc");
    EXPECT_EQ(part<QLabel>("titleLabel")->text(), u"注册 Nimbra");
    EXPECT_EQ(part<QLabel>("subtitleLabel")->text(), u"创建这台电脑的本机所有者账户");
    EXPECT_EQ(part<GlassButton>("submitButton")->text(), u"创建账户");
    EXPECT_EQ(part<PlainButton>("modeSwitchButton")->text(), u"已有账户？立即登录");
    EXPECT_EQ(part<SymbolGlyph>("headerSymbol")->symbol(), u"person.crop.circle.badge.plus");

    // "关闭" and reopening: same mode, confirmation, message and password.
    QTest::keyClicks(field("confirmationField"), u"abd"_s);
    EXPECT_EQ(state().confirmation(), u"abd");
    // abd also differs from abc, but the length check comes first.
    QTest::keyClick(field("confirmationField"), Qt::Key_Return);
    EXPECT_EQ(errorRow(), tooShort);
    QTest::mouseClick(part<PlainButton>("closeButton"), Qt::LeftButton);
    EXPECT_FALSE(state().isPresented());
    EXPECT_TRUE(waitUntil([&] { return card->sheet() == nullptr; }));
    // The old sheet is gone, so the pointer has to be taken anew before it is used.
    sheet = present();
    EXPECT_EQ(sheet->width(), 460);
    EXPECT_GE(sheet->height(), 520);
    EXPECT_EQ(field("confirmationField")->text(), u"abd");
    EXPECT_EQ(field("passwordField")->text(), u"abc");
    EXPECT_EQ(errorRow(), tooShort);

    // Escape dismisses it the same way.
    QTest::keyClick(field("passwordField"), Qt::Key_Escape);
    EXPECT_FALSE(state().isPresented());
    EXPECT_TRUE(waitUntil([&] { return card->sheet() == nullptr; }));
    EXPECT_EQ(state().mode(), AccountAuthenticationMode::registerAccount);
}

// The form's items keep their own heights, in order, whatever the mode, the error row and the
// text size: the sheet grows instead. The password fields are named for a screen reader.
TEST_F(AuthenticationSheetTest, ContentGrowsTheSheetAndFieldsAreNamed)
{
    const QFont original = QApplication::font();
    struct Case {
        const char *name;
        AccountAuthenticationMode mode;
        bool error;
        qreal pointSize; // 0: the default
    };
    const std::vector<Case> cases = {
            {"sign in", AccountAuthenticationMode::login, false, 0},
            {"sign in with an error", AccountAuthenticationMode::login, true, 0},
            {"registration with an error", AccountAuthenticationMode::registerAccount, true, 0},
            {"registration with an error, 16 pt", AccountAuthenticationMode::registerAccount, true,
             16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFont font = original;
        if (c.pointSize > 0)
            font.setPointSizeF(c.pointSize);
        QApplication::setFont(font);
        state().setMode(c.mode);
        AccountAuthenticationSheet *sheet = present();
        ASSERT_NE(sheet, nullptr);
        account.setErrorMessage(
                c.error ? std::optional(u"账户服务暂时不可用，请稍后再试。这一行足够长，"
                                        "会换到第二行。"_s)
                        : std::nullopt);
        // Lets the layout take in the message, which arrived after the sheet was shown, before
        // anything is measured.
        QCoreApplication::processEvents();
        const bool registering = c.mode == AccountAuthenticationMode::registerAccount;
        EXPECT_EQ(sheet->width(), 460);
        EXPECT_GE(sheet->height(), registering ? 520 : 470);

        // Listed from top to bottom, as the loop below relies on. The symbol is measured through
        // its parent, the widget that holds it. The confirmation and the error row join only in
        // the cases that show them.
        QList<QWidget *> column = {part("headerSymbol")->parentWidget(), part("titleLabel"),
                                   part("subtitleLabel"), field("passwordField")};
        if (registering)
            column.append(field("confirmationField"));
        if (c.error)
            column.append(part("errorRow"));
        column += {part("submitButton"), part("modeSwitchButton"), part("noticeLabel")};
        int previousBottom = 0;
        for (QWidget *item : column) {
            SCOPED_TRACE(item->objectName().toStdString());
            ASSERT_TRUE(item->isVisibleTo(sheet));
            // In the sheet's coordinates, since the items may have different parents.
            // QRect::bottom() is top + height - 1: an item at 100 with height 20 ends at 119, and
            // the next passes from 120 on.
            const QRect at(item->mapTo(sheet, QPoint()), item->size());
            // A wrapping label needs more height the narrower it is, so it is asked for its actual
            // width; the others are held to their minimum size hint.
            const int needed = item->hasHeightForWidth() ? item->heightForWidth(item->width())
                                                         : item->minimumSizeHint().height();
            EXPECT_GE(at.height(), needed) << "squeezed";
            EXPECT_GT(at.top(), previousBottom) << "over the item above";
            EXPECT_LE(at.bottom(), sheet->height() - 1);
            previousBottom = at.bottom();
        }

        // Both fields are looked up in sign-in mode too, where the confirmation is hidden but
        // still a child with its name.
        for (const auto &[name, label] : {std::pair{"passwordField", u"密码（至少 6 位）"_s},
                                          std::pair{"confirmationField", u"再次输入密码"_s}}) {
            QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(field(name));
            ASSERT_NE(accessible, nullptr);
            EXPECT_EQ(accessible->text(QAccessible::Name), label) << name;
        }
        // Closing between cases makes the next one get a new sheet with its own font and mode.
        state().setIsPresented(false);
        ASSERT_TRUE(waitUntil([&] { return card->sheet() == nullptr; }));
        account.setErrorMessage(std::nullopt);
    }
    QApplication::setFont(original);
}

// Registration and sign-in against the real service: the sheet closes only once the
// synchronisation has run to its end.
TEST_F(AuthenticationSheetTest, SignsInThenSynchronisesThenCloses)
{
    // With the service started, a submit can succeed instead of being refused as in the tests
    // above.
    ASSERT_TRUE(harness.startHub(account));
    ASSERT_EQ(card->step(), AccountQuickStartView::Step::ownerLogin);
    QTest::mouseClick(card->findChild<GlassButton *>(u"signInButton"_s), Qt::LeftButton);
    AccountAuthenticationSheet *sheet = card->sheet();
    ASSERT_TRUE(waitUntil([&] { return sheet && sheet->isVisible(); }));
    EXPECT_TRUE(sheet->isModal());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);

    switchMode();
    QTest::keyClicks(field("passwordField"), QLatin1StringView(AccountHarness::password));
    QTest::keyClicks(field("confirmationField"), QLatin1StringView(AccountHarness::password));
    QTest::mouseClick(part<GlassButton>("submitButton"), Qt::LeftButton);
    EXPECT_TRUE(account.isWorking());
    EXPECT_FALSE(part<GlassButton>("submitButton")->isEnabled());
    EXPECT_TRUE(part("submitSpinner")->isVisibleTo(sheet));
    // syncRuns rises when the card starts its synchronisation, which is after registration has
    // gone through, so it marks the end of the controller's part.
    ASSERT_TRUE(waitUntil([&] { return syncRuns == 1; }, 15000));
    harness.accounts.insert(account.session()->account.id);

    // Signed in, pairing code requested, synchronisation running: the sheet waits for it.
    EXPECT_TRUE(account.isSignedIn());
    EXPECT_TRUE(account.pairingCode().has_value());
    // Gives a sheet that closes too early the time to do so; without the wait the checks below
    // could pass before a queued close ran.
    QTest::qWait(50);
    ASSERT_TRUE(state().isPresented());
    ASSERT_EQ(card->sheet(), sheet);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(field("passwordField")->text().isEmpty());
    // The controller is done and has emptied the draft, so the button is disabled and the spinner
    // gone even though the synchronisation still runs.
    EXPECT_FALSE(part<GlassButton>("submitButton")->isEnabled());
    EXPECT_FALSE(part("submitSpinner")->isVisibleTo(sheet));
    finishSync();
    EXPECT_FALSE(state().isPresented());
    EXPECT_TRUE(waitUntil([&] { return card->sheet() == nullptr; }));
    EXPECT_EQ(card->step(), AccountQuickStartView::Step::phonePairing);

    // Signed out, the sheet reopens in the mode it was last in.
    AccountHarness::await([&](auto done) { account.signOut(done); });
    ASSERT_EQ(card->step(), AccountQuickStartView::Step::ownerLogin);
    QTest::mouseClick(card->findChild<GlassButton *>(u"signInButton"_s), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return card->sheet() && card->sheet()->isVisible(); }));
    EXPECT_EQ(state().mode(), AccountAuthenticationMode::registerAccount);
    switchMode();

    // A wrong password: the service's text, the field emptied, the sheet open, nothing synced.
    QTest::keyClicks(field("passwordField"), u"wrong password"_s);
    QTest::keyClick(field("passwordField"), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !account.isWorking(); }, 15000));
    EXPECT_EQ(errorRow(), u"用户名或密码不正确。");
    EXPECT_TRUE(field("passwordField")->text().isEmpty());
    EXPECT_TRUE(card->sheet()->isVisible());
    EXPECT_EQ(syncRuns, 1);

    QTest::keyClicks(field("passwordField"), QLatin1StringView(AccountHarness::password));
    QTest::keyClick(field("passwordField"), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return syncRuns == 2; }, 15000));
    EXPECT_TRUE(account.isSignedIn());
    EXPECT_FALSE(part<AccountErrorLabel>("errorRow")->isVisibleTo(card->sheet()));

    // The card goes away while the synchronisation runs (as the sign-in gate does): the attempt
    // still ends, and nothing is left to close.
    card.reset();
    finishSync();
    QTest::qWait(20);
}

// Pictures for review, not a check: NIMBRA_RENDER_DIR=/tmp/x tests_account --gtest_filter=*Render*
// writes the card with an error line, and the sheet with its error row and while it works.
TEST_F(AuthenticationSheetTest, RenderForReview)
{
    const QString folder = qEnvironmentVariable("NIMBRA_RENDER_DIR");
    if (folder.isEmpty())
        GTEST_SKIP() << "NIMBRA_RENDER_DIR not set";
    // Takes the target in both appearances, one file each, such as account-card-error-dark.png.
    // Pending events are handled between applying a theme and the grab, so the picture shows the
    // new colours. save() returns false, and the test fails, if the file cannot be written.
    const auto render = [&](QWidget *target, const QString &name) {
        for (const AppAppearance appearance : {AppAppearance::light, AppAppearance::dark}) {
            Theme::shared().apply(appearance);
            QCoreApplication::processEvents();
            const QString suffix = appearance == AppAppearance::dark ? u"-dark"_s : u"-light"_s;
            EXPECT_TRUE(target->grab().save(folder + u'/' + name + suffix + u".png"_s));
        }
        // The theme is shared by the whole process, so it goes back to light for the next picture
        // and test.
        Theme::shared().apply(AppAppearance::light);
    };
    account.setErrorMessage(
            u"账户服务暂时不可用，请稍后再试。这一行足够长，可以看到换行时符号的位置。"_s);
    render(card.get(), u"account-card-error"_s);
    account.setErrorMessage(std::nullopt);

    AccountAuthenticationSheet *sheet = present();
    // Three letters fail in the sheet, which gives the error row; the six below pass it and start
    // the controller, which gives the working state.
    QTest::keyClicks(field("passwordField"), u"abc"_s);
    QTest::keyClick(field("passwordField"), Qt::Key_Return);
    render(sheet, u"account-sheet-error"_s);
    account.setPasswordDraft(u"abcdef"_s);
    QTest::keyClick(field("passwordField"), Qt::Key_Return);
    ASSERT_TRUE(account.isWorking());
    render(sheet, u"account-sheet-working"_s);
    // The attempt is left to run out, so that no request is still under way when the fixture is
    // torn down.
    ASSERT_TRUE(waitUntil([&] { return !account.isWorking(); }));
}

} // namespace
} // namespace nimbra
