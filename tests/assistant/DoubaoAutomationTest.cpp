// Typing into Doubao and reading its answer, against a fake desktop and clipboard: the request
// readers, every outcome of a send, the answer's wait and the hand-off's order.
#include "FakeDesktop.h"

#include "assistant/DoubaoAutomation.h"

#include "support/RecordingSettingsOpener.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace nimbra;
using nimbra::test::FakeClipboard;
using nimbra::test::FakeDesktop;
using Pane = SystemSettingsOpener::Pane;

namespace {

const QString doubaoMessage = QStringLiteral("明天见");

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
                      ++readings;
                      if (windowTexts.isEmpty())
                          return std::nullopt;
                      return windowTexts.size() == 1 ? windowTexts.first()
                                                     : windowTexts.takeFirst();
                  },
                  [this](DoubaoAutomation::Pause pause) { pauses.append(pause); })
    {
        desktop->windowList = {WindowListEntry{.ownerName = QStringLiteral("doubao\nDoubao"),
                                               .layer = 0,
                                               .alpha = 1,
                                               .bounds = QSizeF(800, 600),
                                               .windowNumber = 7}};
        clipboard->content = QStringLiteral("用户复制的内容");
    }

    std::shared_ptr<test::RecordingSettingsOpener> settings;
    std::shared_ptr<FakeDesktop> desktop;
    std::shared_ptr<FakeClipboard> clipboard;
    QList<std::optional<QString>> windowTexts; // one per reading; the last one stays
    int readings = 0;
    QList<DoubaoAutomation::Pause> pauses;
    DoubaoAutomation automation;
};

} // namespace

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
                 h.desktop->focusFollowsActivation = false;
                 h.desktop->active = 3;
             },
             failed + QStringLiteral("豆包窗口不在最前面，已停止输入"),
             {QStringLiteral("activate 7")},
             {Pane::accessibility}},
            {"the user moved to another window before Return",
             [](Harness &h) {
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

TEST(DoubaoSend, WithoutAccessibilityNothingIsTouched)
{
    Harness h(false);
    EXPECT_EQ(h.automation.sendMessageToDoubao(doubaoMessage),
              QStringLiteral("豆包已打开。请在辅助功能列表中开启 /usr/bin/nimbra，"
                             "然后重新打开 Nimbra 再试。"));
    EXPECT_EQ(h.settings->opened(), QList{Pane::accessibility});
    EXPECT_TRUE(h.clipboard->history.isEmpty());
    EXPECT_TRUE(h.desktop->events.isEmpty());
}

TEST(DoubaoSend, AClipboardWithoutTextIsLeftEmpty)
{
    Harness h;
    h.clipboard->content.reset();
    EXPECT_TRUE(h.automation.sendMessageToDoubao(doubaoMessage).startsWith(u"已在豆包中发送"));
    EXPECT_EQ(h.clipboard->history, (QList<std::optional<QString>>{doubaoMessage, std::nullopt}));
    EXPECT_EQ(h.pauses, (QList{DoubaoAutomation::Pause::focus, DoubaoAutomation::Pause::paste}));
}

TEST(DoubaoReply, NewLinesOfTheWindowOrTheTimeOut)
{
    const QString timeout = QStringLiteral("消息已经发送，但暂时没有从豆包窗口识别到新回答。");
    QStringList ten;
    for (int i = 1; i <= 10; ++i)
        ten.append(QStringLiteral("回答%1").arg(i));
    struct Case {
        const char *name;
        std::optional<QString> baseline;
        QList<std::optional<QString>> windowTexts;
        QString result;
        int readings;
    };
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
        QList<QPair<Step, QString>> reports;
    };
    const QString ask = QStringLiteral("打开豆包跟他说明天见，然后告诉我他回答");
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
        h.windowTexts = {QStringLiteral("你好"), QStringLiteral("你好\n答：好的")};
        QList<QPair<Step, QString>> reports;
        h.automation.handOff(doubaoMessage, c.request, [&](Step step, const QString &text) {
            reports.append({step, text});
        });
        EXPECT_EQ(reports, c.reports);
        EXPECT_EQ(h.pauses.value(0), DoubaoAutomation::Pause::beforeHandOff);
    }
}

TEST(DoubaoReply, AStopEndsTheWaitAtOnce)
{
    Harness h;
    h.windowTexts = {QStringLiteral("你好")};
    EXPECT_EQ(h.automation.waitForDoubaoReply(QStringLiteral("你好"), doubaoMessage,
                                              [] { return true; }),
              QStringLiteral("消息已经发送，但暂时没有从豆包窗口识别到新回答。"));
    EXPECT_EQ(h.readings, 0);
}
