// The first-run setup sheet with a real chat controller: leaving it, the permission rows and
// their actions, and the install button.
#include "design/ColorRole.h"
#include "design/Theme.h"
#include "app/setup/FirstRunSetupView.h"
#include "assistant/ComputerPermissionStore.h"
#include "chat/ChatHarness.h"
#include "support/RecordingSettingsOpener.h"

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace nimbra;
using namespace Qt::StringLiterals;

namespace {

// What the system would answer, changeable while the sheet is open.
struct Permissions {
    // An atomic cannot be copied, which is why the probe lambdas in the fixture convert with
    // bool(...) before returning.
    std::atomic<bool> accessibility = false;
    std::atomic<bool> screenCapture = false;
    std::atomic<bool> microphone = false;
};

class FirstRunSetupTest : public ::testing::Test {
protected:
    // The theme is shared by the whole process, and some tests switch it to dark. Setting it here
    // gives each test the same start even when the one before stopped early.
    void SetUp() override { Theme::shared().apply(AppAppearance::light, BrandAccent::teal); }
    void TearDown() override { m_view.reset(); }

    // Each call builds a new store, but its lambdas read m_system when they are called, so a test
    // can change an answer under an open sheet. The opener is shared by these stores, so opened()
    // adds up over several sheets.
    ComputerPermissionStore computer()
    {
        return ComputerPermissionStore(
                {
                        .accessibilityTrusted = [this] { return bool(m_system.accessibility); },
                        .screenCaptureAllowed = [this] { return bool(m_system.screenCapture); },
                },
                m_settings);
    }
    QList<SystemSettingsOpener::Pane> opened() const { return m_settings->opened(); }

    // Called by open() for each new sheet. The display kind and the settings flag are handed over
    // at that moment, so a test sets them before open(), while the permission answers stay live
    // through the lambdas.
    PermissionSources sources()
    {
        return {.microphone = microphone(),
                .computer = computer(),
                .display = m_display,
                .hasSettingsProgram = m_hasSettingsProgram};
    }

    // The request answers at once, on the calling thread, with the current value of
    // m_system.microphone. The test of late answers replaces this with a thread of its own.
    MicrophoneAccess microphone()
    {
        return {.isAllowed = [this] { return bool(m_system.microphone); },
                .request =
                        [this](std::function<void(bool)> answer) {
                            ++m_microphoneRequests;
                            answer(m_system.microphone);
                        }};
    }

    // Builds a new sheet and then drops the previous one, so a reference from an earlier call is
    // dead afterwards. It returns once the window is exposed, because the tests go on to check
    // visibility and geometry.
    FirstRunSetupView &open(ChatController &controller)
    {
        m_view = std::make_unique<FirstRunSetupView>(
                &controller.capabilities(), &controller.cloudSettings(),
                &controller.voice().speechController(), [this] { ++m_completions; }, sources());
        m_view->open();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(m_view.get()));
        return *m_view;
    }

    // Finds a descendant by object name and type, in the whole sheet when no parent is given. The
    // check cannot be an ASSERT, which needs a function returning void, so a miss is reported and
    // null still comes back.
    template<typename T = QWidget>
    T *child(const QString &name, QWidget *in = nullptr) const
    {
        T *found = (in ? in : m_view.get())->findChild<T *>(name);
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }

    Permissions m_system;
    DisplayKind m_display = DisplayKind::x11;
    bool m_hasSettingsProgram = true;
    std::shared_ptr<test::RecordingSettingsOpener> m_settings
            = std::make_shared<test::RecordingSettingsOpener>();
    int m_microphoneRequests = 0;
    int m_completions = 0;
    std::unique_ptr<FirstRunSetupView> m_view;
};

// The colour of a symbol's most opaque pixel, without its alpha.
QRgb inkColor(const QImage &image)
{
    // Edge pixels of a drawn symbol are partly transparent and hold less exact colour, so the most
    // opaque one is taken. With alphas 0, 120, 255, 255 the first 255 wins, as the comparison is
    // strict. An empty or fully transparent image gives black.
    QColor best(Qt::transparent);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.alpha() > best.alpha())
                best = pixel;
        }
    }
    best.setAlpha(255);
    return best.rgb();
}

} // namespace

// Tries the user's ways out one after another, then counts completions for Return from several
// focus places. Completing and closing are separate: the callback is counted while the sheet stays
// visible, and it goes when close() is called from code.
TEST_F(FirstRunSetupTest, OnlyEnterNimbraLeavesAndReturnReachesItFromAnywhere)
{
    test::ChatHarness harness;
    ChatController &controller = harness.make();
    controller.cloudSettings().selectCloudProvider(
            CloudAIProvider::kimi); // so the key field is there
    FirstRunSetupView &view = open(controller);
    EXPECT_FALSE(view.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_EQ(view.size(), QSize(720, 650));

    // Whatever the user tries, the sheet stays and nothing completes.
    QTest::keyClick(&view, Qt::Key_Escape);
    view.reject();
    QCloseEvent windowManagerClose; // reaches the widget as the user's own close
    QCoreApplication::sendEvent(view.windowHandle(), &windowManagerClose);
    QCoreApplication::processEvents();
    EXPECT_TRUE(view.isVisible());
    EXPECT_EQ(m_completions, 0);

    // Return, straight away and with nothing set up, from wherever the focus is.
    const QStringList focusTargets = {u"firstRunSetup"_s, u"apiKeyField"_s, u"recheckButton"_s,
                                      u"privacySettingsButton"_s, u"installButton"_s};
    for (const QString &name : focusTargets) {
        SCOPED_TRACE(name.toStdString());
        // A child lookup searches descendants and does not include the sheet itself, so the
        // sheet's own name has to be handled apart.
        QWidget *target = name == u"firstRunSetup"_s ? &view : child(name);
        ASSERT_NE(target, nullptr);
        // Compared for each target by itself, so a place where Return does nothing, or completes
        // twice, is reported under its own name instead of being hidden in a total.
        const int before = m_completions;
        QTest::keyClick(target, Qt::Key_Return);
        EXPECT_EQ(m_completions, before + 1);
    }
    EXPECT_FALSE(controller.capabilities().isInstallingVisionModel())
            << "Return never pressed another button";
    EXPECT_TRUE(view.isVisible()) << "the sheet leaves when its owner removes it";

    child<QPushButton>(u"finishButton"_s)->click();
    // Five Return presses, one for each focus target, and this click make 6.
    EXPECT_EQ(m_completions, int(focusTargets.size()) + 1);
    view.close(); // the owner's close is honoured
    EXPECT_FALSE(view.isVisible());
}

// Each row states what holds on this desktop, and why a permission cannot be had; nothing on
// the card is a button that could do nothing here.
TEST_F(FirstRunSetupTest, PermissionRowsStateWhatThisDesktopAllows)
{
    const QString noInput = u"Wayland 桌面不允许应用模拟点击和输入。"_s;
    const QString noScreen = u"Wayland 桌面不允许应用读取屏幕。"_s;
    const QString noMicrophone = u"没有可以打开的麦克风。"_s;
    // The display and the four flags are what the desktop offers. The three strings are what the
    // rows should say about it, and the test derives the state text, colour and symbol of a row
    // from whether its string is empty.
    struct Case {
        const char *name;
        DisplayKind display;
        bool xtest, x11Screen, microphone, settingsProgram;
        QString accessibility, screen, microphoneReason; // empty: allowed
    };
    const std::vector<Case> cases = {
            {"X11 with a microphone", DisplayKind::x11, true, true, true, true, {}, {}, {}},
            {"X11 without a microphone or settings",
             DisplayKind::x11,
             true,
             true,
             false,
             false,
             {},
             {},
             noMicrophone},
            {"X11 without XTEST",
             DisplayKind::x11,
             false,
             true,
             true,
             true,
             u"X 服务器没有 XTEST 扩展，无法模拟点击和输入。"_s,
             {},
             {}},
            // XWayland answers for its own windows only.
            {"Wayland through XWayland",
             DisplayKind::wayland,
             true,
             true,
             true,
             true,
             noInput,
             noScreen,
             {}},
            {"Wayland, nothing", DisplayKind::wayland, false, false, false, false, noInput,
             noScreen, noMicrophone},
            {"no desktop", DisplayKind::none, false, false, false, true,
             u"没有 X11 桌面，无法模拟点击和输入。"_s, u"没有 X11 桌面，无法读取屏幕。"_s,
             noMicrophone},
    };
    struct Row {
        QString name, title, detail;
    };
    const std::vector<Row> rows = {
            {u"accessibilityRow"_s, u"辅助功能"_s, u"点击、输入和操作其他应用"_s},
            {u"screenCaptureRow"_s, u"屏幕与系统音频录制"_s, u"看见屏幕并判断下一步"_s},
            {u"microphoneRow"_s, u"麦克风"_s, u"听取语音指令与语音通话"_s},
    };
    test::ChatHarness harness;
    ChatController &controller = harness.make();
    // The colours depend on the theme, so the six cases run once in light and once in dark, which
    // makes twelve sheets. The theme is applied before each sheet is built.
    for (AppAppearance appearance : {AppAppearance::light, AppAppearance::dark}) {
        Theme::shared().apply(appearance);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            // These fields have to be set before open(), since the sheet reads its permissions
            // when it is shown and does not follow later changes by itself.
            m_system.accessibility = c.xtest;
            m_system.screenCapture = c.x11Screen;
            m_system.microphone = c.microphone;
            m_display = c.display;
            m_hasSettingsProgram = c.settingsProgram;
            open(controller);
            // Same order as the rows above, because the loop pairs the two by index.
            const QString reasons[] = {c.accessibility, c.screen, c.microphoneReason};
            for (size_t i = 0; i < rows.size(); ++i) {
                SCOPED_TRACE(rows[i].name.toStdString());
                QWidget *row = child(rows[i].name);
                // Has to stop the test: with a null row the lookups below would search the whole
                // sheet and could pass on another row's labels.
                ASSERT_NE(row, nullptr);
                // The expectation comes from the reason and not from the probe. In the XWayland
                // case the three probes answer true, yet the first two rows must be orange with a
                // reason and just the microphone row green.
                const bool allowed = reasons[i].isEmpty();
                EXPECT_EQ(child<QLabel>(u"title"_s, row)->text(), rows[i].title);
                EXPECT_EQ(child<QLabel>(u"detail"_s, row)->text(), rows[i].detail);
                auto *state = child<QLabel>(u"state"_s, row);
                auto *symbol = child<QLabel>(u"symbol"_s, row);
                auto *reason = child<QLabel>(u"reason"_s, row);
                const ColorRole role = allowed ? ColorRole::green : ColorRole::orange;
                EXPECT_EQ(state->text(), allowed ? u"已允许"_s : u"未允许"_s);
                EXPECT_EQ(state->palette().color(QPalette::WindowText), colorForRole(role));
                // The property tells which symbol was chosen, and the pixel check after it tells
                // in which colour it was really painted. Either could be wrong while the other is
                // right.
                EXPECT_EQ(symbol->property("symbolName").toString(),
                          allowed ? u"checkmark.circle.fill"_s : u"exclamationmark.circle.fill"_s);
                EXPECT_EQ(inkColor(symbol->pixmap().toImage()), colorForRole(role).rgb())
                        << "the symbol is drawn in the state's colour";
                EXPECT_EQ(reason->isVisible(), !allowed);
                // Holds for allowed rows too: their reason label must be empty as well as hidden.
                EXPECT_EQ(reason->text(), reasons[i]);
                EXPECT_TRUE(row->findChildren<QAbstractButton *>().isEmpty())
                        << "nothing to grant on Linux";
            }
            // Without a settings program the button would have nothing to start, so it is hidden.
            // Checking again needs no program, so that button stays in each case.
            EXPECT_EQ(child(u"privacySettingsButton"_s)->isVisible(), c.settingsProgram);
            EXPECT_TRUE(child(u"recheckButton"_s)->isVisible());
        }
    }
    Theme::shared().apply(AppAppearance::light);
    // The opener and the request counter live in the fixture, so these two checks cover the twelve
    // sheets together.
    EXPECT_TRUE(opened().isEmpty()) << "reading asks for nothing";
    EXPECT_EQ(m_microphoneRequests, 0);
}

// Changes the system's answers behind an open sheet and follows when the rows notice: not by
// themselves, but after the re-check button and after the same sheet is hidden and opened again.
TEST_F(FirstRunSetupTest, RecheckReadsAgainAndPrivacyOpensItsPage)
{
    test::ChatHarness harness;
    ChatController &controller = harness.make();
    FirstRunSetupView &view = open(controller);
    // Reads the label as shown and not the model, so a model that updates without telling the view
    // would be caught.
    const auto state
            = [&](const QString &row) { return child<QLabel>(u"state"_s, child(row))->text(); };
    EXPECT_EQ(state(u"microphoneRow"_s), u"未允许"_s);

    // Changed outside: only a re-check or a new showing reads it again.
    m_system.accessibility = m_system.screenCapture = m_system.microphone = true;
    // The system now allows the microphone, but the row still has the old text. This makes sure
    // that the button below is what brings the change.
    EXPECT_EQ(state(u"microphoneRow"_s), u"未允许"_s);
    child<QPushButton>(u"recheckButton"_s)->click();
    for (const QString &row : {u"accessibilityRow"_s, u"screenCaptureRow"_s, u"microphoneRow"_s})
        EXPECT_EQ(state(row), u"已允许"_s) << row.toStdString();
    // Goes back from allowed to denied, so a sheet that merely kept its last text would fail after
    // the second showing.
    m_system.microphone = false;
    view.hide();
    view.open();
    EXPECT_FALSE(view.permissions()->microphoneAllowed()) << "read again when shown";
    EXPECT_EQ(state(u"microphoneRow"_s), u"未允许"_s);

    // Read after a re-check and a second showing, so neither of them may have opened a settings
    // page. The list then holds the one pane from the click.
    EXPECT_TRUE(opened().isEmpty());
    child<QPushButton>(u"privacySettingsButton"_s)->click();
    EXPECT_EQ(opened(), QList{SystemSettingsOpener::Pane::privacy});
}

// Works on the checklist model alone, without a sheet. The answer comes in on a foreign thread,
// and the model has to carry it over to its own thread before it changes its value and emits the
// signal.
TEST_F(FirstRunSetupTest, MicrophoneAnswerIsWrittenOnTheMainThread)
{
    QThread *answeredOn = nullptr;
    // Has to be joined before it is assigned again or destroyed, as a std::thread that is still
    // joinable ends the program in both cases. Hence a join after each of the two requests.
    std::thread system;
    // The call needs this->, because the new variable already hides the method of the same name
    // within its own initializer.
    PermissionSources sources = this->sources();
    // The plain read stays false, so the value can turn true through the answer alone.
    sources.microphone = {.isAllowed = [] { return false; },
                          .request =
                                  [&](std::function<void(bool)> answer) {
                                      // The system answers later, on a thread of its own.
                                      system = std::thread([answer] { answer(true); });
                                  }};
    PermissionChecklistModel model(sources);
    // A direct connection runs the lambda on the thread that emits, which is what has to be
    // recorded. A queued one would run on the model's thread wherever the signal came from and so
    // prove nothing.
    QObject::connect(
            &model, &PermissionChecklistModel::microphoneAllowedChanged, &model,
            [&] { answeredOn = QThread::currentThread(); }, Qt::DirectConnection);
    model.requestMicrophoneAccess();
    // After the join the answer has surely been handed over. No events have run on this thread
    // since, so the model must still say false, and the wait below then lets the change through.
    system.join();
    EXPECT_FALSE(model.microphoneAllowed()) << "not written from the answering thread";
    ASSERT_TRUE(test::waitUntil([&] { return model.microphoneAllowed(); }));
    EXPECT_EQ(answeredOn, QCoreApplication::instance()->thread());

    // An answer that arrives after the sheet is gone is dropped.
    auto gone = std::make_unique<PermissionChecklistModel>(sources);
    gone->requestMicrophoneAccess();
    // The thread may answer just before or just after this reset. Either way the answer must not
    // reach the destroyed model.
    gone.reset();
    system.join();
    // Gives a call that is still queued for the dead model its chance to run. No expectation
    // follows, as a mistake would show up as a crash.
    QCoreApplication::processEvents();
}

// One press has to start three installs. Vision and voice are replaced by functions that count or
// record, while the image download runs for real and fails quickly. The counts are read after the
// end, so a late second start is seen too.
TEST_F(FirstRunSetupTest, InstallButtonStartsTheThreeInstallsOnce)
{
    test::ChatHarness harness;
    // The vision install runs on another thread: it blocks until released, while the test goes on
    // past the click. The counter and the flag are shared with it and therefore atomic.
    std::atomic<int> visionInstalls = 0;
    std::atomic<bool> release = false;
    QStringList voiceDownloads;
    harness.customize = [&](ChatServices &services) {
        services.installComputerAssistant = [&](const auto &, const auto &) {
            ++visionInstalls;
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return tl::expected<QString, InstallFailure>(harness.runtime.root());
        };
        services.downloadVoiceModel = [&](const QString &root) { voiceDownloads.append(root); };
    };
    // Without the environment's Python the image download ends at once, as a failure.
    QFile::remove(harness.runtime.root() + u"/.venv/bin/python"_s);
    qputenv("NIMBRA_STANDIN_DOCTOR", "fail"); // the computer assistant is not installed yet
    ChatController &controller = harness.make();
    // The first readiness check has to finish while the variable is still set, otherwise it could
    // find the assistant installed. The variable is then removed, as it belongs to the whole
    // process and later tests would see it.
    ASSERT_TRUE(test::waitUntil(
            [&] {
                return controller.capabilities().overallCapabilityReadiness()
                        != CapabilityReadiness::checking;
            },
            30000));
    qunsetenv("NIMBRA_STANDIN_DOCTOR");
    // Confirms the starting point: vision still has to be installed when the button is pressed.
    ASSERT_NE(controller.capabilities().capabilityStatuses().value(LocalCapability::vision),
              CapabilityReadiness::ready);
    // Collects each published status. The image install fails so soon that its first text may
    // already be replaced by the time the test looks at the current one.
    QStringList imageStatuses;
    QObject::connect(&controller.capabilities(), &LocalCapabilities::imageModelInstallStatusChanged,
                     &controller, [&] {
                         imageStatuses.append(controller.capabilities().imageModelInstallStatus());
                     });
    open(controller);

    child<QPushButton>(u"installButton"_s)->click();
    // Sure to be seen, because the replaced install cannot end before release is set.
    EXPECT_TRUE(controller.capabilities().isInstallingVisionModel());
    EXPECT_EQ(controller.capabilities().visionModelInstallStatus(), u"正在准备电脑助手能力…"_s);
    // value(0) gives an empty string when nothing was published, so a missing status fails the
    // comparison instead of reading past the end of the list.
    EXPECT_EQ(imageStatuses.value(0), u"正在连接模型仓库…"_s);
    EXPECT_EQ(voiceDownloads, QStringList{harness.runtime.root()});
    release = true;
    ASSERT_TRUE(test::waitUntil(
            [&] {
                return !controller.capabilities().isInstallingVisionModel()
                        && !controller.capabilities().isInstallingImageModel();
            },
            30000));
    EXPECT_EQ(visionInstalls, 1);
    EXPECT_EQ(imageStatuses.count(u"正在连接模型仓库…"_s), 1);
    EXPECT_EQ(voiceDownloads.size(), 1);
}

// Leads the vision install through three stages and compares the sheet at each: running without a
// fraction, running at a half, and failed. The counter allowed holds the install at a stage until
// the checks for it are done.
TEST_F(FirstRunSetupTest, InstallRowsShowTheStatusAndProgressTheControllerPublishes)
{
    test::ChatHarness harness;
    std::atomic<int> allowed = 0; // how far the install may go
    harness.customize = [&](ChatServices &services) {
        services.installComputerAssistant = [&](const auto &onProgress, const auto &onFraction) {
            // Blocks the installing thread, not the test. The comparison is "less than", so a
            // counter that is already past the step lets the install through at once.
            const auto waitFor = [&](int step) {
                while (allowed < step)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            };
            onProgress(u"正在安装电脑助手运行组件…"_s);
            onFraction(std::nullopt);
            waitFor(1);
            onProgress(u"正在下载日常回答模型 · 已缓存 1.1 GB / 预计 2.2 GB"_s);
            onFraction(0.5);
            waitFor(2);
            // Ends as a failure that names its step, so the last checks can tell a kept outcome
            // from a cleared row.
            return tl::expected<QString, InstallFailure>(tl::unexpected(InstallFailure(
                    LocalRuntimeInstallError::commandFailed(u"日常回答模型下载"_s))));
        };
        services.downloadVoiceModel = [](const QString &) {};
    };
    // Without the environment's Python the image download ends at once, as a failure.
    QFile::remove(harness.runtime.root() + u"/.venv/bin/python"_s);
    qputenv("NIMBRA_STANDIN_DOCTOR", "fail"); // the computer assistant is not installed yet
    ChatController &controller = harness.make();
    ASSERT_TRUE(test::waitUntil(
            [&] {
                return controller.capabilities().overallCapabilityReadiness()
                        != CapabilityReadiness::checking;
            },
            30000));
    qunsetenv("NIMBRA_STANDIN_DOCTOR");
    FirstRunSetupView &view = open(controller);
    QWidget *vision = child(u"visionInstallProgress"_s);
    QWidget *image = child(u"imageInstallProgress"_s);
    const auto status = [&](QWidget *row) { return child<QLabel>(u"status"_s, row)->text(); };
    const auto bar = [&](QWidget *row) { return child<QProgressBar>(u"progress"_s, row); };
    EXPECT_FALSE(vision->isVisible()) << "nothing to report before an install";
    EXPECT_FALSE(image->isVisible());

    child<QPushButton>(u"installButton"_s)->click();
    ASSERT_TRUE(test::waitUntil([&] {
        return controller.capabilities().visionModelInstallStatus()
                == u"正在安装电脑助手运行组件…"_s;
    }));
    EXPECT_TRUE(vision->isVisible());
    EXPECT_EQ(status(vision), controller.capabilities().visionModelInstallStatus());
    EXPECT_TRUE(bar(vision)->isVisible());
    // A progress bar whose minimum and maximum are both 0 shows a busy animation, Qt's way of
    // saying that the length is unknown.
    EXPECT_EQ(bar(vision)->maximum(), 0) << "no fraction: a bar without an end";

    allowed = 1;
    // Waits for the fraction because it is reported after the text, so the text of this stage has
    // arrived as well. The numbers agree: 1.1 of 2.2 GB is 0.5.
    ASSERT_TRUE(test::waitUntil(
            [&] { return controller.capabilities().visionModelInstallProgress() == 0.5; }));
    EXPECT_EQ(status(vision), u"正在下载日常回答模型 · 已缓存 1.1 GB / 预计 2.2 GB"_s);
    EXPECT_GT(bar(vision)->maximum(), 0);
    // Compared as a share of the maximum, which leaves the bar's scale open: a bar up to 1000
    // would have to stand at 500.
    EXPECT_EQ(bar(vision)->value(), bar(vision)->maximum() / 2);

    // The image install has ended meanwhile: its outcome stays, its bar goes.
    ASSERT_TRUE(test::waitUntil([&] { return !controller.capabilities().isInstallingImageModel(); },
                                30000));
    EXPECT_TRUE(image->isVisible());
    EXPECT_EQ(status(image), u"安装失败，请检查网络后重试"_s);
    EXPECT_FALSE(bar(image)->isVisible());

    // Pictures are taken just when the variable names a folder. The folder has to exist, since
    // save() does not create it and its result is not looked at.
    const QString folder = qEnvironmentVariable("NIMBRA_SNAPSHOTS");
    if (!folder.isEmpty()) {
        auto *scroll = child<QScrollArea>(u"cardsScrollArea"_s);
        scroll->ensureWidgetVisible(image);
        view.grab().save(folder + u"/first-run-installing.png"_s);
    }

    allowed = 2;
    ASSERT_TRUE(test::waitUntil(
            [&] { return !controller.capabilities().isInstallingVisionModel(); }, 30000));
    // The whole text is compared with what the controller published. The next check then makes
    // sure that this text speaks of a failure.
    EXPECT_EQ(status(vision), controller.capabilities().visionModelInstallStatus());
    EXPECT_TRUE(status(vision).contains(u"失败"_s));
    EXPECT_FALSE(bar(vision)->isVisible());
}

// Scrolls the cards from top to bottom and checks that the header, the footer and the size of the
// sheet stay as they were.
TEST_F(FirstRunSetupTest, OnlyTheMiddleScrolls)
{
    test::ChatHarness harness;
    ChatController &controller = harness.make();
    controller.cloudSettings().selectCloudProvider(
            CloudAIProvider::deepSeek); // the tallest content
    FirstRunSetupView &view = open(controller);
    auto *scroll = child<QScrollArea>(u"cardsScrollArea"_s);
    QWidget *header = child(u"header"_s);
    QWidget *footer = child(u"footer"_s);
    // Without content taller than the viewport there is nothing to scroll and the checks below
    // would mean nothing, so the test stops here.
    ASSERT_GT(scroll->widget()->height(), scroll->viewport()->height());
    const QRect headerAt = header->geometry(), footerAt = footer->geometry();
    EXPECT_EQ(headerAt.top(), 0);
    // QRect::bottom() is top + height - 1, so a footer flush with the lower edge of a sheet 650
    // high ends at 649.
    EXPECT_EQ(footerAt.bottom(), view.height() - 1);

    const QWidget *card = child(u"installCard"_s);
    // Taken in the sheet's coordinates. The card's own geometry is relative to its parent, which
    // moves along with it, and would not show the scrolling.
    const QPoint cardBefore = card->mapTo(&view, QPoint());
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    EXPECT_LT(card->mapTo(&view, QPoint()).y(), cardBefore.y());
    EXPECT_EQ(header->geometry(), headerAt);
    EXPECT_EQ(footer->geometry(), footerAt);
    EXPECT_EQ(view.size(), QSize(720, 650));

    // Pictures for a look by eye: NIMBRA_SNAPSHOTS=<folder>.
    const QString folder = qEnvironmentVariable("NIMBRA_SNAPSHOTS");
    if (folder.isEmpty())
        return;
    for (AppAppearance appearance : {AppAppearance::light, AppAppearance::dark}) {
        Theme::shared().apply(appearance);
        const QString scheme = appearance == AppAppearance::dark ? u"dark"_s : u"light"_s;
        QCoreApplication::processEvents(); // windows take the new palette through the loop
        // Takes the top and the bottom of the cards. The position is part of the name, so the
        // first dark picture becomes first-run-dark-0.png and the two do not overwrite each other.
        for (int position : {0, scroll->verticalScrollBar()->maximum()}) {
            scroll->verticalScrollBar()->setValue(position);
            view.grab().save(folder + u"/first-run-"_s + scheme + u'-' + QString::number(position)
                             + u".png"_s);
        }
    }
    Theme::shared().apply(AppAppearance::light);
}

// A fresh home: no runtime project resolves until the vision install has made its environment.
// One press leaves all three ready, offline, with the real installer and the stand-in runtime.
TEST_F(FirstRunSetupTest, OnePressOnAFreshHomeInstallsAllThreeOffline)
{
    // These three are declared before the harness and so outlive it. HF_HUB_CACHE and HF_HOME
    // decide where the Hugging Face tools keep their files, and a value from the machine would
    // lead the installs away from the test's own home.
    const test::ScopedEnvironmentVariable noSource("NIMBRA_HF_SOURCE", std::nullopt);
    const test::ScopedEnvironmentVariable noCache("HF_HUB_CACHE", std::nullopt);
    const test::ScopedEnvironmentVariable noHubHome("HF_HOME", std::nullopt);
    test::ChatHarness harness(/*handMadeEnvironment*/ false);
    harness.customize = [&](ChatServices &services) {
        // Asks the locator again on each call, so the answer can change from nothing to a folder
        // once the vision install has made the environment. A root worked out once here would stay
        // empty.
        services.projectRoot
                = [locator = harness.runtime.locator()] { return locator.resolvedProjectRoot(); };
        // Turns the installer's result around: the service expects an error text, so success
        // becomes nullopt and a failure its description.
        services.speech.installVoiceSupport = [](const QString &root) -> std::optional<QString> {
            auto installed = LocalRuntimeInstaller::installVoiceSupport(root);
            return installed ? std::nullopt : std::optional(describe(installed.error()));
        };
    };
    ChatController &controller = harness.make();
    LocalCapabilities &capabilities = controller.capabilities();
    LocalSpeechController &speech = controller.voice().speechController();
    // Confirms the fresh start. If a root were found already, the other installs would have no
    // reason to wait.
    ASSERT_FALSE(harness.runtime.locator().resolvedProjectRoot());
    QStringList imageStatuses;
    QObject::connect(&capabilities, &LocalCapabilities::imageModelInstallStatusChanged, &controller,
                     [&] { imageStatuses.append(capabilities.imageModelInstallStatus()); });
    open(controller);
    const auto status
            = [&](const QString &row) { return child<QLabel>(u"status"_s, child(row))->text(); };

    child<QPushButton>(u"installButton"_s)->click();
    EXPECT_TRUE(capabilities.isInstallingVisionModel());
    // Image and voice need the environment that the vision install is about to make, so both rows
    // have to say that they are waiting.
    EXPECT_EQ(status(u"imageInstallProgress"_s), u"照片理解安装完成后开始"_s);
    EXPECT_EQ(status(u"voiceInstallProgress"_s), u"照片理解安装完成后开始"_s);
    child<QPushButton>(u"installButton"_s)->click(); // a second press starts nothing more

    // Waiting for the runtime counts as unfinished, because the three install flags alone could be
    // false together between the end of vision and the start of the others. The readiness check
    // has to end too, as the vision status is read next.
    ASSERT_TRUE(test::waitUntil(
            [&] {
                return !capabilities.isInstallingVisionModel()
                        && !capabilities.isInstallingImageModel() && !speech.isDownloadingModel()
                        && !capabilities.isWaitingForRuntime()
                        && capabilities.overallCapabilityReadiness()
                        != CapabilityReadiness::checking;
            },
            600000));
    EXPECT_EQ(capabilities.capabilityStatuses().value(LocalCapability::vision),
              CapabilityReadiness::ready);
    // Both are asked directly and not through the sheet, so the texts below are backed by what the
    // services themselves find.
    EXPECT_TRUE(ImageGenerationService::modelIsDownloaded());
    EXPECT_TRUE(LocalSpeechController::modelIsDownloaded());
    EXPECT_EQ(status(u"visionInstallProgress"_s), u"安装完成，电脑助手可以离线回答并理解屏幕"_s);
    EXPECT_EQ(status(u"imageInstallProgress"_s), u"安装完成，可以离线生图"_s);
    EXPECT_EQ(status(u"voiceInstallProgress"_s), u"语音模型已下载"_s);
    // Two presses, one start: the second press came while the image install was still waiting and
    // must not have lined up another.
    EXPECT_EQ(imageStatuses.count(u"正在连接模型仓库…"_s), 1);
    EXPECT_FALSE(controller.generation().errorMessage()) << "nothing went behind the sheet";
}

// When the vision install fails, the image and voice installs do not start, and the sheet says
// what failed; nothing lands behind it.
TEST_F(FirstRunSetupTest, AFailedVisionInstallStartsNeitherOtherInstall)
{
    test::ChatHarness harness(/*handMadeEnvironment*/ false);
    std::atomic<bool> release = false;
    harness.customize = [&](ChatServices &services) {
        services.projectRoot
                = [locator = harness.runtime.locator()] { return locator.resolvedProjectRoot(); };
        // Held until release, so the sheet can be checked while the other two installs are
        // waiting, and then failed.
        services.installComputerAssistant = [&](const auto &, const auto &) {
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return tl::expected<QString, InstallFailure>(tl::unexpected(
                    InstallFailure(LocalRuntimeInstallError::commandFailed(u"运行组件安装"_s))));
        };
    };
    ChatController &controller = harness.make();
    LocalCapabilities &capabilities = controller.capabilities();
    // The spies are connected before the press, so even an install that started and ended between
    // two checks would leave a count.
    QSignalSpy imageStarts(&capabilities, &LocalCapabilities::isInstallingImageModelChanged);
    QSignalSpy voiceStarts(&controller.voice().speechController(),
                           &LocalSpeechController::isDownloadingModelChanged);
    FirstRunSetupView &view = open(controller);
    child<QPushButton>(u"installButton"_s)->click();
    EXPECT_TRUE(child(u"voiceInstallProgress"_s)->isVisible()) << "waiting, and saying so";
    release = true;
    ASSERT_TRUE(test::waitUntil([&] { return !capabilities.isInstallingVisionModel(); }, 30000));
    harness.finishReading();

    // The runtime never came, so the waiting has to be given up after the failure. Otherwise the
    // two other rows would go on promising a start.
    EXPECT_FALSE(capabilities.isWaitingForRuntime());
    EXPECT_EQ(imageStarts.count(), 0);
    EXPECT_EQ(voiceStarts.count(), 0);
    QWidget *vision = child(u"visionInstallProgress"_s);
    EXPECT_TRUE(vision->isVisible());
    EXPECT_EQ(child<QLabel>(u"status"_s, vision)->text(), capabilities.visionModelInstallStatus());
    // The failure was built with the name of a step, and that name has to reach the user, so a
    // general failure text would not do.
    EXPECT_TRUE(capabilities.visionModelInstallStatus().contains(u"运行组件安装"_s));
    // These rows were shown while waiting. With nothing started they have no outcome to report, so
    // they go away again, while the vision row stays with its failure.
    EXPECT_FALSE(child(u"imageInstallProgress"_s)->isVisible());
    EXPECT_FALSE(child(u"voiceInstallProgress"_s)->isVisible());
    EXPECT_FALSE(controller.generation().errorMessage()) << "nothing went behind the sheet";
    EXPECT_TRUE(view.isVisible());
}
