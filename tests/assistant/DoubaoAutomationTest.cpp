// Typing into Doubao and reading its answer, against a fake desktop and clipboard: the request
// readers, every outcome of a send, the answer's wait and the hand-off's order.
#include "FakeDesktop.h"

#include "assistant/DoubaoAutomation.h"

#include "support/RecordingSettingsOpener.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace nimbra;
using nimbra::test::FakeClipboard;
using nimbra::test::FakeDesktop;
using Pane = SystemSettingsOpener::Pane;

namespace {

// Reused as the typed message and as the echo that has to be left out of an answer.
const QString doubaoMessage = QStringLiteral("明天见");

// Puts the automation on fakes that the test can arrange beforehand and inspect afterwards. The
// lambdas passed to it capture this, so a Harness must stay where it was built and not be copied
// or moved.
struct Harness {
    explicit Harness(bool accessibility = true)
        : settings(std::make_shared<test::RecordingSettingsOpener>()),
          desktop(std::make_shared<FakeDesktop>()),
          clipboard(std::make_shared<FakeClipboard>()),
          automation(
                  ComputerPermissionStore(
                          {.accessibilityTrusted = [accessibility] { return accessibility; },
                           .screenCaptureAllowed = [] { return true; }},
                          settings),
                  clipboard, desktop, desktop,
                  [this]() -> std::optional<QString> {
                      // Counted before the text is chosen, so an unreadable window counts as a
                      // reading too.
                      ++readings;
                      if (windowTexts.isEmpty())
                          return std::nullopt;
                      // Plays the texts in order and repeats the last: with {a, b} the readings
                      // give a, b, b and so on. A wait that reads more often than planned
                      // therefore sees an unchanged window, not an unreadable one.
                      return windowTexts.size() == 1 ? windowTexts.first()
                                                     : windowTexts.takeFirst();
                  },
                  [this](DoubaoAutomation::Pause pause) {
                      // Noted down without sleeping, so a full time-out costs no real time. The
                      // hook runs after the note and before the automation goes on, which lets a
                      // test change the desktop or clipboard between two steps.
                      pauses.append(pause);
                      if (onPause)
                          onPause(pause);
                  })
    {
        // One ordinary window that the search accepts as Doubao's. Its number comes back in the
        // events as "activate 7".
        desktop->windowList = {WindowListEntry{.ownerName = QStringLiteral("doubao\nDoubao"),
                                               .layer = 0,
                                               .alpha = 1,
                                               .bounds = QSizeF(800, 600),
                                               .windowNumber = 7}};
        // Set directly and not through a write, so the history starts empty and holds just what
        // the automation wrote.
        clipboard->content = QStringLiteral("用户复制的内容");
    }

    std::shared_ptr<test::RecordingSettingsOpener> settings;
    std::shared_ptr<FakeDesktop> desktop;
    std::shared_ptr<FakeClipboard> clipboard;
    QList<std::optional<QString>> windowTexts; // one per reading; the last one stays
    int readings = 0;
    QList<DoubaoAutomation::Pause> pauses;
    std::function<void(DoubaoAutomation::Pause)> onPause; // what happens meanwhile
    // Declared last because members are initialised in this order: its constructor receives the
    // fakes above, and its lambdas use the lists and counters. It is also destroyed first, while
    // those still exist.
    DoubaoAutomation automation;
};

} // namespace

// The message runs from the marker to the stop phrase, with the spaces around it trimmed. In the
// first row 跟他说 is the marker and the text is cut before ，然后, which leaves 你好. If nothing is left,
// as when the stop phrase follows the marker directly, there is no message. A request that does
// not name 豆包 gives neither a message nor a wish for a reply, whatever else it says.
TEST(DoubaoRequest, MessageAfterTheFirstMarkerUpToAStopPhrase)
{
    struct Case {
        QString request;
        std::optional<QString> message;
        bool wantsReply;
    };
    const Case cases[] = {
            {QStringLiteral("打开豆包，跟他说你好，然后告诉我他回答"), QStringLiteral("你好"),
             true},
            {QStringLiteral("打开豆包并跟他说 明天见"), QStringLiteral("明天见"), false},
            {QStringLiteral("open doubao and tell him hi"), std::nullopt, false},
            {QStringLiteral("打开豆包，输入"), std::nullopt, false},
            {QStringLiteral("豆包发送然后再说"), std::nullopt, false},
            // The table's order decides, not the position: "告诉他" comes before "输入".
            {QStringLiteral("打开豆包输入甲告诉他乙"), QStringLiteral("乙"), false},
            {QStringLiteral("打开豆包告诉他早上好，再告诉我回复内容"), QStringLiteral("早上好"),
             true},
            {QStringLiteral("打开豆包发送 晚安 ，并告诉我读取回答"), QStringLiteral("晚安"), true},
            {QStringLiteral("打开微信告诉他你好，看看他回答"), std::nullopt, false},
            {QStringLiteral("回复内容 跟他说你好"), std::nullopt, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request.toStdString());
        EXPECT_EQ(DoubaoAutomation::requestedDoubaoMessage(c.request), c.message);
        // Asked separately from the message, as a request may hold a message without wanting the
        // answer read back.
        EXPECT_EQ(DoubaoAutomation::wantsDoubaoReply(c.request), c.wantsReply);
    }
}

TEST(DoubaoSend, EachOutcomeRestoresTheClipboardAndTypesOnlyIntoDoubao)
{
    const QString failed = QStringLiteral("豆包已打开，但自动输入失败：");
    struct Case {
        const char *name;
        std::function<void(Harness &)> arrange;
        QString result;
        QStringList events;
        QList<Pane> opened;
    };
    // The events show how far each send got. The front window is checked before the paste and
    // again before Return, so the last two rows stop after "activate 7" and after "paste". An
    // unreachable display opens no settings pane, while the three failures that carry a reason
    // open the accessibility one.
    const Case cases[] = {
            {"sent",
             [](Harness &) {},
             QStringLiteral("已在豆包中发送：明天见"),
             {QStringLiteral("activate 7"), QStringLiteral("paste"), QStringLiteral("return")},
             {}},
            {"no display to type on",
             [](Harness &h) { h.desktop->reachable = false; },
             QStringLiteral("豆包已打开，但自动输入没有启动。"),
             {},
             {}},
            {"no Doubao window",
             [](Harness &h) {
                 h.desktop->windowList = {WindowListEntry{.ownerName = QStringLiteral("xterm"),
                                                          .layer = 0,
                                                          .alpha = 1,
                                                          .bounds = QSizeF(800, 600),
                                                          .windowNumber = 3}};
             },
             failed + QStringLiteral("没有找到可见的豆包窗口"),
             {},
             {Pane::accessibility}},
            {"the window never came to the front",
             [](Harness &h) {
                 // The activation is still requested and recorded, but window 3 stays in front, as
                 // when a window manager refuses to hand over the focus.
                 h.desktop->focusFollowsActivation = false;
                 h.desktop->active = 3;
             },
             failed + QStringLiteral("豆包窗口不在最前面，已停止输入"),
             {QStringLiteral("activate 7")},
             {Pane::accessibility}},
            {"the user moved to another window before Return",
             [](Harness &h) {
                 // The hook is stored inside the desktop, so it captures a plain pointer. A
                 // shared_ptr there would make the desktop own itself, and it would never be
                 // freed.
                 h.desktop->beforeKey = [desktop = h.desktop.get()](InputSynthesizer::Key key) {
                     if (key == InputSynthesizer::Key::paste)
                         desktop->active = 3;
                 };
             },
             failed + QStringLiteral("豆包窗口不在最前面，已停止输入"),
             {QStringLiteral("activate 7"), QStringLiteral("paste")},
             {Pane::accessibility}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        c.arrange(h);
        EXPECT_EQ(h.automation.sendMessageToDoubao(doubaoMessage), c.result);
        EXPECT_EQ(h.desktop->events, c.events);
        EXPECT_EQ(h.settings->opened(), c.opened);
        // The message was on the clipboard while typing, and the user's text is back.
        EXPECT_EQ(h.clipboard->history,
                  (QList<std::optional<QString>>{doubaoMessage, QStringLiteral("用户复制的内容")}));
    }
}

// The permission is checked before anything else is done. The history stays empty because there
// was no write, not because the old text was put back.
TEST(DoubaoSend, WithoutAccessibilityNothingIsTouched)
{
    Harness h(false);
    EXPECT_EQ(h.automation.sendMessageToDoubao(doubaoMessage),
              QStringLiteral("豆包已打开，但当前桌面会话不允许 Nimbra 模拟键盘输入（需要 X11 及其 "
                             "XTEST 扩展）。请在 X11 会话中重新打开 Nimbra 再试。"));
    EXPECT_EQ(h.settings->opened(), QList{Pane::accessibility});
    EXPECT_TRUE(h.clipboard->history.isEmpty());
    EXPECT_TRUE(h.desktop->events.isEmpty());
}

// nullopt has to come back as nullopt. Restoring an empty string instead would leave the user with
// a text where there had been none.
TEST(DoubaoSend, AClipboardWithoutTextIsLeftEmpty)
{
    Harness h;
    h.clipboard->content.reset();
    EXPECT_TRUE(h.automation.sendMessageToDoubao(doubaoMessage).startsWith(u"已在豆包中发送"));
    EXPECT_EQ(h.clipboard->history, (QList<std::optional<QString>>{doubaoMessage, std::nullopt}));
    // A direct send pauses twice: after asking for the window, and after the paste. The pause
    // before a hand-off belongs to handOff().
    EXPECT_EQ(h.pauses, (QList{DoubaoAutomation::Pause::focus, DoubaoAutomation::Pause::paste}));
}

TEST(DoubaoReply, NewLinesOfTheWindowOrTheTimeOut)
{
    const QString timeout = QStringLiteral("消息已经发送，但暂时没有从豆包窗口识别到新回答。");
    QStringList ten;
    // Numbered so that the result shows which lines were dropped and that the rest kept their
    // order.
    for (int i = 1; i <= 10; ++i)
        ten.append(QStringLiteral("回答%1").arg(i));
    struct Case {
        const char *name;
        std::optional<QString> baseline;
        QList<std::optional<QString>> windowTexts;
        QString result;
        int readings;
    };
    // A line counts as an answer if it is not in the baseline, is not blank and does not contain
    // the sent message. That last rule also drops 答：明天见到你很高兴, so the fourth row times out although
    // the window did change. An ideographic space counts as blank. Of ten new lines the last eight
    // stay, 回答3 to 回答10. An unreadable window does not end the wait: the fifth row goes on past
    // one and finds the answer on its third reading.
    const Case cases[] = {
            {"nothing new in twelve passes",
             QStringLiteral("你好\n豆包"),
             {QStringLiteral("你好\n豆包")},
             timeout,
             11},
            {"unreadable windows", QStringLiteral("你好"), {std::nullopt}, timeout, 11},
            {"the last eight of ten new lines",
             QStringLiteral("你好"),
             {QStringLiteral("你好\n") + ten.join(u'\n')},
             QStringLiteral("豆包回答：\n") + ten.mid(2).join(u'\n'),
             1},
            {"the echo and blank lines are not an answer",
             QStringLiteral("你好"),
             {QStringLiteral("你好\n我：明天见\n \t\u3000"),
              QStringLiteral("你好\n我：明天见\n答：明天见到你很高兴\n好的，明天见")},
             QStringLiteral("消息已经发送，但暂时没有从豆包窗口识别到新回答。"),
             11},
            {"an answer on the third reading",
             QStringLiteral("你好"),
             {std::nullopt, QStringLiteral("你好"), QStringLiteral("你好\n答：好的")},
             QStringLiteral("豆包回答：\n答：好的"),
             3},
            {"without a baseline every line is new",
             std::nullopt,
             {QStringLiteral("你好\n明天见吧\n答：好的")},
             QStringLiteral("豆包回答：\n你好\n答：好的"),
             1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.windowTexts = c.windowTexts;
        EXPECT_EQ(h.automation.waitForDoubaoReply(c.baseline, doubaoMessage), c.result);
        EXPECT_EQ(h.readings, c.readings);
        // There is one pause more than there are readings: an answer on the third reading takes
        // four pauses, and a time-out takes twelve for eleven readings.
        EXPECT_EQ(h.pauses.size(), c.readings == 11 ? 12 : c.readings + 1);
    }
}

TEST(DoubaoHandOff, ReportsTheSendThenTheWaitThenTheAnswer)
{
    using Step = DoubaoAutomation::Step;
    struct Case {
        const char *name;
        QString request;
        bool reachable;
        // The full sequence, compared as a whole, so a report too many or out of order fails as
        // well.
        QList<QPair<Step, QString>> reports;
    };
    const QString ask = QStringLiteral("打开豆包跟他说明天见，然后告诉我他回答");
    // Step::sent carries the outcome of the send even when it failed. The last row shows that a
    // failed send ends the hand-off there: waiting for an answer to a message that was not sent
    // would be pointless.
    const Case cases[] = {
            {"answer wanted",
             ask,
             true,
             {{Step::sent, QStringLiteral("已在豆包中发送：明天见")},
              {Step::waiting, QStringLiteral("正在等待豆包回答…")},
              {Step::answered, QStringLiteral("豆包回答：\n答：好的")}}},
            {"answer not wanted",
             QStringLiteral("打开豆包跟他说明天见"),
             true,
             {{Step::sent, QStringLiteral("已在豆包中发送：明天见")}}},
            {"the send failed",
             ask,
             false,
             {{Step::sent, QStringLiteral("豆包已打开，但自动输入没有启动。")}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.desktop->reachable = c.reachable;
        // The first text serves as the baseline and the second as the window after the answer. The
        // difference between them is the one line 答：好的.
        h.windowTexts = {QStringLiteral("你好"), QStringLiteral("你好\n答：好的")};
        QList<QPair<Step, QString>> reports;
        h.automation.handOff(doubaoMessage, c.request, [&](Step step, const QString &text) {
            reports.append({step, text});
        });
        EXPECT_EQ(reports, c.reports);
        // handOff() pauses before it sends, even when the send then fails.
        EXPECT_EQ(h.pauses.value(0), DoubaoAutomation::Pause::beforeHandOff);
    }
}

// The stop is asked before the first reading, so the window is not read at all. The result is the
// same message as for a time-out, and a caller cannot tell the two apart by it.
TEST(DoubaoReply, AStopEndsTheWaitAtOnce)
{
    Harness h;
    h.windowTexts = {QStringLiteral("你好")};
    EXPECT_EQ(h.automation.waitForDoubaoReply(QStringLiteral("你好"), doubaoMessage,
                                              [] { return true; }),
              QStringLiteral("消息已经发送，但暂时没有从豆包窗口识别到新回答。"));
    // The harness had a text ready, so a reading would have been counted.
    EXPECT_EQ(h.readings, 0);
}

TEST(DoubaoSend, NoKeyGoesOnceAStopIsAskedOrTheMessageLeftTheClipboard)
{
    using Pause = DoubaoAutomation::Pause;
    const QString stopped = QStringLiteral("豆包已打开，但自动输入已停止。");
    const QString changed
            = QStringLiteral("豆包已打开，但自动输入失败：剪贴板内容已被改动，已停止输入");
    struct Case {
        const char *name;
        // Pause::focus falls between the activation and the paste, Pause::paste between the paste
        // and Return. Those are the two moments at which something can still change before a key
        // goes out.
        Pause during; // when it happens
        bool stop; // else the user copies something
        QString result;
        QStringList events;
        QList<Pane> opened;
    };
    // The stop and the clipboard are looked at after each of the two pauses. Checking once at the
    // start would let Return through in the second and fourth rows. A requested stop opens no
    // settings pane; a changed clipboard is reported as a failure and opens the accessibility one.
    const Case cases[] = {
            {"a stop before the paste",
             Pause::focus,
             true,
             stopped,
             {QStringLiteral("activate 7")},
             {}},
            {"a stop before Return",
             Pause::paste,
             true,
             stopped,
             {QStringLiteral("activate 7"), QStringLiteral("paste")},
             {}},
            {"a copy before the paste",
             Pause::focus,
             false,
             changed,
             {QStringLiteral("activate 7")},
             {Pane::accessibility}},
            {"a copy before Return",
             Pause::paste,
             false,
             changed,
             {QStringLiteral("activate 7"), QStringLiteral("paste")},
             {Pane::accessibility}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        bool stopAsked = false;
        // Acts during the chosen pause and lets the other pass. The copy is set directly, as
        // another application would do it, without going through the automation's own write.
        h.onPause = [&](Pause pause) {
            if (pause != c.during)
                return;
            if (c.stop)
                stopAsked = true;
            else
                h.clipboard->content = QStringLiteral("用户刚复制的密码");
        };
        EXPECT_EQ(h.automation.sendMessageToDoubao(doubaoMessage, [&] { return stopAsked; }),
                  c.result);
        EXPECT_EQ(h.desktop->events, c.events);
        EXPECT_EQ(h.settings->opened(), c.opened);
    }
}

namespace {

// The one clipboard of the desktop, shared by hand-offs on two threads; each reading is counted.
class SharedClipboard : public Clipboard {
public:
    // onRead gets the running number of the reading and is called on whichever thread did the
    // reading.
    explicit SharedClipboard(std::function<void(int reads)> onRead)
        : m_onRead(std::move(onRead)) { }
    std::optional<QString> plainText(const StopRequested &) override
    {
        int reads = 0;
        std::optional<QString> text;
        {
            const std::lock_guard lock(m_mutex);
            // Number and text are taken under the same lock, so two threads cannot get the same
            // number, and the text is the one that was there when the reading was counted.
            reads = ++m_reads;
            text = m_content;
        }
        // Called after the lock is released. The callback takes the mutex of the Meeting, and
        // holding both would block the other hand-off's clipboard calls for as long as the
        // callback waits.
        m_onRead(reads);
        return text;
    }
    void replace(const std::optional<QString> &text, const StopRequested &) override
    {
        const std::lock_guard lock(m_mutex);
        m_content = text;
    }

private:
    std::function<void(int)> m_onRead;
    std::mutex m_mutex;
    std::optional<QString> m_content;
    int m_reads = 0;
};

// Where the two hand-offs' threads meet.
struct Meeting {
    // Guards the three flags below. They go from false to true and are not reset, so a thread that
    // comes late still sees what has happened.
    std::mutex mutex;
    std::condition_variable changed;
    bool firstWaitsForFocus = false;
    bool secondArrived = false;
    bool firstEnded = false;

    // Takes the mutex itself, so it must not be called by a thread that already holds it:
    // std::mutex is not recursive. The flag changes under the lock so that a waiting thread cannot
    // miss it between its check and its sleep.
    void set(bool Meeting::*flag)
    {
        {
            const std::lock_guard lock(mutex);
            this->*flag = true;
        }
        changed.notify_all();
    }
    // The caller passes its lock on the mutex, which is let go during the wait so that another
    // thread can set the flag. A flag that is already set returns at once. After a minute it
    // returns false, which turns a hang into a failed expectation.
    bool waitFor(bool Meeting::*flag, std::unique_lock<std::mutex> &lock)
    {
        return changed.wait_for(lock, std::chrono::minutes(1), [&] { return this->*flag; });
    }
};

} // namespace

// Run one after the other, the first saves the user's text, pastes 甲 and puts the text back, and
// then the second does the same with 乙. If they overlapped, the second would save 甲 as the user's
// text, or the first would restore the user's text just before the second pastes it into Doubao.
TEST(DoubaoHandOff, ASecondRequestWaitsForTheFirstAndNeverSendsTheUsersClipboard)
{
    using Pause = DoubaoAutomation::Pause;
    const QString users = QStringLiteral("用户自己的密码");
    Meeting meeting;
    // The first hand-off's clipboard reading is its save; a second reading before the first has
    // typed anything is the second hand-off's.
    const auto clipboard = std::make_shared<SharedClipboard>([&](int reads) {
        // Pastes read the clipboard too and raise the count. That does no harm: by then the first
        // has left its wait, and setting the flag again changes nothing.
        if (reads >= 2)
            meeting.set(&Meeting::secondArrived);
    });
    clipboard->replace(users, {});
    const auto desktop = std::make_shared<FakeDesktop>();
    desktop->windowList = {WindowListEntry{.ownerName = QStringLiteral("doubao"),
                                           .layer = 0,
                                           .alpha = 1,
                                           .bounds = QSizeF(800, 600),
                                           .windowNumber = 7}};
    // The paste hook runs on the thread of the hand-off that pastes, so the list needs a lock of
    // its own.
    std::mutex pastedMutex;
    QList<std::optional<QString>> pasted; // what each paste gave Doubao
    desktop->beforeKey = [&](InputSynthesizer::Key key) {
        if (key != InputSynthesizer::Key::paste)
            return;
        // Reads what the clipboard holds at the moment of the paste, as the receiving application
        // would, and not what the automation meant to send.
        const auto text = clipboard->plainText({});
        const std::lock_guard lock(pastedMutex);
        pasted.append(text);
    };
    // The first waits for its window until the second has come; the second, once it gets as
    // far, waits for the first to end.
    const DoubaoAutomation automation(
            ComputerPermissionStore({.accessibilityTrusted = [] { return true; },
                                     .screenCaptureAllowed = [] { return true; }},
                                    std::make_shared<test::RecordingSettingsOpener>()),
            clipboard, desktop, desktop, [] { return std::nullopt; },
            [&](Pause pause) {
                if (pause != Pause::focus)
                    return;
                std::unique_lock lock(meeting.mutex);
                // Whichever hand-off reaches this pause first takes the first branch. It sets the
                // flag by hand because it already holds the mutex that set() would lock.
                if (!meeting.firstWaitsForFocus) {
                    meeting.firstWaitsForFocus = true;
                    meeting.changed.notify_all();
                    EXPECT_TRUE(meeting.waitFor(&Meeting::secondArrived, lock));
                } else {
                    EXPECT_TRUE(meeting.waitFor(&Meeting::firstEnded, lock));
                }
            });

    using Step = DoubaoAutomation::Step;
    // Two lists, each filled by one thread and read after both have been joined, so they need no
    // lock.
    QList<QPair<Step, QString>> firstReports;
    QList<QPair<Step, QString>> secondReports;
    std::thread first([&] {
        automation.handOff(QStringLiteral("甲"), QStringLiteral("打开豆包跟他说甲"),
                           [&](Step step, const QString &text) {
                               firstReports.append({step, text});
                           });
        // Set after handOff() has returned, and so after the clipboard has been restored.
        meeting.set(&Meeting::firstEnded);
    });
    {
        std::unique_lock lock(meeting.mutex);
        // The second thread starts once the first is inside its send, with its message already on
        // the clipboard. Without this wait the two could start in either order.
        ASSERT_TRUE(meeting.waitFor(&Meeting::firstWaitsForFocus, lock));
    }
    std::thread second([&] {
        automation.handOff(
                QStringLiteral("乙"), QStringLiteral("打开豆包跟他说乙"),
                [&](Step step, const QString &text) {
                    secondReports.append({step, text});
                },
                // Asked while it waits for its turn: it has come.
                [&] {
                    // Lets the first go on without a second clipboard reading, which a hand-off
                    // that waits for its turn does not make. Without it the first would sit out
                    // its minute and fail. The answer is false, so the second keeps waiting.
                    meeting.set(&Meeting::secondArrived);
                    return false;
                });
    });
    first.join();
    second.join();

    // One paste for each hand-off, in order, and neither of them the user's text.
    EXPECT_EQ(pasted, (QList<std::optional<QString>>{QStringLiteral("甲"), QStringLiteral("乙")}));
    // The user's own text has survived both rounds of saving and restoring.
    EXPECT_EQ(clipboard->plainText({}), users);
    EXPECT_EQ(firstReports,
              (QList<QPair<Step, QString>>{{Step::sent, QStringLiteral("已在豆包中发送：甲")}}));
    EXPECT_EQ(secondReports,
              (QList<QPair<Step, QString>>{{Step::sent, QStringLiteral("已在豆包中发送：乙")}}));
}

// The first send is held in its focus pause while the second is asked to stop, so the second can
// end just by giving up its wait for a turn.
TEST(DoubaoHandOff, AStopWhileWaitingForAnEarlierOneEndsWithoutTouchingAnything)
{
    Harness h;
    bool released = false;
    std::mutex mutex;
    std::condition_variable changed;
    bool firstInside = false;
    // The first thread stays here until released is set. The limit of a minute keeps a mistake
    // from blocking the run for good.
    h.onPause = [&](DoubaoAutomation::Pause pause) {
        if (pause != DoubaoAutomation::Pause::focus)
            return;
        std::unique_lock lock(mutex);
        firstInside = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::minutes(1), [&] { return released; });
    };
    std::thread first([&] { h.automation.sendMessageToDoubao(doubaoMessage); });
    {
        std::unique_lock lock(mutex);
        // Makes sure the first is in the middle of its send before the second begins; otherwise
        // the second might find nothing to wait for.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::minutes(1), [&] { return firstInside; }));
    }
    // The second is stopped (the application quits) before the first has ended.
    int reports = 0;
    // Runs on the test's own thread and has to return while the first is still held, since the
    // release comes after it. The stop answers true from the first time it is asked.
    h.automation.handOff(
            QStringLiteral("乙"), QStringLiteral("打开豆包跟他说乙"),
            [&](DoubaoAutomation::Step, const QString &) { ++reports; }, [] { return true; });
    {
        const std::lock_guard lock(mutex);
        // Changed under the mutex, as the first thread may be checking it at that moment.
        released = true;
    }
    changed.notify_all();
    first.join();
    // Not even Step::sent is reported, since the second did not get as far as sending.
    EXPECT_EQ(reports, 0);
    // The two writes are the first send's message and its restore. 乙 did not reach the clipboard,
    // and the stopped hand-off restored nothing either.
    EXPECT_EQ(h.clipboard->history,
              (QList<std::optional<QString>>{doubaoMessage, QStringLiteral("用户复制的内容")}));
}
