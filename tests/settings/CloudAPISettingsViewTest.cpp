// The cloud API page over a real chat controller and, where the session has one, the real
// Secret Service.
#include "design/SymbolTextLabel.h"
#include "design/Theme.h"
#include "chat/ChatHarness.h"
#include "settings/ui/CloudAPISettingsView.h"
#include "settings/ui/SettingsCard.h"
#include "support/FakeSecretBackend.h"
#include "support/LocalHttpServer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace nimbra;
using namespace Qt::StringLiterals;

namespace {

// The tests read the keyring directly under these two names, so their checks hold only while the
// settings store the DeepSeek key under the same ones.
const QString service = u"local.nimbra.cloud-api"_s;
const QString deepSeekAccount = u"cloud-api-key-deepSeek"_s;

// Drives the page as a user would: make() builds a controller, show() puts a page over its cloud
// settings, and the helpers find widgets by object name and send them mouse and key events.
// Results are read in three places, the widgets, the settings and, through keys(), the keyring
// behind them.
class CloudAPISettingsViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The theme is shared by the whole process, so it is set here lest the colours depend on
        // which test ran before.
        Theme::shared().apply(AppAppearance::light, BrandAccent::teal);
        // The backend has to be in place before the first keys() or make(), as both work through
        // the harness. Without a session bus the harness keeps the backend it came with.
        if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            m_harness.secretBackend = std::make_shared<test::IsolatedSecretBackend>();
        (void)keys().remove(deepSeekAccount); // nothing left from an earlier run
    }
    void TearDown() override
    {
        // The page holds a pointer to the controller's settings, so it goes first, while the
        // harness and its controller are still alive.
        m_view.reset();
        (void)keys().remove(deepSeekAccount);
    }

    // A new store is built for each call, so a check reads what the backend holds and not
    // something an earlier store object kept.
    KeyringStore keys() { return KeyringStore(service, m_harness.services_secrets()); }

    CloudAPISettingsView &show(ChatController &controller)
    {
        // Assigning to m_view destroys the former page only after the new one is built, so for a
        // moment both listen to the same settings. A test that wants the old page gone first
        // resets m_view itself.
        m_view = std::make_unique<CloudAPISettingsView>(&controller.cloudSettings());
        m_view->resize(620, m_view->sizeHint().height());
        m_view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(m_view.get()));
        return *m_view;
    }

    // findChild matches name and class together, so a widget of the right name but another class
    // counts as not found. The default QWidget will do for checks of hidden or enabled; reading a
    // text needs the real class.
    template<typename T = QWidget>
    T *child(const QString &name) const
    {
        T *found = m_view->findChild<T *>(name);
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }

    QString status() const { return child<QLabel>(u"statusLabel"_s)->text(); }
    QColor statusColor() const
    {
        return child<QLabel>(u"statusLabel"_s)->palette().color(QPalette::WindowText);
    }
    // isHidden() looks at the widget's own flag, not at whether its parents are on screen, so the
    // answer is about the rows themselves. Label and note are compared at each call, which catches
    // a change that moves just one of them.
    bool showsSavedKey() const
    {
        const bool label = !child(u"savedKeyLabel"_s)->isHidden();
        EXPECT_EQ(label, !child(u"savedKeyNote"_s)->isHidden()) << "the two rows go together";
        return label;
    }
    // The source buttons carry the provider's id as object name, so the id is enough to find the
    // one to click.
    void pickProvider(const QString &id)
    {
        QTest::mouseClick(child<QAbstractButton>(id), Qt::LeftButton);
    }
    // Goes through key events and not setText(), so the field sends the signals it sends for a
    // user's typing. An empty text leaves the field erased, as keyClicks then has nothing to send.
    void replaceText(const QString &field, const QString &text)
    {
        auto *edit = child<QLineEdit>(field);
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClicks(edit, text);
    }
    // Saves the page in both appearances when NIMBRA_SNAPSHOTS names a folder and does nothing
    // otherwise. It ends in the light appearance, because later colour checks compare the page
    // with the theme in force.
    void snapshot(const QString &name)
    {
        const QString folder = qEnvironmentVariable("NIMBRA_SNAPSHOTS");
        if (folder.isEmpty())
            return;
        for (AppAppearance appearance : {AppAppearance::light, AppAppearance::dark}) {
            Theme::shared().apply(appearance);
            QCoreApplication::processEvents(); // windows take the new palette through the loop
            // The height is taken anew for each picture, since rows have come and gone since
            // show() sized the page.
            m_view->resize(620, m_view->sizeHint().height());
            m_view->grab().save(folder + u"/cloud-api-"_s + name + u'-'
                                + (appearance == AppAppearance::dark ? u"dark"_s : u"light"_s)
                                + u".png"_s);
        }
        Theme::shared().apply(AppAppearance::light);
        QCoreApplication::processEvents();
    }

    // Declared before the page so that the page, which points into the controller, is destroyed
    // first.
    test::ChatHarness m_harness;
    std::unique_ptr<CloudAPISettingsView> m_view;
};

} // namespace

TEST_F(CloudAPISettingsViewTest, SaveBringsTheSavedKeyRowsAndDeleteRemovesThem)
{
    ChatController &controller = m_harness.make();
    show(controller);
    ASSERT_EQ(controller.cloudSettings().cloudProvider(), CloudAIProvider::local);
    EXPECT_TRUE(child(u"connectionCard"_s)->isHidden()) << "no status line for the local runtime";
    EXPECT_EQ(child<QLabel>(u"sourceCaption"_s)->text(),
              u"使用已安装在这台电脑上的模型，不发送聊天到模型服务商。"_s);
    snapshot(u"local"_s);

    pickProvider(u"deepSeek"_s);
    EXPECT_EQ(controller.cloudSettings().cloudProvider(), CloudAIProvider::deepSeek);
    EXPECT_FALSE(child(u"connectionCard"_s)->isHidden());
    EXPECT_EQ(child<SettingsCard>(u"connectionCard"_s)->title(), u"DeepSeek 连接"_s);
    EXPECT_EQ(child<QLineEdit>(u"modelNameField"_s)->text(), u"deepseek-v4-flash"_s);
    EXPECT_EQ(child<QLineEdit>(u"apiKeyField"_s)->placeholderText(), u"API 密钥"_s);
    EXPECT_FALSE(showsSavedKey());
    EXPECT_EQ(status(), u"请输入这个平台的 API 密钥。"_s);

    // Failed saves change nothing but the status line, which stays secondary.
    QTest::mouseClick(child(u"saveButton"_s), Qt::LeftButton);
    EXPECT_EQ(status(), u"请输入 API 密钥。"_s);
    // The draft in the settings follows the typing key by key; nothing reaches the keyring until a
    // save succeeds.
    QTest::keyClicks(child(u"apiKeyField"_s), u"sk-first"_s);
    EXPECT_EQ(controller.cloudSettings().cloudAPIKeyDraft(), u"sk-first"_s);
    replaceText(u"modelNameField"_s, QString());
    QTest::mouseClick(child(u"saveButton"_s), Qt::LeftButton);
    EXPECT_EQ(status(), u"请输入有效的模型名称。"_s);
    EXPECT_EQ(statusColor(), colorForRole(ColorRole::secondary)) << "有效 is not 无效";
    EXPECT_EQ(child<QLineEdit>(u"apiKeyField"_s)->text(), u"sk-first"_s) << "the typed key stays";
    // A load has an outer result and an optional within it, and value_or folds a failed read into
    // "no key". The same call after the successful save returns the key, which shows that reading
    // works here.
    EXPECT_EQ(keys().load<QString>(deepSeekAccount).value_or(std::nullopt), std::nullopt);

    replaceText(u"modelNameField"_s, u"deepseek-chat"_s);
    QTest::mouseClick(child(u"saveButton"_s), Qt::LeftButton);
    EXPECT_EQ(status(), u"API 密钥已保存并启用，可以直接开始聊天。"_s);
    EXPECT_EQ(keys().load<QString>(deepSeekAccount).value_or(std::nullopt), u"sk-first"_s);
    EXPECT_TRUE(child<QLineEdit>(u"apiKeyField"_s)->text().isEmpty()) << "never shown again";
    EXPECT_EQ(child<QLineEdit>(u"apiKeyField"_s)->placeholderText(),
              u"输入新密钥可替换已保存的密钥"_s);
    EXPECT_TRUE(showsSavedKey());
    EXPECT_EQ(child<SymbolTextLabel>(u"savedKeyLabel"_s)->text(), u"API 密钥已保存"_s);
    snapshot(u"saved"_s);

    // A page made later finds the key in the keyring.
    m_view.reset();
    // The controller is the same one and nothing changes in it now, so the new page has to take
    // its rows from the present state and cannot wait for a change signal.
    show(controller);
    EXPECT_TRUE(showsSavedKey());

    QTest::mouseClick(child(u"deleteKeyButton"_s), Qt::LeftButton);
    EXPECT_EQ(status(), u"已从这台电脑删除 DeepSeek 密钥。"_s);
    EXPECT_FALSE(showsSavedKey());
    EXPECT_EQ(child<QLineEdit>(u"apiKeyField"_s)->placeholderText(), u"API 密钥"_s);
    EXPECT_EQ(keys().load<QString>(deepSeekAccount).value_or(std::nullopt), std::nullopt);
    EXPECT_EQ(controller.cloudSettings().cloudProvider(), CloudAIProvider::deepSeek)
            << "the choice stays";

    pickProvider(u"local"_s);
    EXPECT_TRUE(child(u"connectionCard"_s)->isHidden());
}

// Runs the page against a local server that holds its answer back, so the state while a test is
// under way can be checked at leisure. One round succeeds and one is refused, on the same page,
// which shows too that a finished test leaves the button ready for another.
TEST_F(CloudAPISettingsViewTest, ConnectionTestShowsProgressThenItsOutcome)
{
    struct Case {
        const char *name;
        int status;
        QString outcome;
        ColorRole role;
    };
    const std::vector<Case> cases = {
            {"connected", 200, u"DeepSeek 已连接，可以直接聊天。"_s, ColorRole::secondary},
            {"refused", 401, u"API 密钥无效或没有访问权限。"_s, ColorRole::orange},
    };
    // The handler waits in a loop while this thread goes on checking the page, so it runs on
    // another thread and the two values they share are atomic.
    std::atomic<int> answer = 200;
    std::atomic<bool> release = false;
    test::LocalHttpServer server(
            [&](const test::ServedRequest &) {
                while (!release)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                const QByteArray reply
                        = R"({"choices":[{"message":{"role":"assistant","content":"连接成功"}}]})";
                // The refusal carries an empty object, so the text the user reads for 401 comes
                // from the status code and not from the server's words.
                return test::ServedResponse{.status = answer,
                                            .headers = {{"Content-Type", "application/json"}},
                                            .body = answer == 200 ? reply : QByteArray("{}")};
            },
            true);
    // Whatever provider is asked for, the address is that of the local server. This and the
    // certificate are set before make(), which builds the controller from the harness.
    m_harness.cloudOptions.endpoints
            = [&](CloudAIProvider) { return std::optional(server.url(u"/chat/completions"_s)); };
    m_harness.cloudOptions.extraCaCertificates = {server.certificate()};
    ChatController &controller = m_harness.make();
    show(controller);
    pickProvider(u"deepSeek"_s);
    // The key is typed but Save is not clicked: the connection test has to work from what the user
    // has entered so far.
    QTest::keyClicks(child(u"apiKeyField"_s), u"sk-test"_s);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        answer = c.status;
        // Reset before the click, because the previous round left it true and the handler would
        // answer before the progress could be checked.
        release = false;
        QTest::mouseClick(child(u"testButton"_s), Qt::LeftButton);
        EXPECT_EQ(status(), u"正在测试 DeepSeek 连接…"_s);
        EXPECT_FALSE(child(u"testButton"_s)->isEnabled());
        EXPECT_FALSE(child(u"testingIndicator"_s)->isHidden());
        EXPECT_EQ(child(u"testingIndicator"_s)->accessibleName(), u"正在测试 API"_s);
        // The test button alone is blocked during a test; the user can go on editing, saving or
        // deleting.
        for (const QString &stillUsable :
             {u"saveButton"_s, u"deleteKeyButton"_s, u"apiKeyField"_s, u"modelNameField"_s})
            EXPECT_TRUE(child(stillUsable)->isEnabled()) << stillUsable.toStdString();
        if (c.status == 200)
            snapshot(u"testing"_s);

        release = true;
        // The wait lets the event loop run so the answer can arrive, and ends when the settings
        // report the test as over. The page must show the outcome by then, as nothing waits for it
        // separately.
        ASSERT_TRUE(test::waitUntil([&] { return !controller.cloudSettings().isTestingCloudAPI(); },
                                    30000));
        EXPECT_EQ(status(), c.outcome);
        EXPECT_EQ(statusColor(), colorForRole(c.role));
        EXPECT_TRUE(child(u"testButton"_s)->isEnabled());
        EXPECT_TRUE(child(u"testingIndicator"_s)->isHidden());
        if (c.status != 200)
            snapshot(u"refused"_s);
    }
}

// A screen reader's toggle or press action on a source chooses it, as Tab and Space do: one
// source checked, the settings' own.
TEST_F(CloudAPISettingsViewTest, EveryWayOfChoosingASourceChoosesIt)
{
    // An ASSERT that fails in here leaves this lambda and not the test; the wait for the new
    // provider then stops the test. The toggle action has to be on offer whichever action is
    // performed.
    const auto doAction = [](QAbstractButton *segment, const QString &action) {
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(segment);
        ASSERT_NE(accessible, nullptr);
        ASSERT_NE(accessible->actionInterface(), nullptr);
        EXPECT_TRUE(accessible->actionInterface()->actionNames().contains(
                QAccessibleActionInterface::toggleAction()));
        accessible->actionInterface()->doAction(action);
    };
    struct Case {
        const char *name;
        std::function<void(QAbstractButton *from, QAbstractButton *to)> choose;
    };
    const std::vector<Case> cases = {
            {"toggle action",
             [&](QAbstractButton *, QAbstractButton *to) {
                 doAction(to, QAccessibleActionInterface::toggleAction());
             }},
            {"press action",
             [&](QAbstractButton *, QAbstractButton *to) {
                 doAction(to, QAccessibleActionInterface::pressAction());
             }},
            {"Tab and Space",
             [](QAbstractButton *from, QAbstractButton *to) {
                 from->setFocus(Qt::TabFocusReason);
                 // Other widgets may take focus on the way, so Tab is repeated until the wanted
                 // button has it. The ASSERT ends the walk when a Tab moves nothing, which would
                 // otherwise loop for good.
                 while (QApplication::focusWidget() != to) {
                     QWidget *before = QApplication::focusWidget();
                     QTest::keyClick(before, Qt::Key_Tab);
                     ASSERT_NE(QApplication::focusWidget(), before);
                 }
                 QTest::keyClick(to, Qt::Key_Space);
             }},
    };
    ChatController &controller = m_harness.make();
    show(controller);
    const auto providers = allCases<CloudAIProvider>();
    const auto segment = [&](CloudAIProvider provider) {
        return child<QAbstractButton>(cloudAIProvider::id(provider));
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Walks neighbouring pairs: with providers A, B and C it goes from A to B and then from B
        // to C. The first provider is thus a starting point but not a target.
        for (size_t i = 1; i < providers.size(); ++i) {
            const CloudAIProvider from = providers[i - 1], to = providers[i];
            // The start is set in the settings, not by a click, so the page has to follow. As it
            // differs from the target, the wait below cannot pass before the choice is made.
            controller.cloudSettings().selectCloudProvider(from);
            c.choose(segment(from), segment(to));
            ASSERT_TRUE(test::waitUntil([&] {
                return controller.cloudSettings().cloudProvider() == to;
            })) << cloudAIProvider::id(to).toStdString();
            // Looks at all the buttons, not just the chosen one, so a former choice that stays
            // checked is caught.
            for (CloudAIProvider provider : providers) {
                QAccessibleInterface *accessible
                        = QAccessible::queryAccessibleInterface(segment(provider));
                EXPECT_EQ(accessible->role(), QAccessible::RadioButton);
                EXPECT_EQ(bool(accessible->state().checked), provider == to)
                        << cloudAIProvider::id(provider).toStdString();
            }
        }
    }
}

// The colour is worked out from the wording of the status alone. In these cases 无效 or 失败 makes it
// orange, while 有效, one character away, and 无法 leave it secondary. Rewording a status can
// therefore change its colour.
TEST(CloudAPIStatusColor, OrangeOnlyForInvalidOrFailed)
{
    const std::vector<std::pair<QString, ColorRole>> cases = {
            {u"请输入有效的模型名称。"_s, ColorRole::secondary},
            {u"请输入 API 密钥。"_s, ColorRole::secondary},
            {u"API 密钥已保存并启用，可以直接开始聊天。"_s, ColorRole::secondary},
            {u"API 密钥无效或没有访问权限。"_s, ColorRole::orange},
            {u"模型名称无效，请检查在线 API 设置。"_s, ColorRole::orange},
            {u"在线模型请求失败（状态码 500）。"_s, ColorRole::orange},
            {u"无法安全保存 Nimbra 登录状态。"_s, ColorRole::secondary},
    };
    for (const auto &[status, role] : cases)
        EXPECT_EQ(CloudAPISettingsView::statusColorRole(status), role) << status.toStdString();
}
