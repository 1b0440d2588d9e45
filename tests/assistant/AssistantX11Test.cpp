// The computer assistant on a real X server (Xvfb with openbox): the screen captured, fixture
// windows of "WeChat", "Doubao" and another application found by their class, pictured and read
// by real text recognition, and a message typed into the fake Doubao through the clipboard.
#include "assistant/Clipboard.h"
#include "assistant/DoubaoAutomation.h"
#include "assistant/ScreenCapturer.h"
#include "assistant/WindowTextReader.h"
#include "platform/JobPool.h"
#include "platform/Subprocess.h"

#include "support/RecordingSettingsOpener.h"
#include "support/TestSupport.h"

#include "X11Fixtures.h"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QImageReader>
#include <QScreen>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using namespace nimbra;
using namespace nimbra::test;
using namespace Qt::StringLiterals;

namespace {

class AssistantX11Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test's body from running, so on another platform nothing
        // touches the missing X server.
        if (QGuiApplication::platformName() != QLatin1StringView("xcb"))
            GTEST_SKIP() << "needs the xcb platform";
        m_windowManager = std::make_unique<WindowManager>();
        ASSERT_TRUE(m_windowManager->isReady()) << "openbox did not take the screen";
    }

    static bool raise(const FixtureWindow &window) { return WindowManager::raise(window); }

    // The probes are the system's real ones; the settings opener is the recording one, shared
    // through m_settings by each store made here.
    ComputerPermissionStore permissions() const
    {
        return ComputerPermissionStore(ComputerPermissionStore::systemProbes(), m_settings);
    }
    WindowTextReader reader() const
    {
        return WindowTextReader(permissions(), m_desktop,
                                std::make_shared<TesseractTextRecognizer>());
    }

    // The reading runs on a worker, as it does in the application; the GUI thread goes on.
    template<typename Work>
    auto onWorker(Work work)
    {
        // The job owns its copy of the work. The wait allows four times the usual patience and is
        // an EXPECT, as this function returns a value and so cannot use gtest's ASSERT macros.
        auto future = m_pool.run([work = std::move(work)](const JobStop &) { return work(); });
        EXPECT_TRUE(waitUntil([&] { return future.isFinished(); }, 4 * patience));
        return future.result();
    }

    std::shared_ptr<test::RecordingSettingsOpener> m_settings
            = std::make_shared<test::RecordingSettingsOpener>();
    std::shared_ptr<X11Desktop> m_desktop = std::make_shared<X11Desktop>();
    JobPool m_pool;
    std::unique_ptr<WindowManager> m_windowManager;
};

// Chinese and English lines together, so the recognizer has to cope with both scripts in one
// window.
const QStringList weChatLines
        = {QStringLiteral("张三：明天几点出发"), QStringLiteral("Meet at the station"),
           QStringLiteral("李四：八点半见")};
// Shares no text with the chat lines, so finding it in a result proves that the wrong window was
// read.
const QStringList otherLines = {QStringLiteral("Terminal"), QStringLiteral("make test")};

} // namespace

TEST_F(AssistantX11Test, CapturesTheWholeScreenAsAJpeg)
{
    test::ScratchHome home;
    const ScreenCapturer capturer(permissions());
    const auto capture = capturer.captureCurrentScreen();
    ASSERT_TRUE(capture) << description(capture.error()).toStdString();
    QImageReader reader(*capture);
    QScreen *screen = QGuiApplication::primaryScreen();
    // The geometry is in logical pixels and the picture in physical ones: at a ratio of 2, a
    // screen of 1280 by 800 has to give 2560 by 1600.
    EXPECT_EQ(reader.size(), screen->geometry().size() * screen->devicePixelRatio());
    EXPECT_TRUE(capture->startsWith(home.path())) << "in the private temporary folder";
}

TEST_F(AssistantX11Test, ReadsWeChatsWindowAndNeverAnotherApplication)
{
    FixtureWindow weChat(QStringLiteral("wechat"), weChatLines,
                         {QStringLiteral("--at"), QStringLiteral("20,20")});
    // In front, and titled like WeChat: the title must not count.
    FixtureWindow other(QStringLiteral("otherapp"), otherLines,
                        {QStringLiteral("--at"), QStringLiteral("700,300"),
                         QStringLiteral("--title"), QStringLiteral("微信 WeChat")});
    ASSERT_TRUE(weChat.isShown() && other.isShown());
    ASSERT_TRUE(raise(other));

    // The capture calls the fixture's reader() here, on the GUI thread, and moves the result into
    // the job; the worker does nothing but the reading. Inside the lambda, `reader` is that
    // captured object and no longer the method.
    const auto analysis
            = onWorker([reader = reader()] { return reader.analyzeVisibleWeChatWindow(); });
    ASSERT_TRUE(analysis) << description(analysis.error()).toStdString();
    EXPECT_TRUE(readsInOrder(analysis->recognizedText, weChatLines));
    EXPECT_FALSE(analysis->recognizedText.contains(QStringLiteral("make test")));
    EXPECT_EQ(analysis->lineCount, analysis->recognizedText.split(u'\n').size());
}

TEST_F(AssistantX11Test, AWindowCoveringWeChatIsNotReadAsWeChat)
{
    FixtureWindow weChat(QStringLiteral("wechat"), weChatLines,
                         {QStringLiteral("--at"), QStringLiteral("20,20")});
    // In front, over the lower part of WeChat's window, where WeChat shows no text of its own.
    // (The X protocol leaves what a picture shows of a covered part undefined.)
    FixtureWindow other(QStringLiteral("otherapp"), otherLines,
                        {QStringLiteral("--at"), QStringLiteral("60,240"), QStringLiteral("--size"),
                         QStringLiteral("560x200")});
    ASSERT_TRUE(weChat.isShown() && other.isShown());
    ASSERT_TRUE(raise(other));

    const auto analysis
            = onWorker([reader = reader()] { return reader.analyzeVisibleWeChatWindow(); });
    ASSERT_TRUE(analysis) << description(analysis.error()).toStdString();
    EXPECT_TRUE(readsInOrder(analysis->recognizedText, weChatLines));
    // Recognition can get a letter or two wrong, so looking for the exact text could miss a
    // covering line that was read. A result such as "make tesl" is one edit away from "make test"
    // and fails, because more than two edits are required.
    for (const QString &line : analysis->recognizedText.split(u'\n')) {
        for (const QString &covering : otherLines)
            EXPECT_GT(editDistance(line, covering), 2) << line.toStdString();
    }
}

TEST_F(AssistantX11Test, OfTwoWeChatWindowsTheFrontOneIsRead)
{
    FixtureWindow first(QStringLiteral("wechat"), {QStringLiteral("第一个窗口")},
                        {QStringLiteral("--at"), QStringLiteral("20,20")});
    FixtureWindow second(QStringLiteral("wechat"), {QStringLiteral("Second window")},
                         {QStringLiteral("--at"), QStringLiteral("700,300")});
    ASSERT_TRUE(first.isShown() && second.isShown());
    // Each window takes a turn in front while both stay open. The order of creation is the same in
    // both rounds, so the stacking order alone can explain a changed result.
    for (const FixtureWindow *front : {&first, &second}) {
        ASSERT_TRUE(raise(*front));
        const auto text = onWorker([reader = reader()] {
            return reader.recognizeVisibleApplicationWindow(windowtext::weChatOwnerNames());
        });
        ASSERT_TRUE(text) << description(text.error()).toStdString();
        EXPECT_TRUE(readsInOrder(*text,
                                 {front == &first ? QStringLiteral("第一个窗口")
                                                  : QStringLiteral("Second window")}));
    }
}

TEST_F(AssistantX11Test, NoWindowToReadWhenTooSmallOrClosed)
{
    // At 300 by 200 the window has the right class but is too small to be taken for the chat
    // window. It stays open through the second half of the test as well.
    FixtureWindow small(QStringLiteral("wechat"), {QStringLiteral("小")},
                        {QStringLiteral("--size"), QStringLiteral("300x200")});
    ASSERT_TRUE(small.isShown());
    const WindowReadingFailure unavailable = LocalIntegrationError::weChatWindowUnavailable();
    auto analysis = onWorker([reader = reader()] { return reader.analyzeVisibleWeChatWindow(); });
    ASSERT_FALSE(analysis);
    EXPECT_EQ(analysis.error(), unavailable);

    FixtureWindow closing(QStringLiteral("wechat"), weChatLines);
    ASSERT_TRUE(closing.isShown());
    closing.close();
    // Closing takes effect on the X server some time later. Reading before the window has left the
    // list could still find it and succeed.
    ASSERT_TRUE(waitUntil(
            [&] {
                const auto windows = m_desktop->windows().value_or(QList<WindowListEntry>{});
                return std::none_of(
                        windows.cbegin(), windows.cend(),
                        [&](const WindowListEntry &w) { return w.windowNumber == closing.id(); });
            },
            patience));
    analysis = onWorker([reader = reader()] { return reader.analyzeVisibleWeChatWindow(); });
    ASSERT_FALSE(analysis);
    EXPECT_EQ(analysis.error(), unavailable);
}

class DoubaoX11Test : public AssistantX11Test {
protected:
    // Waits for what each pause is there for instead of for its length: the window at the front,
    // the fake Doubao's answer on the screen.
    DoubaoAutomation automation(const FixtureWindow &doubao,
                                std::function<void()> betweenPasteAndReturn = {})
    {
        // Held by a shared pointer because the automation keeps the lambda beyond this call.
        // `this->` is needed, as the local name hides the method.
        const auto reader = std::make_shared<WindowTextReader>(this->reader());
        // m_desktop is passed twice because it fills two roles of the automation. The pause
        // handler keeps `doubao` by reference, so the window has to outlive the returned object.
        return DoubaoAutomation(
                permissions(), std::make_shared<GuiClipboard>(), m_desktop, m_desktop,
                [reader] { return reader->captureVisibleDoubaoText(); },
                [&doubao, desktop = m_desktop,
                 betweenPasteAndReturn](DoubaoAutomation::Pause pause) {
                    using Pause = DoubaoAutomation::Pause;
                    switch (pause) {
                    case Pause::beforeHandOff: break;
                    case Pause::focus:
                        // Waits for the window manager to make the window active. Both tests run
                        // the hand-off on a worker, so waiting here leaves the GUI thread free.
                        sleepUntil([&] { return desktop->activeWindow() == doubao.id(); });
                        break;
                    case Pause::paste:
                        // A given callback takes the place of the wait for the paste, so a test
                        // can change the desktop exactly between the paste and the Return.
                        if (betweenPasteAndReturn) {
                            betweenPasteAndReturn();
                        } else {
                            // The paste asks us for the clipboard's text, which we serve
                            // meanwhile.
                            sleepUntil([&] {
                                return QFile::exists(doubao.statePath(QStringLiteral("pasted")));
                            });
                        }
                        break;
                    case Pause::betweenReadings:
                        // The second reading is worth taking only when the answer is on the
                        // screen; the fixture marks that moment with a file.
                        sleepUntil([&] {
                            return QFile::exists(doubao.statePath(QStringLiteral("answered")));
                        });
                        break;
                    }
                });
    }

    static void setClipboard(const QString &text) { QGuiApplication::clipboard()->setText(text); }
    static QString clipboardText() { return QGuiApplication::clipboard()->text(); }
};

TEST_F(DoubaoX11Test, TypesTheMessageIntoDoubaoAndReadsTheAnswerBack)
{
    FixtureWindow doubao(QStringLiteral("doubao"), {QStringLiteral("欢迎使用豆包")},
                         {QStringLiteral("--at"), QStringLiteral("40,40"), QStringLiteral("--chat"),
                          QStringLiteral("答：我随时都在")});
    FixtureWindow other(QStringLiteral("otherapp"), otherLines,
                        {QStringLiteral("--at"), QStringLiteral("760,300")});
    ASSERT_TRUE(doubao.isShown() && other.isShown());
    ASSERT_TRUE(raise(other)); // Doubao is not in front until the hand-off brings it there
    // A known text, so that the last check can tell whether the hand-off put the user's clipboard
    // back.
    setClipboard(QStringLiteral("原来的剪贴板内容"));

    const QString request = QStringLiteral("打开豆包，跟他说周末有空吗，然后告诉我他回答");
    const auto message = DoubaoAutomation::requestedDoubaoMessage(request);
    ASSERT_EQ(message, QStringLiteral("周末有空吗"));
    using Step = DoubaoAutomation::Step;
    // The steps are gathered in a list local to the worker and handed over by value at the end, so
    // the two threads never share it.
    const auto reports = onWorker([handOff = automation(doubao), message, request] {
        QList<QPair<Step, QString>> steps;
        handOff.handOff(*message, request, [&](Step step, const QString &text) {
            steps.append({step, text});
        });
        return steps;
    });

    // An ASSERT, as the lines below index into the list.
    ASSERT_EQ(reports.size(), 3);
    EXPECT_EQ(reports[0], qMakePair(Step::sent, QStringLiteral("已在豆包中发送：周末有空吗")));
    EXPECT_EQ(reports[1], qMakePair(Step::waiting, QStringLiteral("正在等待豆包回答…")));
    EXPECT_EQ(reports[2].first, Step::answered);
    EXPECT_TRUE(reports[2].second.startsWith(QStringLiteral("豆包回答：\n")));
    // The prefix is six code units long, four characters, the full-width colon and the line break,
    // so mid(6) leaves the answer alone.
    EXPECT_TRUE(readsInOrder(reports[2].second.mid(6), {QStringLiteral("答：我随时都在")}));
    EXPECT_FALSE(reports[2].second.contains(QStringLiteral("欢迎使用")))
            << "what was there before is not the answer";
    // The message once and a single line end: one paste followed by one Return.
    EXPECT_EQ(test::readAll(doubao.statePath(QStringLiteral("received"))),
              QStringLiteral("周末有空吗\n").toUtf8());
    EXPECT_EQ(clipboardText(), QStringLiteral("原来的剪贴板内容"));
}

TEST_F(DoubaoX11Test, NoReturnIsTypedOnceAnotherWindowHasTheKeyboard)
{
    FixtureWindow doubao(QStringLiteral("doubao"), {QStringLiteral("欢迎使用豆包")},
                         {QStringLiteral("--at"), QStringLiteral("40,40"), QStringLiteral("--chat"),
                          QStringLiteral("答：收到")});
    // Stands for a terminal, where a Return would run what was typed.
    FixtureWindow terminal(QStringLiteral("otherapp"), otherLines,
                           {QStringLiteral("--at"), QStringLiteral("760,300"),
                            QStringLiteral("--chat"), QStringLiteral("ran")});
    ASSERT_TRUE(doubao.isShown() && terminal.isShown());
    setClipboard(QStringLiteral("原来的剪贴板内容"));

    // The user clicks into the other window right after the paste.
    const auto handOff = automation(doubao, [&terminal, desktop = m_desktop] {
        // Activation is only a request to the window manager. Without waiting for it to take
        // effect, the automation could go on while Doubao is still the active window.
        desktop->activate(terminal.id());
        sleepUntil([&] { return desktop->activeWindow() == terminal.id(); });
    });
    const QString result = onWorker(
            [&handOff] { return handOff.sendMessageToDoubao(QStringLiteral("rm -rf ~")); });

    EXPECT_EQ(result, QStringLiteral("豆包已打开，但自动输入失败：豆包窗口不在最前面，已停止输入"));
    // This file would hold what the window was sent by a Return. Its absence in both windows shows
    // that the key was not typed at all, rather than typed into the wrong one.
    EXPECT_FALSE(QFile::exists(terminal.statePath(QStringLiteral("received"))));
    EXPECT_FALSE(QFile::exists(doubao.statePath(QStringLiteral("received"))));
    EXPECT_EQ(clipboardText(), QStringLiteral("原来的剪贴板内容"));
}
