// The computer assistant's side of the chat: the screen attached to a look-at-my-screen request,
// agent requests that make an application or open one (and hand a message to Doubao), the agent
// workspace, and the WeChat window reading with its hand-over to a new conversation. The desktop
// is a fake of values; applications, the toolchain and the runtime are real programs.
#include "ChatHarness.h"
#include "ComputerAssistantWorld.h"

#include "assistant/DoubaoAutomation.h"
#include "assistant/FakeDesktop.h"
#include "assistant/WindowTextReader.h"
#include "platform/Text.h"

#include <QImage>

#include <gtest/gtest.h>

using namespace nimbra;
using namespace nimbra::test;
using namespace Qt::StringLiterals;
using Role = WorkspaceMessage::Role;

namespace {

// Drives the chat controller with requests and checks what reaches the conversation, the
// announcer, the desktop and the saved preferences. A test calls make() once, which installs the
// fixture's fakes and scratch programs behind the controller's services, and then changes the
// fixture's fields to steer what those services do next. Work runs in the background, so a test
// that sends a request waits with settle(), and one that reads a window waits for the analysing
// flag to fall, before it compares. Table-driven tests keep one controller through their cases, so
// counters, made projects and removed applications carry over and the order of the cases matters.
constexpr quint32 weChatWindow = 0x21;
// Written in decimal where an event names it: 0x31 is 49, so bringing this window forward is
// recorded as "activate 49".
constexpr quint32 doubaoWindow = 0x31;

// Owner and number are the sole differences between the windows listed here. The number is also
// the key under which a test puts the window's text in desktop->readings, so both must use the
// same constant.
WindowListEntry window(const QString &owner, quint32 id)
{
    return WindowListEntry{.ownerName = owner,
                           .layer = 0,
                           .alpha = 1,
                           .bounds = QSizeF(800, 600),
                           .windowNumber = id};
}

// Gives the texts falling heights and one shared left edge, so height alone sets their order. The
// first is at 0.9, the second at 0.8, and so on. A long list runs below zero, to about -39 for 400
// texts; what counts is that the order stays strict, because the tests expect the recognised text
// joined in the order given.
QList<TextObservation> lines(const QStringList &texts)
{
    QList<TextObservation> observations;
    double y = 0.9;
    for (const QString &text : texts) {
        observations.append({.bestCandidate = text, .minX = 0.1, .midY = y});
        y -= 0.1;
    }
    return observations;
}

QString writePicture(const QString &path)
{
    // QImage::save creates no folders, so the parent has to exist first.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QImage image(QSize(64, 48), QImage::Format_RGB32);
    image.fill(QColor(30, 120, 200));
    // EXPECT rather than ASSERT: a fatal assertion returns without a value and does not compile in
    // a function that returns a path.
    EXPECT_TRUE(image.save(path, "PNG"));
    return path;
}

// The error a reading leaves when the desktop lists no WeChat window. One step also sets it
// beforehand, to see a later success clear it.
const QString unavailableText = u"没有找到可见的微信对话窗口。请先打开微信并进入需要分析的对话。"_s;

// Holds the state that the service callbacks read and write through `this`. The callbacks look at
// the fields when they are called, so a test may change a failure, a window list or a clipboard
// after the controller has been built.
class ChatComputerAssistantTest : public ::testing::Test {
protected:
    ChatComputerAssistantTest()
    {
        // Both programs are in place before make() passes the catalogue on. The Doubao test later
        // takes one away again while its controller is running.
        applications.add(u"calculator.desktop"_s, "计算器", "calculator");
        applications.add(u"doubao.desktop"_s, "豆包", "doubao");
        QDir().mkpath(workspace());
    }

    ChatController &make()
    {
        // Has to be set before harness.make(), which builds the controller from the services
        // changed here.
        harness.customize = [this](ChatServices &services) {
            services.captureScreen = [this]() -> tl::expected<QString, QString> {
                // Counted before the failure is looked at, so an attempt that fails counts as a
                // capture too. The number also names the picture, which keeps a later capture from
                // overwriting the file an earlier message points to.
                ++captures;
                if (captureFailure)
                    return tl::unexpected(*captureFailure);
                return writePicture(harness.home.filePath(u"capture-%1.png"_s.arg(captures)));
            };
            // Shared by the window reading and by Doubao's answer reading. The lambda below holds
            // its own reference, so the reader lives as long as either user needs it. The one fake
            // desktop fills two of the reader's parameters.
            const auto reader
                    = std::make_shared<WindowTextReader>(grantedPermissions(), desktop, desktop);
            // The pause callback returns at once, so typing into Doubao and waiting for its answer
            // take no real time. The timers likewise move only when a test ticks them.
            services.assistant = ComputerAssistantServices{
                    .applications = applications.catalog(),
                    .openWeChat = [this] { ++weChatOpenings; },
                    .windowReader = reader,
                    .doubao = std::make_shared<DoubaoAutomation>(
                            grantedPermissions(), clipboard, desktop, desktop,
                            [reader] { return reader->captureVisibleDoubaoText(); },
                            [](DoubaoAutomation::Pause) {}),
                    .developer = developer.service,
                    .startTimer = timers.starter()};
        };
        ChatController &controller = harness.make();
        // Every pending attachment the composer was given, as it was given.
        QObject::connect(&controller.composer(), &Composer::pendingAttachmentsChanged, &controller,
                         [this, &controller] {
                             // A screen capture is attached and sent within one request, so by the
                             // time a test looks the pending list is empty again. This record
                             // keeps the names. A change to an empty list adds nothing, and a
                             // second change with the same attachment still pending would add its
                             // name twice.
                             for (const PhotoAttachment &attachment :
                                  controller.composer().pendingAttachments())
                                 attached.append(attachment.filename);
                         });
        return controller;
    }

    QString workspace() const { return harness.home.filePath(u"agent-workspace"_s); }
    void chooseWorkspace(ChatController &controller, const std::optional<QString> &path)
    {
        // Takes the current preferences, replaces one field and writes the whole set back, so the
        // other settings survive. An empty path means no workspace is chosen.
        WorkspacePreferences preferences = controller.workspaceSettings().preferences();
        preferences.agentWorkspacePath = path;
        controller.workspaceSettings().setPreferences(preferences);
    }

    // Looks the conversation up by its id and not by selection, because a test may have moved to
    // another one while the answer was coming. An unknown id gives an empty list, the same as a
    // conversation without messages.
    static QStringList texts(const ChatController &controller, const QUuid &conversationID)
    {
        QStringList result;
        for (const ConversationThread &conversation :
             controller.conversationList().conversations()) {
            if (conversation.id == conversationID) {
                for (const WorkspaceMessage &message : conversation.messages)
                    result.append(message.text);
            }
        }
        return result;
    }
    // Waits for the conversation to hold `count` messages, then for every job to have ended and
    // reported, so that a message too many would show.
    bool settle(const ChatController &controller, const QUuid &conversationID, qsizetype count)
    {
        // At least `count`, not exactly: one message too many ends the wait instead of running
        // into the timeout, and the caller's comparison then shows it. With a count of 0 this
        // holds at once, and the later waits do the work.
        const bool reached = waitUntil(
                [&] { return texts(controller, conversationID).size() >= count; }, 30000);
        harness.finishReading();
        // Reports queued for this thread by the finished jobs are delivered here; without it a
        // late message could arrive after the caller has compared.
        QCoreApplication::processEvents();
        // If the messages never came, the short circuit skips a further wait for an answer.
        return reached && harness.waitForAnswer();
    }

    // Must stay the first field: the initialisers of `applications` and `developer` below use its
    // home folder, and members are initialised in the order they are declared.
    ChatHarness harness;
    ScratchApplications applications{harness.home.path()};
    RecordingDeveloperAgent developer{harness.home.path(), harness.home.filePath(u"swift"_s)};
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
    ManualTimers timers;
    int captures = 0;
    // Empty lets a capture succeed; a text makes it fail with that reason.
    std::optional<QString> captureFailure;
    int weChatOpenings = 0;
    QStringList attached;
};

} // namespace

TEST_F(ChatComputerAssistantTest, TheScreenGoesOnlyWithAnAgentsLookAtMyScreenRequest)
{
    // `captured` and `sent` are separate because a failing capture is attempted and yet sends
    // nothing. A case that is not sent must name its failure, since the check reads that text.
    struct Case {
        const char *name;
        AnswerMode mode;
        QString text;
        bool userPicture;
        std::optional<QString> failure;
        bool captured;
        bool sent;
    };
    const QString look = u"看看我的屏幕"_s;
    const Case cases[] = {
            {"agent, a screen request", AnswerMode::agent, look, false, {}, true, true},
            {"in English", AnswerMode::agent, u"What is on my SCREEN?"_s, false, {}, true, true},
            {"a picture of the user's own goes instead",
             AnswerMode::agent,
             look,
             true,
             {},
             false,
             true},
            {"the assistant takes no capture", AnswerMode::assistant, look, false, {}, false, true},
            {"no screen named", AnswerMode::agent, u"介绍一下杭州"_s, false, {}, false, true},
            {"the capture fails", AnswerMode::agent, look, false, u"系统没有返回可用的屏幕画面。"_s,
             true, false},
    };
    ChatController &controller = make();
    // The workspace is chosen for all cases, so a missing one cannot be the reason that a capture
    // is not taken.
    chooseWorkspace(controller, workspace());
    const QString photo = writePicture(harness.home.filePath(u"photo.png"_s));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        controller.conversationList().newConversation();
        const QUuid conversation = controller.conversationList().selectedConversationID();
        controller.composer().setMode(c.mode);
        if (c.userPicture)
            controller.composer().attachImportedPhoto(photo);
        captureFailure = c.failure;
        // The counter runs on through the cases, so the difference is compared. The first two
        // cases write capture-1.png and capture-2.png; the failing one raises the count to 3
        // without writing a file.
        const int capturesBefore = captures;
        attached.clear();

        controller.composer().setDraft(c.text);
        controller.generation().send();
        // Two messages are the request and its answer. A request stopped by a failed capture
        // leaves its new conversation empty, hence 0.
        ASSERT_TRUE(settle(controller, conversation, c.sent ? 2 : 0));

        EXPECT_EQ(captures, capturesBefore + (c.captured ? 1 : 0));
        const QList<WorkspaceMessage> messages = controller.conversationList().messages();
        if (!c.sent) {
            // The chat puts its own prefix before the reason the capture gave, so the user sees
            // both what failed and why.
            EXPECT_EQ(controller.generation().errorMessage(), u"无法读取屏幕："_s + *c.failure);
            EXPECT_TRUE(messages.isEmpty());
            EXPECT_EQ(controller.composer().draft(), c.text) << "the draft stays";
            continue;
        }
        ASSERT_EQ(messages.size(), 2);
        EXPECT_EQ(messages[0].text, c.text);
        if (c.captured) {
            // Equality with a one-element list also shows that the capture was given to the
            // composer once. The attachment carries this fixed display name, while the message's
            // URL below leads to the numbered PNG file.
            EXPECT_EQ(attached, QStringList{u"当前屏幕.jpg"_s});
            EXPECT_EQ(
                    messages[0].imageURL,
                    QUrl::fromLocalFile(harness.home.filePath(u"capture-%1.png"_s.arg(captures))));
        } else {
            EXPECT_FALSE(attached.contains(u"当前屏幕.jpg"_s));
            // With no capture, a picture is there exactly when the user attached one, so a plain
            // question must go out without any.
            EXPECT_EQ(messages[0].imageURL.has_value(), c.userPicture);
        }
        // A picture left pending would go out with the next case's request.
        EXPECT_TRUE(controller.composer().pendingAttachments().isEmpty());
    }
}

TEST_F(ChatComputerAssistantTest, ARefusedSendTakesNoCapture)
{
    ChatController &controller = make();
    chooseWorkspace(controller, workspace());
    controller.composer().setMode(AnswerMode::agent);
    // Keeps the next answer running, so the second send meets a busy chat. It has to be set before
    // that first send starts the answer.
    qputenv("NIMBRA_STANDIN_HANG", "1");
    controller.generation().send(u"想很久"_s);
    ASSERT_TRUE(controller.generation().isGenerating());

    controller.composer().setDraft(u"看看我的屏幕"_s);
    controller.generation().send();
    // The request has what a capture needs: agent mode, a chosen workspace and a mention of the
    // screen. The answer still running is what refuses it, and the refusal must come before the
    // screen is read.
    EXPECT_EQ(captures, 0);
    EXPECT_TRUE(controller.composer().pendingAttachments().isEmpty());
    EXPECT_EQ(controller.composer().draft(), u"看看我的屏幕"_s);
    controller.generation().cancelGeneration();
    // Environment variables belong to the whole process; left set, this one would hold up answers
    // in later tests.
    qunsetenv("NIMBRA_STANDIN_HANG");
}

TEST_F(ChatComputerAssistantTest, AgentRequestsToMakeOrOpenAnApplicationAreAnsweredHere)
{
    // `answers` lists what the conversation shows and `announced` what is spoken of it. They
    // differ for a project, where the planning notice is shown but not announced.
    struct Case {
        const char *name;
        AnswerMode mode;
        bool workspaceChosen;
        QString text;
        QStringList answers; // after the user's message; empty: the model's answer
        QStringList announced;
        std::optional<QString> error;
        QString launched;
    };
    // The folder name comes from the request: "用 xcode 做一个记账软件" loses its lead-in and the closing
    // "软件", which leaves "记账".
    const QString project = workspace() + u"/记账"_s;
    const QString planning = DeveloperAgentService::planningNotice(true);
    const QString made = u"已经创建、编译并打开："_s + project;
    const QString calculator = u"已在电脑上打开 计算器。"_s;
    // The order matters. The second case repeats the first and finds the project already there. In
    // the combined request the words after "app" become part of the name, without the comma: "计时器
    // app，然后打开计算器" gives "计时器然后打开计算器", and no calculator is opened by it.
    const Case cases[] = {
            {"make an application",
             AnswerMode::agent,
             true,
             u"用 xcode 做一个记账软件"_s,
             {planning, made},
             {made},
             {},
             {}},
            {"make one again: the project stays",
             AnswerMode::agent,
             true,
             u"用 xcode 做一个记账软件"_s,
             {planning, u"不会覆盖已有项目："_s + project},
             {u"不会覆盖已有项目："_s + project},
             {},
             {}},
            {"make one without a workspace",
             AnswerMode::agent,
             false,
             u"用 Xcode 做一个天气 app"_s,
             {},
             {},
             u"请先在设置 → 连接与插件中选择项目工作区。"_s,
             {}},
            {"open an application",
             AnswerMode::agent,
             true,
             u"打开计算器"_s,
             {calculator},
             {calculator},
             {},
             u"calculator"_s},
            {"both: making one comes first",
             AnswerMode::agent,
             true,
             u"用 xcode 做一个计时器 app，然后打开计算器"_s,
             {planning, u"已经创建、编译并打开："_s + workspace() + u"/计时器然后打开计算器"_s},
             {u"已经创建、编译并打开："_s + workspace() + u"/计时器然后打开计算器"_s},
             {},
             {}},
            {"an application nobody has",
             AnswerMode::agent,
             true,
             u"打开望远镜"_s,
             {u"没有在这台电脑上找到 望远镜。"_s},
             {u"没有在这台电脑上找到 望远镜。"_s},
             {},
             {}},
            {"the assistant asks the model",
             AnswerMode::assistant,
             true,
             u"打开计算器"_s,
             {},
             {},
             {},
             {}},
            {"no such request in the agent",
             AnswerMode::agent,
             true,
             u"介绍一下杭州"_s,
             {},
             {},
             {},
             {}},
    };
    ChatController &controller = make();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for each case, because the case without a workspace clears the choice for those
        // after it.
        chooseWorkspace(controller, c.workspaceChosen ? std::optional(workspace()) : std::nullopt);
        controller.conversationList().newConversation();
        const QUuid conversation = controller.conversationList().selectedConversationID();
        controller.composer().setMode(c.mode);
        harness.announcer->heard.clear();

        controller.generation().send(c.text);
        // No listed answer can mean two things: the model replies, or the request ends in an
        // error. Without a workspace the error is set and just the user's message remains, so the
        // count waited for is 1 + 0.
        const bool modelAnswers = c.answers.isEmpty() && !c.error;
        ASSERT_TRUE(settle(controller, conversation, 1 + (modelAnswers ? 1 : c.answers.size())));

        const QStringList shown = texts(controller, conversation);
        ASSERT_FALSE(shown.isEmpty());
        EXPECT_EQ(shown[0], c.text);
        if (modelAnswers) {
            ASSERT_EQ(shown.size(), 2);
            EXPECT_TRUE(shown[1].contains(u"模式："_s)) << "the stand-in's answer";
        } else {
            EXPECT_EQ(shown.mid(1), c.answers);
            EXPECT_EQ(harness.announcer->texts(), c.announced);
        }
        EXPECT_EQ(controller.generation().errorMessage(), c.error);
        if (!c.launched.isEmpty()) {
            EXPECT_TRUE(applications.waitForLaunch(c.launched));
        }
    }
    // The first case and the combined one each make a project. The repeated request is refused and
    // must not open the existing project again.
    EXPECT_EQ(developer.opened().size(), 2) << "each project made is opened";
    // The record holds the arguments one to a line, with the package path last, so it also proves
    // that the build ran in the new project's folder.
    EXPECT_EQ(QString::fromUtf8(test::readAll(harness.home.filePath(u"swift/record"_s))),
              u"build\n--package-path\n"_s + workspace() + u"/计时器然后打开计算器\n"_s)
            << "the last build";
    EXPECT_FALSE(applications.wasLaunched(u"doubao"_s));
}

TEST_F(ChatComputerAssistantTest, AMessageForDoubaoIsTypedAndItsAnswerPostedToTheRequest)
{
    // `events` is the full list of what was done to the desktop, so a case that stops early also
    // shows what was not done.
    struct Case {
        const char *name;
        QString text;
        bool focusFollows; // Doubao's window comes to the front when asked
        bool installed;
        QStringList answers; // after the user's message
        QStringList events; // on the desktop
    };
    const QString opened = u"已打开 豆包。"_s;
    const QString sent = u"已在豆包中发送：周末有空吗"_s;
    const QString ask = u"打开豆包，跟他说周末有空吗，然后告诉我他回答"_s;
    // The message goes in by paste, not by single keys, and Return sends it. Activation comes
    // first so that the paste lands in Doubao's window.
    const QStringList typed = {u"activate %1"_s.arg(doubaoWindow), u"paste"_s, u"return"_s};
    // The case without Doubao comes last, because removing the application is not undone.
    const Case cases[] = {
            {"sent, and the answer read back",
             ask,
             true,
             true,
             {opened, sent, u"正在等待豆包回答…"_s, u"豆包回答：\n答：有空"_s},
             typed},
            {"sent, no answer asked for",
             u"打开豆包，跟他说周末有空吗"_s,
             true,
             true,
             {opened, sent},
             typed},
            {"Doubao's window never comes to the front",
             ask,
             false,
             true,
             {opened, u"豆包已打开，但自动输入失败：豆包窗口不在最前面，已停止输入"_s},
             {u"activate %1"_s.arg(doubaoWindow)}},
            {"no message named", u"打开豆包"_s, true, true, {opened}, {}},
            {"Doubao is not installed", ask, true, false, {u"没有在这台电脑上找到豆包。"_s}, {}},
    };
    ChatController &controller = make();
    controller.composer().setMode(AnswerMode::agent);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.installed)
            applications.remove(u"doubao.desktop"_s);
        // Windows, readings, focus and events are set afresh, because the case before has changed
        // them. The window is listed even where Doubao is not installed, so the empty event list
        // there shows that the missing application stopped the request.
        desktop->windowList = QList<WindowListEntry>{window(u"doubao"_s, doubaoWindow)};
        desktop->readings[doubaoWindow] = lines({u"欢迎使用豆包"_s});
        desktop->focusFollowsActivation = c.focusFollows;
        // A window left active by the case before could pass for one in front, and the case where
        // focus does not follow would then type.
        desktop->active = std::nullopt;
        desktop->events.clear();
        // Doubao echoes the message and answers once Return is pressed.
        desktop->beforeKey = [this](InputSynthesizer::Key key) {
            // The reading changes no earlier than Return, so an answer can be found only after
            // sending. Of the three lines, the greeting was there before and the second repeats
            // the message, which leaves "答：有空" as the answer.
            if (key == InputSynthesizer::Key::enter)
                desktop->readings[doubaoWindow]
                        = lines({u"欢迎使用豆包"_s, u"周末有空吗"_s, u"答：有空"_s});
        };
        // Pasting has to use the clipboard, so it starts with known content that must be back at
        // the end, also when typing was given up.
        clipboard->content = u"原来的剪贴板内容"_s;
        harness.announcer->heard.clear();
        controller.conversationList().newConversation();
        const QUuid conversation = controller.conversationList().selectedConversationID();

        controller.generation().send(c.text);
        // The user moves on: what comes later still goes to the request's conversation.
        controller.conversationList().newConversation();
        // The first case waits for five messages in the original conversation: the request, the
        // opening, the sending, the waiting notice and the answer.
        ASSERT_TRUE(settle(controller, conversation, 1 + c.answers.size()));

        EXPECT_EQ(texts(controller, conversation).mid(1), c.answers);
        EXPECT_TRUE(texts(controller, controller.conversationList().selectedConversationID())
                            .isEmpty());
        QStringList announced = c.answers;
        announced.removeAll(u"正在等待豆包回答…"_s);
        EXPECT_EQ(harness.announcer->texts(), announced) << "status notices are not announced";
        // When the window stays behind, the list ends after the activation: neither paste nor
        // Return may reach whatever window is in front instead.
        EXPECT_EQ(desktop->events, c.events);
        EXPECT_EQ(clipboard->content, u"原来的剪贴板内容"_s);
        EXPECT_FALSE(controller.generation().isGenerating());
    }
}

TEST_F(ChatComputerAssistantTest, TheAgentWorkspaceIsChosenKeptAndCleared)
{
    ChatController &controller = make();
    ComputerAssistant &assistant = controller.computerAssistant();
    const auto path
            = [&] { return controller.workspaceSettings().preferences().agentWorkspacePath; };

    // The fake dialog keeps the request until answer() is called, which lets the test look at the
    // preferences while it is still open.
    harness.panels->folderToOpen = workspace();
    assistant.chooseAgentWorkspace();
    ASSERT_EQ(harness.panels->requests.size(), 1);
    EXPECT_EQ(harness.panels->requests[0].prompt, u"选择工作区"_s);
    EXPECT_EQ(harness.panels->requests[0].message, u"Nimbra Agent 只会读取你选择的文件夹。"_s);
    EXPECT_EQ(path(), std::nullopt) << "nothing until the dialog answers";
    harness.panels->answer();
    EXPECT_EQ(path(), workspace());
    // Checks the stored state as well as the one in memory, so the choice would survive a restart.
    EXPECT_EQ(harness.saved().preferences.agentWorkspacePath, workspace());

    harness.panels->folderToOpen = std::nullopt;
    assistant.chooseAgentWorkspace();
    harness.panels->answer();
    EXPECT_EQ(path(), workspace()) << "a cancelled dialog keeps the folder";

    assistant.clearAgentWorkspace();
    // Clearing takes effect at once, with no dialog to answer.
    EXPECT_EQ(path(), std::nullopt);
    EXPECT_EQ(harness.saved().preferences.agentWorkspacePath, std::nullopt);
}

TEST_F(ChatComputerAssistantTest, OneWeChatReadingAtATimeAndWhatItsOutcomeChanges)
{
    ChatController &controller = make();
    ComputerAssistant &assistant = controller.computerAssistant();
    Generation &generation = controller.generation();
    const QStringList chat = {u"张三：明天几点出发"_s, u"Meet at the station"_s};
    desktop->windowList = QList<WindowListEntry>{window(u"wechat"_s, weChatWindow)};
    desktop->readings[weChatWindow] = lines(chat);
    // The flag must be up as soon as the call returns, before any event is handled; that is what
    // lets a second call see a reading under way. The wait then ends with success and failure
    // alike, so the caller checks the outcome.
    const auto read = [&](bool silent) {
        assistant.analyzeCurrentWeChatWindow(silent);
        EXPECT_TRUE(assistant.isAnalyzingWeChatWindow());
        EXPECT_TRUE(waitUntil([&] { return !assistant.isAnalyzingWeChatWindow(); }, 30000));
    };

    // Two calls in a row: the second is dropped.
    assistant.analyzeCurrentWeChatWindow();
    // Its own call is dropped, and the flag it sees belongs to the reading begun just above. The
    // wait therefore covers that first reading, and the desktop is asked for its windows once.
    read(false);
    EXPECT_EQ(desktop->listRequests, 1);
    ASSERT_TRUE(assistant.weChatWindowAnalysis());
    const WeChatWindowAnalysis first = *assistant.weChatWindowAnalysis();
    EXPECT_EQ(first.recognizedText, chat.join(u'\n'));
    EXPECT_EQ(first.lineCount, 2);

    struct Step {
        const char *name;
        bool windowShown;
        bool silent;
        std::optional<QString> errorBefore;
        std::optional<QString> errorAfter;
        bool newAnalysis;
    };
    // A reading already exists when the first step fails, so the failing steps can show that it is
    // kept. Silence holds back the error text of a failure; a success clears the error whether
    // silent or not.
    const Step steps[] = {
            {"a failure shows its text", false, false, {}, unavailableText, false},
            {"a silent failure changes nothing", false, true, u"别的错误"_s, u"别的错误"_s, false},
            {"a silent success clears the error", true, true, unavailableText, {}, true},
            {"a success clears it too", true, false, u"别的错误"_s, {}, true},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        // The window alone is taken away while its text stays in `readings`, so a failing step
        // fails for want of a window.
        desktop->windowList = step.windowShown
                ? QList<WindowListEntry>{window(u"wechat"_s, weChatWindow)}
                : QList<WindowListEntry>{};
        const std::optional<WeChatWindowAnalysis> before = assistant.weChatWindowAnalysis();
        generation.setErrorMessage(step.errorBefore);
        // Made inside the loop, so it counts the changes of this step alone.
        QSignalSpy changed(&assistant, &ComputerAssistant::weChatWindowAnalysisChanged);
        read(step.silent);
        EXPECT_EQ(generation.errorMessage(), step.errorAfter);
        EXPECT_EQ(changed.size(), step.newAnalysis ? 1 : 0);
        if (!step.newAnalysis) {
            EXPECT_EQ(assistant.weChatWindowAnalysis(), before) << "the last reading is kept";
        }
    }
    EXPECT_EQ(weChatOpenings, 0) << "a reading alone does not open WeChat";
}

TEST_F(ChatComputerAssistantTest, TheContinuousReadingReadsAtOnceThenAtEveryTick)
{
    ChatController &controller = make();
    ComputerAssistant &assistant = controller.computerAssistant();
    desktop->windowList = QList<WindowListEntry>{window(u"wechat"_s, weChatWindow)};
    desktop->readings[weChatWindow] = lines({u"李四：八点半见"_s});
    const auto idle = [&] {
        return waitUntil([&] { return !assistant.isAnalyzingWeChatWindow(); }, 30000);
    };

    assistant.beginWeChatWindowAnalysis();
    // Beginning an analysis opens WeChat and then reads; the plain reading in the test above does
    // not open it.
    EXPECT_EQ(weChatOpenings, 1);
    ASSERT_TRUE(idle());
    EXPECT_EQ(desktop->listRequests, 1);
    EXPECT_TRUE(timers.started.isEmpty()) << "one reading starts no timer";

    QSignalSpy switched(&assistant, &ComputerAssistant::isContinuouslyAnalyzingWeChatChanged);
    assistant.setContinuousWeChatAnalysis(true);
    EXPECT_TRUE(assistant.isContinuouslyAnalyzingWeChat());
    EXPECT_EQ(switched.size(), 1);
    EXPECT_EQ(weChatOpenings, 2);
    EXPECT_TRUE(assistant.isAnalyzingWeChatWindow()) << "the first reading comes at once";
    // One running timer, and it has not ticked yet, so the reading under way was started by the
    // switch itself.
    ASSERT_EQ(timers.running().size(), 1);
    ManualTimers::Timer *timer = timers.running()[0];
    EXPECT_EQ(timer->interval, std::chrono::milliseconds(4000));
    timer->tick(); // while the first reading runs: dropped
    ASSERT_TRUE(idle());
    // One reading from the single analysis and one from the switch; a dropped tick is not made up
    // for later.
    EXPECT_EQ(desktop->listRequests, 2);

    // Each tick reads silently, and never opens WeChat again.
    desktop->windowList = QList<WindowListEntry>{};
    timer->tick();
    ASSERT_TRUE(idle());
    EXPECT_EQ(desktop->listRequests, 3);
    // With the window gone this reading fails, and a failure at a tick must not put an error
    // before the user every four seconds.
    EXPECT_EQ(controller.generation().errorMessage(), std::nullopt);
    EXPECT_EQ(weChatOpenings, 2);

    // On again: a new timer and a reading at once; off: no timer, and a reading under way ends.
    desktop->windowList = QList<WindowListEntry>{window(u"wechat"_s, weChatWindow)};
    assistant.setContinuousWeChatAnalysis(true);
    // Still one: switching on again replaces the old timer. Two running at once would read twice
    // per interval.
    ASSERT_EQ(timers.running().size(), 1);
    EXPECT_NE(timers.running()[0], timer);
    assistant.setContinuousWeChatAnalysis(false);
    EXPECT_TRUE(timers.running().isEmpty());
    EXPECT_FALSE(assistant.isContinuouslyAnalyzingWeChat());
    // Switching off stops the timer but does not cancel the reading just begun, whose result is
    // still kept.
    EXPECT_TRUE(assistant.isAnalyzingWeChatWindow());
    ASSERT_TRUE(idle());
    // Four in all: the single analysis, the first switch-on, the tick with no window, and the
    // second switch-on.
    EXPECT_EQ(desktop->listRequests, 4);
    EXPECT_TRUE(assistant.weChatWindowAnalysis());
}

TEST_F(ChatComputerAssistantTest, TheRecognisedTextIsSentInANewConversation)
{
    ChatController &controller = make();
    chooseWorkspace(controller, workspace());
    ComputerAssistant &assistant = controller.computerAssistant();
    QSignalSpy moved(&assistant, &ComputerAssistant::weChatTextMovedToChat);
    controller.composer().setMode(AnswerMode::agent);
    const QUuid first = controller.conversationList().selectedConversationID();

    // Nothing read yet: nothing changes.
    assistant.setContinuousWeChatAnalysis(true);
    // No window is listed yet, so this reading fails. Waiting for its end makes sure that the
    // missing analysis is its outcome and not one still to come.
    ASSERT_TRUE(waitUntil([&] { return !assistant.isAnalyzingWeChatWindow(); }, 30000));
    ASSERT_FALSE(assistant.weChatWindowAnalysis());
    assistant.analyzeRecognizedWeChatTextInChat();
    EXPECT_TRUE(assistant.isContinuouslyAnalyzingWeChat());
    EXPECT_EQ(moved.size(), 0);
    EXPECT_EQ(controller.conversationList().selectedConversationID(), first);
    EXPECT_EQ(controller.composer().mode(), AnswerMode::agent);

    // A reading longer than a message: the instruction at its head stays.
    QStringList long_;
    // A line has 11 characters besides its number, so the 400 lines hold 4400, their digits 1090
    // and the line breaks 399: 5889 in all, well over the 4000 a message may have.
    for (int i = 0; i < 400; ++i)
        long_.append(u"第%1行：今天下午三点开会"_s.arg(i));
    desktop->windowList = QList<WindowListEntry>{window(u"wechat"_s, weChatWindow)};
    desktop->readings[weChatWindow] = lines(long_);
    assistant.analyzeCurrentWeChatWindow();
    ASSERT_TRUE(waitUntil([&] { return assistant.weChatWindowAnalysis().has_value(); }, 30000));
    // The instruction comes first and the cut is made on the joined text, so the end of the
    // reading is what gets lost.
    const QString expected = text::scalarPrefix(
            ComputerAssistant::weChatAnalysisInstruction() + u"\n\n"_s + long_.join(u'\n'), 4000);

    // One call stops the continuous reading, opens a new conversation, changes to assistant mode
    // and sends.
    assistant.analyzeRecognizedWeChatTextInChat();
    EXPECT_FALSE(assistant.isContinuouslyAnalyzingWeChat());
    EXPECT_TRUE(timers.running().isEmpty());
    EXPECT_EQ(moved.size(), 1);
    const QUuid fresh = controller.conversationList().selectedConversationID();
    EXPECT_NE(fresh, first);
    EXPECT_EQ(controller.composer().mode(), AnswerMode::assistant);
    ASSERT_TRUE(settle(controller, fresh, 2));
    const QList<WorkspaceMessage> messages = controller.conversationList().messages();
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages[0].text, expected);
    EXPECT_EQ(messages[1].role, Role::assistant);

    // While an answer runs the mode stays and nothing is sent: the text waits in the composer.
    controller.composer().setMode(AnswerMode::agent);
    // Set before the send so that this answer does not end by itself, and the text is handed over
    // while the chat is busy.
    qputenv("NIMBRA_STANDIN_HANG", "1");
    controller.generation().send(u"想很久"_s);
    ASSERT_TRUE(controller.generation().isGenerating());
    assistant.setContinuousWeChatAnalysis(true);
    ASSERT_TRUE(waitUntil([&] { return !assistant.isAnalyzingWeChatWindow(); }, 30000));
    assistant.analyzeRecognizedWeChatTextInChat();
    EXPECT_FALSE(assistant.isContinuouslyAnalyzingWeChat());
    // The signal comes for the unsent text too: the user is taken to the chat, where the text
    // waits to be sent.
    EXPECT_EQ(moved.size(), 2);
    EXPECT_NE(controller.conversationList().selectedConversationID(), fresh);
    EXPECT_TRUE(controller.conversationList().messages().isEmpty());
    // Contrast with the first hand-over, which changed the mode to assistant: the running answer
    // keeps it as it was.
    EXPECT_EQ(controller.composer().mode(), AnswerMode::agent);
    EXPECT_TRUE(controller.composer().draft().startsWith(
            ComputerAssistant::weChatAnalysisInstruction() + u"\n\n"_s));
    controller.generation().cancelGeneration();
    qunsetenv("NIMBRA_STANDIN_HANG");
}
