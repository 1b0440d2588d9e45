// Where a request goes and what it carries: the routing of the answer modes, image requests,
// regenerating an answer, and an answer whose conversation is gone when it arrives. Every answer
// comes from the stand-in runtime, whose reply names the command it ran and counts the history.
#include "chat/ChatHarness.h"

#include <QImage>
#include <QRegularExpression>
#include <QTimer>

#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace nimbra {
namespace {

using test::ChatHarness;
using Role = WorkspaceMessage::Role;

// What the stand-in says it thought, when it was asked to think.
const QString thinkingText = u"没有模型可以思考"_s;

// Returns the path it was given, so a call can stand where a path is wanted. The fill is needed
// because a new QImage holds uninitialised pixels. A failed save marks the test as failed, but the
// path still comes back.
QString writePicture(const QString &path, QSize size = {40, 30})
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(30, 120, 200));
    EXPECT_TRUE(image.save(path, "PNG"));
    return path;
}

// The command the stand-in ran, from its reply's "模式：<command>；".
QString commandOf(const QString &reply)
{
    // The class [a-z-]+ stops at the full-width semicolon, so "模式：open-generate；" yields
    // "open-generate". A reply without the pattern gives a null string, which equals none of the
    // expected commands.
    const auto match = QRegularExpression(u"模式：([a-z-]+)；"_s).match(reply);
    return match.hasMatch() ? match.captured(1) : QString();
}

// The history the stand-in received, from its reply's "历史：<n> 条消息".
int historyOf(const QString &reply)
{
    // The -1 for a reply without the count keeps "nothing reported" apart from a reported history
    // of 0, which some cases expect.
    const auto match = QRegularExpression(u"历史：(\\d+) 条消息"_s).match(reply);
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

// Each call makes a new id, so two messages with the same role and text still differ. Tests that
// look for a message later must keep the object they were given.
WorkspaceMessage message(Role role, const QString &text)
{
    return WorkspaceMessage{.id = codec::newUuid(), .role = role, .text = text};
}

// Runs all cases through one controller and one conversation, so the messages pile up and settings
// would carry over. The loop therefore sets mode, skill and both toggles anew for each case and
// finds its two messages by the count taken before sending.
TEST(ChatRouting, ModePictureAndTogglesChooseTheSourceAndTheFlags)
{
    // "image" stands for the local image model; the others are the runtime's commands.
    struct Case {
        const char *name;
        AnswerMode mode;
        bool picture; // a photo waits in the composer
        bool toggles; // web search and deep thinking switched on, after the mode was chosen
        QString text;
        AgentSkill skill;
        // Where the answer must come from. The value "image" selects the checks on a picture
        // reply; other values are compared with the command named in the reply's text.
        QString source;
        // Whether the request carries a picture, which is not the same as `picture`: reasoning and
        // native drop a waiting photo, while the screen question has none waiting and gains one
        // from the capture.
        bool pictureSent;
        // Whether the web lookup is called. This can be false with the toggles on: only the
        // assistant without a picture is expected to follow them.
        bool webSearch;
        bool deepThinking;
    };
    const QString chat = u"介绍一下杭州"_s;
    const AgentSkill automatic = AgentSkill::automatic;
    // Pairs of cases differ in few inputs, so that a failure points at one rule. With the same
    // text and the toggles on, for instance, the assistant expects "open-generate" with both
    // flags, but once a photo waits it expects "vision-generate" with neither.
    const std::vector<Case> cases = {
            {"assistant", AnswerMode::assistant, false, false, chat, automatic, u"open-generate"_s,
             false, false, false},
            {"assistant, toggles on", AnswerMode::assistant, false, true, chat, automatic,
             u"open-generate"_s, false, true, true},
            {"assistant with a picture", AnswerMode::assistant, true, true, chat, automatic,
             u"vision-generate"_s, true, false, false},
            {"image", AnswerMode::image, false, true, chat, automatic, u"image"_s, false, false,
             false},
            {"image with a picture", AnswerMode::image, true, true, chat, automatic, u"image"_s,
             true, false, false},
            {"agent", AnswerMode::agent, false, false, chat, automatic, u"agent-run"_s, false,
             false, false},
            {"agent, toggles on", AnswerMode::agent, false, true, chat, automatic, u"agent-run"_s,
             false, false, false},
            {"agent with a picture", AnswerMode::agent, true, true, chat, automatic,
             u"vision-generate"_s, true, false, false},
            {"agent asked about the screen", AnswerMode::agent, false, true, u"看看我的屏幕"_s,
             automatic, u"vision-generate"_s, true, false, false},
            {"agent given an image instruction", AnswerMode::agent, false, true, u"帮我画一只猫"_s,
             automatic, u"image"_s, false, false, false},
            {"agent with the image skill", AnswerMode::agent, false, true, chat,
             AgentSkill::imageCreation, u"image"_s, false, false, false},
            {"reasoning drops the picture", AnswerMode::reasoning, true, true, u"1+1"_s, automatic,
             u"math-generate"_s, false, false, false},
            {"native drops the picture", AnswerMode::native, true, true, chat, automatic, u"chat"_s,
             false, false, false},
    };

    ChatHarness harness;
    // Without the weight files the image cases would end in the error for a model that is not
    // installed, and the check for an empty error message would stop the test.
    harness.placeImageModel();
    int captures = 0;
    harness.customize = [&](ChatServices &services) {
        services.captureScreen = [&]() -> tl::expected<QString, QString> {
            return writePicture(harness.home.filePath(u"capture-%1.png"_s.arg(++captures)),
                                {64, 48});
        };
    };
    ChatController &controller = harness.make();
    const QString workspace = harness.home.filePath(u"agent-workspace"_s);
    QDir().mkpath(workspace);
    test::writeAll(workspace + u"/笔记.txt"_s, "notes");
    // The preferences are taken as a copy, changed in one field and handed back whole, so the
    // other settings keep their values.
    WorkspacePreferences preferences = controller.workspaceSettings().preferences();
    preferences.agentWorkspacePath = workspace;
    controller.workspaceSettings().setPreferences(preferences);
    const QString photo = writePicture(harness.home.filePath(u"photo.png"_s));

    QStringList streamed;
    // Records the thinking text at each change, because the check after the answer needs what was
    // shown while it was being made, not just the value left at the end.
    QObject::connect(&controller.generation(), &Generation::streamingThinkingTextChanged,
                     &controller,
                     [&] { streamed.append(controller.generation().streamingThinkingText()); });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The mode comes before the toggles, so the toggles hold the case's values when the
        // question is sent, whatever choosing a mode does to them.
        controller.composer().setMode(c.mode);
        controller.composer().setSelectedSkill(c.skill);
        controller.composer().setIsWebSearchEnabled(c.toggles);
        controller.composer().setIsDeepThinkingEnabled(c.toggles);
        if (c.picture) {
            controller.composer().attachImportedPhoto(photo);
            // A count of exactly 1 also shows that the case before left no attachment behind.
            ASSERT_EQ(controller.composer().pendingAttachments().size(), 1);
        }
        // Both records are emptied per case; otherwise the web question and the thinking text of
        // "assistant, toggles on" would still be found in the cases after it.
        harness.webQuestions.clear();
        streamed.clear();
        // The index of the question about to be sent; its reply follows at before + 1. With 4
        // messages so far, the question is at 4, the reply at 5, and the count must become 6.
        const qsizetype before = controller.conversationList().messages().size();

        controller.generation().send(c.text);
        ASSERT_TRUE(harness.waitForAnswer(60000));
        // The text after << is evaluated only when the check fails, that is, when an error message
        // is present, so the dereference never meets an empty optional.
        ASSERT_FALSE(controller.generation().errorMessage())
                << controller.generation().errorMessage()->toStdString();
        ASSERT_EQ(controller.conversationList().messages().size(), before + 2);
        const WorkspaceMessage asked = controller.conversationList().messages()[before];
        const WorkspaceMessage reply = controller.conversationList().messages()[before + 1];
        EXPECT_EQ(asked.text, c.text);
        EXPECT_EQ(asked.imageURL.has_value(), c.pictureSent);
        // Holds for reasoning and native as well: a photo that is not sent is still removed from
        // the composer, not kept for the next question.
        EXPECT_TRUE(controller.composer().pendingAttachments().isEmpty());
        if (c.source == u"image") {
            EXPECT_EQ(reply.text, u"已生成图片。"_s);
            EXPECT_EQ(reply.attachmentIsImage, true);
            ASSERT_TRUE(reply.attachmentURL);
            // The stand-in edits a given picture at its size and draws a new one at 320 × 320.
            const QImage result(reply.attachmentURL->toLocalFile());
            // Both sides are true for a new drawing, 320 × 320 with no picture sent. For an edited
            // photo both are false, since the result keeps the photo's 40 × 30.
            EXPECT_EQ(result.size() == QSize(320, 320), !c.pictureSent) << result.size().width();
        } else {
            EXPECT_EQ(commandOf(reply.text), c.source) << reply.text.toStdString();
            // Looks at what reached the runtime, where the imageURL check above looks at what the
            // conversation stored. A picture that was stored but not passed on would pass there
            // and fail here.
            EXPECT_EQ(reply.text.contains(u"图片大小："_s), c.pictureSent);
        }
        EXPECT_EQ(!harness.webQuestions.isEmpty(), c.webSearch);
        EXPECT_EQ(std::any_of(streamed.cbegin(), streamed.cend(),
                              [&](const QString &text) { return text.contains(thinkingText); }),
                  c.deepThinking);
    }
    EXPECT_EQ(captures, 1) << "only the screen request takes a capture";
}

// Each case takes away one of the two things an image request needs and leaves the other in place,
// so the error text can only come from the one that is absent. A new harness per case keeps the
// model files of one out of the other.
TEST(ChatImageRequests, FailWithTheirOwnTextsAndKeepTheRequest)
{
    struct Case {
        const char *name;
        bool modelPlaced;
        bool hasProject;
        QString error;
    };
    const std::vector<Case> cases = {
            {"no image model", false, true,
             u"本地生图模型尚未安装，请在设置 → 回答中安装生图模型。"_s},
            {"no project", true, false, u"应用缺少项目路径，无法生成图片。"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChatHarness harness;
        if (c.modelPlaced)
            harness.placeImageModel();
        harness.hasProject = c.hasProject;
        ChatController &controller = harness.make();
        controller.composer().setMode(AnswerMode::image);
        controller.generation().send(u"海边的日落"_s);
        // Checked straight after send(), with no event loop run in between, so the refusal must
        // come from send() itself and not from a job's result.
        EXPECT_FALSE(controller.generation().isGenerating()) << "the failure is known at once";
        EXPECT_EQ(controller.generation().errorMessage(), c.error);
        EXPECT_TRUE(controller.generation().canRetryLastResponse());
        // The question stays as the only message: no empty or failed reply is added after it,
        // which leaves something to retry.
        ASSERT_EQ(controller.conversationList().messages().size(), 1);
        EXPECT_EQ(controller.conversationList().messages()[0].role, Role::user);
    }
}

// Follows one image request from the composer to the disk: a document waits but must stay out of
// the request, the progress texts are recorded, and the picture is then checked in the reply, in
// its file and in the saved workspace.
TEST(ChatImageRequests, APictureIsGeneratedIntoTheDataFolderAndKept)
{
    ChatHarness harness;
    harness.placeImageModel();
    ChatController &controller = harness.make();
    controller.composer().setMode(AnswerMode::image);
    // A document goes with no image request.
    const QString notes = harness.home.filePath(u"notes.txt"_s);
    test::writeAll(notes, "只在文字回答中使用的内容");
    // The order matters here. The panel replies with the files set by the time answer() is called,
    // the chosen document is read in a job, and finishReading() waits for that job and lets its
    // result reach the composer.
    harness.panels->filesToOpen = {notes};
    controller.composer().chooseDocument();
    harness.panels->answer();
    harness.finishReading();
    ASSERT_EQ(controller.composer().pendingAttachments().size(), 1);
    // Set to a known value, so that the check after the answer can tell whether the image request
    // opened the thinking view.
    controller.generation().setIsStreamingThinkingExpanded(false);

    QStringList progress;
    // Connected before send(), as the first progress text may be set during that call and the test
    // compares the first entry exactly.
    QObject::connect(&controller.generation(), &Generation::streamingThinkingTextChanged,
                     &controller,
                     [&] { progress.append(controller.generation().streamingThinkingText()); });
    controller.generation().send(u"海边的日落"_s);
    EXPECT_TRUE(controller.generation().isGenerating());
    EXPECT_EQ(controller.generation().generationConversationID(),
              controller.conversationList().selectedConversationID());
    ASSERT_TRUE(harness.waitForAnswer(60000));
    EXPECT_FALSE(controller.generation().errorMessage())
            << controller.generation().errorMessage()->toStdString();

    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.first(), u"正在启动本地生图服务…"_s);
    EXPECT_GT(progress.size(), 1) << "the image script reports its steps";
    EXPECT_FALSE(controller.generation().isStreamingThinkingExpanded())
            << "an image request leaves it alone";

    ASSERT_EQ(controller.conversationList().messages().size(), 2);
    const WorkspaceMessage asked = controller.conversationList().messages()[0];
    EXPECT_FALSE(asked.modelContext) << "documents go with text requests only";
    const WorkspaceMessage reply = controller.conversationList().messages()[1];
    EXPECT_EQ(reply.role, Role::assistant);
    EXPECT_EQ(reply.text, u"已生成图片。"_s);
    EXPECT_EQ(reply.attachmentIsImage, true);
    ASSERT_TRUE(reply.attachmentURL);
    const QString picture = reply.attachmentURL->toLocalFile();
    EXPECT_EQ(QFileInfo(picture).absolutePath(),
              harness.home.dataFolder() + u"/Generated Images"_s);
    EXPECT_EQ(reply.attachmentName, QFileInfo(picture).fileName());
    const QImage result(picture);
    EXPECT_EQ(result.text(u"Description"_s), u"海边的日落"_s) << "the prompt is passed unwrapped";

    // The picture reply survives a save and a load.
    const WorkspaceState saved = harness.saved();
    // saved() returns an empty workspace when loading fails, so this count also catches a file
    // that is absent or cannot be read.
    ASSERT_EQ(saved.conversations.size(), 1);
    ASSERT_EQ(saved.conversations[0].messages.size(), 2);
    EXPECT_EQ(saved.conversations[0].messages[1].attachmentURL, reply.attachmentURL);
}

// A conversation of two exchanges, the last answer to be regenerated.
struct Exchanges {
    WorkspaceMessage firstQuestion = message(Role::user, u"早上好"_s);
    WorkspaceMessage firstAnswer = message(Role::assistant, u"早上好！"_s);
    WorkspaceMessage question = message(Role::user, u"总结一下文件"_s);
    WorkspaceMessage answer = message(Role::assistant, u"旧的回答"_s);

    // Appends to the conversation selected at the time, so the right one must be selected first.
    // The document text is set before appending, so the stored question carries it, and the
    // members keep the ids by which tests refer to the messages.
    explicit Exchanges(ChatController &controller)
    {
        question.modelContext = u"文件：会议.txt\n下周一开会，讨论预算。"_s;
        for (const WorkspaceMessage &m : {firstQuestion, firstAnswer, question, answer})
            controller.conversationList().appendMessage(
                    m, controller.conversationList().selectedConversationID());
    }
};

TEST(ChatRegenerate, AsksAgainWithTheCurrentModeAndHistoryOnlyWithMemory)
{
    struct Case {
        const char *name;
        bool memory;
        AnswerMode mode;
        QString command;
        // Messages passed along before the question. With memory on this is 2, the first question
        // and its answer; neither the question itself nor the removed answer counts.
        int history;
    };
    const std::vector<Case> cases = {
            {"memory off", false, AnswerMode::assistant, u"open-generate"_s, 0},
            {"memory on", true, AnswerMode::assistant, u"open-generate"_s, 2},
            {"the current mode", false, AnswerMode::reasoning, u"math-generate"_s, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChatHarness harness;
        ChatController &controller = harness.make();
        const Exchanges chat(controller);
        controller.workspaceSettings().setMemoryEnabled(c.memory);
        controller.composer().setMode(c.mode);
        controller.generation().regenerateResponse(chat.answer);
        EXPECT_TRUE(controller.generation().isGenerating());
        // Checked before any waiting: of the 4 messages only the old answer has gone, and the new
        // one comes as the fourth later.
        ASSERT_EQ(controller.conversationList().messages().size(), 3)
                << "the old answer goes at once";
        ASSERT_TRUE(harness.waitForAnswer());
        EXPECT_FALSE(controller.generation().errorMessage())
                << controller.generation().errorMessage()->toStdString();

        const QList<WorkspaceMessage> messages = controller.conversationList().messages();
        ASSERT_EQ(messages.size(), 4);
        // Compares the whole message, id included, so a copy of the question with a new id would
        // fail too.
        EXPECT_EQ(messages[2], chat.question) << "the question is not asked twice";
        EXPECT_NE(messages[3].id, chat.answer.id);
        EXPECT_EQ(commandOf(messages[3].text), c.command) << messages[3].text.toStdString();
        EXPECT_EQ(historyOf(messages[3].text), c.history);
        // The question's document text goes with it: the prompt is longer than the question.
        const auto length = QRegularExpression(u"消息长度：(\\d+)"_s).match(messages[3].text);
        ASSERT_TRUE(length.hasMatch());
        // The document text has 21 characters and the bare question 6, so a prompt made of the
        // question alone would fall short.
        EXPECT_GT(length.captured(1).toInt(), chat.question.modelContext->size());
        const WorkspaceState saved = harness.saved();
        ASSERT_EQ(saved.conversations.size(), 1);
        for (const WorkspaceMessage &kept : saved.conversations[0].messages)
            EXPECT_NE(kept.id, chat.answer.id);
    }
}

// Asks for a new answer in places where none may be given and compares the full list of
// conversations before and after. A refusal must leave everything as it was, not just start no
// answer.
TEST(ChatRegenerate, OnlyAnAnswerToAQuestionOfTheSelectedConversation)
{
    ChatHarness harness;
    ChatController &controller = harness.make();
    const QUuid first = controller.conversationList().selectedConversationID();
    const Exchanges chat(controller);
    const WorkspaceMessage second = message(Role::assistant, u"接着说"_s);
    controller.conversationList().appendMessage(second, first); // an answer after an answer
    controller.conversationList().newConversation();
    const WorkspaceMessage lone = message(Role::assistant, u"没有问题的回答"_s);
    controller.conversationList().appendMessage(
            lone, controller.conversationList().selectedConversationID());
    const QUuid other = controller.conversationList().selectedConversationID();
    // Back to the first conversation, so that the cases below run with the one holding both
    // exchanges selected.
    controller.conversationList().selectConversation(first);

    struct Case {
        const char *name;
        WorkspaceMessage message;
    };
    const std::vector<Case> cases = {
            {"a question", chat.question},
            {"an answer after an answer", second},
            {"an answer with nothing before it", lone},
            {"an unknown message", message(Role::assistant, u"不在对话中"_s)},
    };
    const QList<ConversationThread> before = controller.conversationList().conversations();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        controller.generation().regenerateResponse(c.message);
        EXPECT_FALSE(controller.generation().isGenerating());
        EXPECT_EQ(controller.conversationList().conversations(), before);
    }
    // The first conversation's answers belong to it alone.
    controller.conversationList().selectConversation(other);
    // This answer does follow a question, so it would qualify in its own conversation. Here only
    // the selection stands against it.
    controller.generation().regenerateResponse(chat.firstAnswer);
    EXPECT_FALSE(controller.generation().isGenerating());
    EXPECT_EQ(controller.conversationList().conversations(), before);

    // Nothing while an answer runs.
    controller.conversationList().selectConversation(first);
    // Set before send(), so that the answer is still under way when the next request to regenerate
    // comes.
    qputenv("NIMBRA_STANDIN_HANG", "1");
    controller.generation().send(u"想很久"_s);
    // Taken after send(), because sending has already added the question; the earlier list would
    // differ for that reason alone.
    const QList<ConversationThread> during = controller.conversationList().conversations();
    controller.generation().regenerateResponse(chat.firstAnswer);
    EXPECT_EQ(controller.conversationList().conversations(), during);
    // The running answer is ended here because the harness waits up to a minute for jobs when it
    // is destroyed. The variable belongs to the whole process, so it is removed as well, or later
    // tests would see it.
    controller.generation().cancelGeneration();
    qunsetenv("NIMBRA_STANDIN_HANG");
}

TEST(ChatRequests, DocumentsNamedInTheConversationAreReadWhileTheWindowGoesOn)
{
    // A conversation, as an imported backup can hold it, naming two files without their text: a
    // FIFO with a PDF's name and a workbook, which the runtime's Python reads only once the test
    // lets it. Only the main thread lets it, so it must be free while the reading waits.
    struct Case {
        const char *name;
        bool regenerate; // else a new question is sent
        // A new question follows the four stored messages and takes them all as history.
        // Regenerating, with memory not switched on here, takes none.
        int history;
    } const cases[] = {
            {"a question sent", false, 4},
            {"an answer asked for again", true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChatHarness harness;
        // Three marker files let the test and the script signal each other: the script creates
        // `started`, the test answers with `gate`, and the script creates `done` after its last
        // output.
        const QString started = harness.home.filePath(u"started"_s);
        const QString gate = harness.home.filePath(u"gate"_s);
        const QString done = harness.home.filePath(u"done"_s);
        const QString python = harness.runtime.root() + u"/.venv/bin/python"_s;
        // Removing the file first means that a new one is written in its place. Were the path a
        // link, writing to it would change the link's target instead.
        ASSERT_TRUE(QFile::remove(python));
        // A script in place of the interpreter. It exits with 1 unless it gets exactly three
        // arguments; otherwise it creates `started`, looks for `gate` every 20 ms, prints two
        // lines as the workbook's text and creates `done`. Without the gate it would loop on.
        test::writeAll(
                python,
                "#!/bin/sh\n[ $# -eq 3 ] || exit 1\n: > '" + QFile::encodeName(started)
                        + "'\nwhile [ ! -e '" + QFile::encodeName(gate)
                        + "' ]; do sleep 0.02; done\necho '城市,人口'\necho '杭州,1237'\n: > '"
                        + QFile::encodeName(done) + "'\n");
        // The file has to be executable to be started as the interpreter, and readable because the
        // shell opens it to run it.
        QFile::setPermissions(python, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        const QString fifo = harness.home.filePath(u"管道.pdf"_s);
        // Opening a FIFO for reading normally blocks until a writer opens it, and nothing here
        // does. Reading it like an ordinary PDF would hang, so the answer can only arrive if the
        // file is passed over.
        ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        const QString workbook = harness.home.filePath(u"表格.xlsx"_s);
        // The content does not matter, as the script prints the same two lines whatever file it is
        // given.
        test::writeAll(workbook, "x");

        // Leaves modelContext unset, so the message only points to its file and the text has to be
        // read when the request is made.
        auto naming = [](const QString &text, const QString &path) {
            WorkspaceMessage named = message(Role::user, text);
            named.attachmentURL = QUrl::fromLocalFile(path);
            named.attachmentName = QFileInfo(path).fileName();
            named.attachmentIsImage = false;
            return named;
        };
        ConversationThread conversation;
        conversation.title = u"文件"_s;
        conversation.messages
                = {naming(u"看看这个"_s, fifo), message(Role::assistant, u"好"_s),
                   naming(u"再看这个"_s, workbook), message(Role::assistant, u"旧的回答"_s)};
        // Written before make(), so the controller finds the conversation when it starts. Naming
        // it as the selected one makes its four messages those that the next lines see.
        ASSERT_TRUE(WorkspacePersistenceStore(harness.home.dataFolder())
                            .save(WorkspaceState{.conversations = {conversation},
                                                 .selectedConversationID = conversation.id}));
        ChatController &chat = harness.make();
        ASSERT_EQ(chat.conversationList().messages().size(), 4);

        if (c.regenerate)
            chat.generation().regenerateResponse(chat.conversationList().messages()[3]);
        else
            chat.generation().send(u"继续"_s);
        EXPECT_TRUE(chat.generation().isGenerating());
        bool released = false;
        QTimer releaser;
        // Runs on the main thread's event loop. If the reading blocked that thread, the timer
        // could not fire, the gate would stay shut and the script would go on waiting. Waiting for
        // `started` ensures that the script is already running when the gate opens, and the flag
        // keeps the gate from being written twice.
        QObject::connect(&releaser, &QTimer::timeout, &releaser, [&] {
            if (!released && QFile::exists(started)) {
                test::writeAll(gate, "");
                released = true;
            }
        });
        releaser.start(10);
        ASSERT_TRUE(harness.waitForAnswer(60000));
        EXPECT_TRUE(released);
        EXPECT_TRUE(QFile::exists(done)) << "the workbook was read to its end, not stopped";
        const QString reply = chat.conversationList().messages().last().text;
        EXPECT_FALSE(chat.generation().errorMessage())
                << chat.generation().errorMessage()->toStdString();
        EXPECT_EQ(historyOf(reply), c.history) << reply.toStdString();
        if (c.regenerate) {
            // The question's document text goes with it.
            const auto length = QRegularExpression(u"消息长度：(\\d+)"_s).match(reply);
            ASSERT_TRUE(length.hasMatch());
            // The question has 4 characters and the printed text 13 with its line break, so the
            // reported length must be above 17.
            EXPECT_GT(length.captured(1).toInt(),
                      QStringLiteral("再看这个城市,人口\n杭州,1237").size());
        }
    }
}

// Deletes the conversation while its answer is under way and then checks each place where the
// answer could still show: messages, errors, unread marks, the completion signal, the announcer
// and the saved file.
TEST(ChatCompletion, AnAnswerForADeletedConversationIsDropped)
{
    struct Case {
        const char *name;
        bool keepAnother; // a second conversation stays; else a fresh one replaces the last
    };
    for (const Case &c :
         {Case{"another conversation stays", true}, Case{"the only conversation", false}}) {
        SCOPED_TRACE(c.name);
        ChatHarness harness;
        ChatController &controller = harness.make();
        if (c.keepAnother)
            controller.conversationList().newConversation();
        // Created before send(), since a spy counts only the signals emitted after it is
        // connected.
        QSignalSpy completed(&controller.generation(), &Generation::answerCompleted);
        controller.generation().send(u"问题"_s);
        const QUuid asked = controller.conversationList().selectedConversationID();
        // Deleted before the event loop can deliver the answer.
        controller.conversationList().deleteConversation(asked);
        ASSERT_TRUE(harness.waitForAnswer());
        // The controller may count as idle while the job for the dropped answer still runs.
        // Waiting for the jobs and then processing events gives a late result its chance to arrive
        // before the checks.
        ASSERT_TRUE(harness.jobs.waitForAll(std::chrono::milliseconds(20000)));
        QCoreApplication::processEvents();

        EXPECT_FALSE(controller.generation().isGenerating());
        EXPECT_FALSE(controller.generation().generationConversationID());
        EXPECT_FALSE(controller.generation().errorMessage());
        EXPECT_FALSE(controller.generation().canRetryLastResponse());
        EXPECT_EQ(controller.conversationList().messageCount(), 0) << "the answer lands nowhere";
        // One conversation is left in both cases: the other one that was kept, or the fresh one
        // that takes the place of the last. Either must be empty and must not have the deleted id.
        EXPECT_EQ(controller.conversationList().conversations().size(), 1);
        EXPECT_NE(controller.conversationList().conversations()[0].id, asked)
                << "the conversation is not recreated";
        EXPECT_TRUE(controller.conversationList().unreadConversationIDs().isEmpty());
        EXPECT_EQ(completed.count(), 0);
        EXPECT_TRUE(harness.announcer->heard.isEmpty());
        const WorkspaceState saved = harness.saved();
        for (const ConversationThread &kept : saved.conversations)
            EXPECT_NE(kept.id, asked);
    }
}

} // namespace
} // namespace nimbra
