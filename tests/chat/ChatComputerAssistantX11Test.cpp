// The computer assistant in the chat on a real X server (Xvfb with openbox), as the user meets it
// in agent mode: the screen attached to a question about it, an application opened from the
// scratch application folder, a message typed into the fake Doubao whose answer is read back by
// real text recognition, and the fake WeChat window read at once and at every tick.
#include "ChatHarness.h"
#include "ComputerAssistantWorld.h"

#include "assistant/Clipboard.h"
#include "assistant/DoubaoAutomation.h"
#include "assistant/ScreenCapturer.h"
#include "assistant/WindowTextReader.h"

#include "assistant/X11Fixtures.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImageReader>
#include <QScreen>

#include <gtest/gtest.h>

using namespace nimbra;
using namespace nimbra::test;
using namespace Qt::StringLiterals;

namespace {

// Text of the fake WeChat window, Chinese and Latin mixed. Each reading is checked against these
// lines in this order.
const QStringList weChatLines
        = {QStringLiteral("张三：明天几点出发"), QStringLiteral("Meet at the station"),
           QStringLiteral("李四：八点半见")};
// Contents of the window that must not be read. The WeChat test looks for "make test" in the
// recognised text to tell whether the wrong window was taken.
const QStringList otherLines = {QStringLiteral("Terminal"), QStringLiteral("make test")};

// Members are destroyed in reverse order of declaration, so the window manager outlives the
// harness, the scratch applications and the timers.
class ChatComputerAssistantX11Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip or a failed ASSERT in SetUp keeps the test body from running, so the bodies can
        // count on xcb and a ready window manager.
        if (QGuiApplication::platformName() != QLatin1StringView("xcb"))
            GTEST_SKIP() << "needs the xcb platform";
        m_windowManager = std::make_unique<WindowManager>();
        ASSERT_TRUE(m_windowManager->isReady()) << "openbox did not take the screen";
        // The second argument is the name a prompt uses ("打开计算器") and the reply repeats. The third
        // is what waitForLaunch() is asked about.
        applications.add(u"calculator.desktop"_s, "计算器", "calculator");
        applications.add(u"doubao.desktop"_s, "豆包", "doubao");
    }

    // The services as the application makes them, but for the applications, which are the
    // scratch folder's, the waits of the Doubao hand-off, which wait for what they are there for
    // (the window in front, the paste, the answer on the screen) rather than for their length,
    // and the timer, which the test ticks.
    ChatController &make(const FixtureWindow *doubao = nullptr)
    {
        // The hook is stored before harness.make() so that it is there when the controller is
        // built. It keeps the bare window pointer, so the window passed in must outlive the
        // controller's use of it.
        harness.customize = [this, doubao](ChatServices &services) {
            const ComputerPermissionStore permissions(ComputerPermissionStore::systemProbes(),
                                                      std::make_shared<RecordingSettingsOpener>());
            // The capturer is moved into the callback, and its typed failure is turned into the
            // text that description() gives.
            services.captureScreen = [capturer = ScreenCapturer(permissions)] {
                return capturer.captureCurrentScreen().map_error(
                        [](const ScreenCaptureFailure &failure) { return description(failure); });
            };
            // One desktop object serves the reader, both desktop arguments of the automation and
            // the focus wait, so they all ask the same view of the screen.
            const auto desktop = std::make_shared<X11Desktop>();
            const auto reader = std::make_shared<WindowTextReader>(
                    permissions, desktop, std::make_shared<TesseractTextRecognizer>());
            services.assistant.applications = applications.catalog();
            // Nothing to open: the test puts up the fake WeChat window itself.
            services.assistant.openWeChat = [] {};
            services.assistant.windowReader = reader;
            services.assistant.doubao = std::make_shared<DoubaoAutomation>(
                    permissions, std::make_shared<GuiClipboard>(), desktop, desktop,
                    [reader] { return reader->captureVisibleDoubaoText(); },
                    [doubao, desktop](DoubaoAutomation::Pause pause) {
                        using Pause = DoubaoAutomation::Pause;
                        // The cases after beforeHandOff dereference doubao, so a test whose prompt
                        // leads to a hand-off has to call make() with its window.
                        switch (pause) {
                        case Pause::beforeHandOff: break;
                        case Pause::focus:
                            // Raising a window on X11 is a request to the window manager that
                            // takes effect some time later, so the hand-off goes on only when the
                            // desktop reports the fake window as active.
                            sleepUntil([&] { return desktop->activeWindow() == doubao->id(); });
                            break;
                        case Pause::paste:
                            // The paste asks us for the clipboard's text, which the GUI thread
                            // serves meanwhile.
                            sleepUntil([&] {
                                // The old clipboard text is put back after the hand-off. If that
                                // happened before the window had fetched the message, the window
                                // could paste the old text instead.
                                return QFile::exists(doubao->statePath(QStringLiteral("pasted")));
                            });
                            break;
                        case Pause::betweenReadings:
                            sleepUntil([&] {
                                // The file stays once it is written, so later pauses between
                                // readings return at once.
                                return QFile::exists(doubao->statePath(QStringLiteral("answered")));
                            });
                            break;
                        }
                    });
            services.assistant.startTimer = timers.starter();
        };
        ChatController &controller = harness.make();
        // Sending empties the pending attachments, so their names are collected at every change.
        // The list only grows: a file still pending at a second change would be listed twice.
        QObject::connect(&controller.composer(), &Composer::pendingAttachmentsChanged, &controller,
                         [this, &controller] {
                             for (const PhotoAttachment &attachment :
                                  controller.composer().pendingAttachments())
                                 attached.append(attachment.filename);
                         });
        const QString workspace = harness.home.filePath(u"agent-workspace"_s);
        QDir().mkpath(workspace);
        // The preferences are copied, one field is changed and the whole set is written back,
        // which leaves the others as they were.
        WorkspacePreferences preferences = controller.workspaceSettings().preferences();
        preferences.agentWorkspacePath = workspace;
        controller.workspaceSettings().setPreferences(preferences);
        controller.composer().setMode(AnswerMode::agent);
        return controller;
    }

    // The messages of the selected conversation once it holds `count`.
    QList<WorkspaceMessage> messagesOnce(ChatController &controller, qsizetype count)
    {
        // Waiting for the count comes first, because the assistant adds several messages in turn.
        // A timeout is only an EXPECT failure and the list is still returned, so callers must
        // assert its size before indexing. More than `count` messages also end the wait, and that
        // same assertion catches them.
        EXPECT_TRUE(
                waitUntil([&] { return controller.conversationList().messages().size() >= count; },
                          4 * patience));
        EXPECT_TRUE(harness.waitForAnswer(4 * patience));
        harness.finishReading();
        return controller.conversationList().messages();
    }

    // A pointer, because the window manager may only be started once SetUp has checked the
    // platform.
    std::unique_ptr<WindowManager> m_windowManager;
    ChatHarness harness;
    // Built from harness.home, so it has to be declared after harness.
    ScratchApplications applications{harness.home.path()};
    ManualTimers timers;
    QStringList attached;
};

} // namespace

TEST_F(ChatComputerAssistantX11Test, LooksAtTheScreenAndOpensAnApplication)
{
    ChatController &controller = make();

    controller.generation().send(u"看看我的屏幕"_s);
    QList<WorkspaceMessage> messages = messagesOnce(controller, 2);
    EXPECT_EQ(attached, QStringList{u"当前屏幕.jpg"_s});
    ASSERT_EQ(messages.size(), 2);
    ASSERT_TRUE(messages[0].imageURL);
    QImageReader capture(messages[0].imageURL->toLocalFile());
    EXPECT_EQ(capture.format(), "jpeg");
    const QScreen *screen = QGuiApplication::primaryScreen();
    // The geometry is in device-independent pixels and the capture in real ones: at a ratio of 2,
    // a 1280×800 geometry must give a 2560×1600 picture.
    EXPECT_EQ(capture.size(), screen->geometry().size() * screen->devicePixelRatio());
    EXPECT_TRUE(messages[1].text.contains(u"图片大小："_s)) << "answered with the picture";

    // A fresh conversation starts the count from zero. In the old one the two earlier messages
    // would satisfy messagesOnce(…, 2) before the new request had done anything.
    controller.conversationList().newConversation();
    controller.generation().send(u"打开计算器"_s);
    messages = messagesOnce(controller, 2);
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages[1].text, u"已在电脑上打开 计算器。"_s);
    EXPECT_TRUE(applications.waitForLaunch(u"calculator"_s));
}

TEST_F(ChatComputerAssistantX11Test, AMessageReachesDoubaoAndItsAnswerComesBackToTheChat)
{
    FixtureWindow doubao(QStringLiteral("doubao"), {QStringLiteral("欢迎使用豆包")},
                         {QStringLiteral("--at"), QStringLiteral("40,40"), QStringLiteral("--chat"),
                          QStringLiteral("答：我随时都在")});
    FixtureWindow other(QStringLiteral("otherapp"), otherLines,
                        {QStringLiteral("--at"), QStringLiteral("760,300")});
    ASSERT_TRUE(doubao.isShown() && other.isShown());
    ASSERT_TRUE(WindowManager::raise(other)); // the hand-off brings Doubao to the front
    QGuiApplication::clipboard()->setText(QStringLiteral("原来的剪贴板内容"));
    ChatController &controller = make(&doubao);

    controller.generation().send(u"打开豆包，跟他说周末有空吗，然后告诉我他回答"_s);
    // The question, then four messages from the assistant: opened, sent, waiting, and the answer.
    const QList<WorkspaceMessage> messages = messagesOnce(controller, 5);
    ASSERT_EQ(messages.size(), 5);
    EXPECT_EQ(messages[1].text, u"已打开 豆包。"_s);
    EXPECT_EQ(messages[2].text, u"已在豆包中发送：周末有空吗"_s);
    EXPECT_EQ(messages[3].text, u"正在等待豆包回答…"_s);
    EXPECT_TRUE(messages[4].text.startsWith(u"豆包回答：\n"_s)) << messages[4].text.toStdString();
    // The prefix "豆包回答：\n" is six characters long, so mid(6) leaves just the recognised text.
    EXPECT_TRUE(readsInOrder(messages[4].text.mid(6), {QStringLiteral("答：我随时都在")}));
    // The whole file is compared, so a message sent twice or mixed with the old clipboard text
    // would fail here.
    EXPECT_EQ(test::readAll(doubao.statePath(QStringLiteral("received"))),
              QStringLiteral("周末有空吗\n").toUtf8());
    // The hand-off borrows the clipboard and must give back the text set before it.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("原来的剪贴板内容"));
    EXPECT_TRUE(applications.waitForLaunch(u"doubao"_s));
}

TEST_F(ChatComputerAssistantX11Test, ReadsTheWeChatWindowAtOnceAndAtEveryTick)
{
    FixtureWindow weChat(QStringLiteral("wechat"), weChatLines,
                         {QStringLiteral("--at"), QStringLiteral("20,20")});
    // In front, and titled like WeChat: the title must not count.
    FixtureWindow other(QStringLiteral("otherapp"), otherLines,
                        {QStringLiteral("--at"), QStringLiteral("700,300"),
                         QStringLiteral("--title"), QStringLiteral("微信 WeChat")});
    ASSERT_TRUE(weChat.isShown() && other.isShown());
    ASSERT_TRUE(WindowManager::raise(other));
    ChatController &controller = make();
    ComputerAssistant &assistant = controller.computerAssistant();
    // The spy is connected before the analysis is switched on, so the first reading is counted
    // too.
    QSignalSpy readings(&assistant, &ComputerAssistant::weChatWindowAnalysisChanged);
    const auto idle = [&] {
        return waitUntil([&] { return !assistant.isAnalyzingWeChatWindow(); }, 4 * patience);
    };

    assistant.setContinuousWeChatAnalysis(true);
    ASSERT_TRUE(idle());
    // Switching on reads once without any tick. If no reading came, the controller's error says
    // why.
    ASSERT_EQ(readings.size(), 1)
            << controller.generation().errorMessage().value_or(QString()).toStdString();
    ASSERT_TRUE(assistant.weChatWindowAnalysis());
    EXPECT_TRUE(readsInOrder(assistant.weChatWindowAnalysis()->recognizedText, weChatLines));
    // The other window is in front and has the WeChat title, so its text would show up here if the
    // choice went by either.
    EXPECT_FALSE(assistant.weChatWindowAnalysis()->recognizedText.contains(u"make test"_s));

    ASSERT_EQ(timers.running().size(), 1);
    // The interval is only checked. ManualTimers fires when the test calls tick(), so the four
    // seconds never pass.
    EXPECT_EQ(timers.running()[0]->interval, std::chrono::seconds(4));
    timers.running()[0]->tick();
    // The flag must already be up when tick() returns, otherwise idle() could return before the
    // second reading had begun.
    EXPECT_TRUE(assistant.isAnalyzingWeChatWindow());
    ASSERT_TRUE(idle());
    // The second reading is signalled although the text in the window is the same.
    EXPECT_EQ(readings.size(), 2);
    EXPECT_TRUE(readsInOrder(assistant.weChatWindowAnalysis()->recognizedText, weChatLines));

    assistant.setContinuousWeChatAnalysis(false);
    EXPECT_TRUE(timers.running().isEmpty());
}
