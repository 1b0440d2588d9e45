#include "runtime/ModelRunner.h"

#include "assistant/WebSearchService.h"
#include "platform/Codecs.h"
#include "platform/Paths.h"
#include "support/LocalHttpServer.h"
#include "support/StandInRuntime.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace nimbra;
using nimbra::test::ScratchHome;
using nimbra::test::StandInRuntime;

namespace {

// Sets environment variables for the children of one test.
class StandInHooks {
public:
    // The environment belongs to the whole process, so two of these objects must not overlap: the
    // first to go would unset the delay for the other.
    StandInHooks(std::initializer_list<std::pair<const char *, const char *>> variables)
    {
        // Set before the test's own variables, so a test that lists the delay itself overrides
        // this value.
        qputenv("NIMBRA_STANDIN_DELAY", "0");
        m_names.append("NIMBRA_STANDIN_DELAY");
        for (const auto &[name, value] : variables) {
            qputenv(name, value);
            m_names.append(name);
        }
    }
    ~StandInHooks()
    {
        // Variables are removed, not put back to an earlier value.
        for (const QByteArray &name : m_names)
            qunsetenv(name.constData());
    }

private:
    QList<QByteArray> m_names;
};

class ModelRunnerTest : public ::testing::Test {
protected:
    // The callbacks capture the fixture and read its members when they are called, so a test can
    // change webFailure after the runner is built.
    ModelRunnerTest()
        : runtime(home),
          runner(
                  [this](const QString &question,
                         const HttpCancellation &) -> tl::expected<QString, WebContextError> {
                      // Recorded before the failure check, so a search that is told to fail still
                      // counts as asked.
                      webQuestions.append(question);
                      if (webFailure)
                          return tl::unexpected(WebContextError{errorDescription(*webFailure)});
                      return QStringLiteral("【网页】搜索结果");
                  },
                  cloud, [this]() -> std::optional<QString> { return runtime.root(); })
    { }

    // The run folders left in the private temporary folder.
    QStringList runFolders() const
    {
        // Gives bare names without their path. Links to folders are listed too, since
        // QDir::NoSymLinks is not set, and so is a folder such as nimbra-notes that belongs to no
        // run.
        return QDir(*paths::privateTempFolder())
                .entryList({QStringLiteral("nimbra-*")}, QDir::Dirs);
    }

    // Members are built in this order and destroyed in reverse. The home must precede the runtime
    // built on it, and the runner comes last so that what its callbacks use outlives it.
    ScratchHome home;
    StandInRuntime runtime;
    QStringList webQuestions;
    // While empty, the fake search succeeds; once set, each search fails with this error's
    // description.
    std::optional<WebSearchError> webFailure;
    CloudModelClient cloud;
    ModelRunner runner;
};

// Roles alternate and start with the user, so history(3) is user, assistant, user with the texts 第
// 0 条 to 第 2 条.
QList<WorkspaceMessage> history(int count)
{
    QList<WorkspaceMessage> messages;
    for (int i = 0; i < count; ++i)
        messages.append(WorkspaceMessage{.role = i % 2 ? WorkspaceMessage::Role::assistant
                                                       : WorkspaceMessage::Role::user,
                                         .text = QStringLiteral("第 %1 条").arg(i)});
    return messages;
}

} // namespace

TEST_F(ModelRunnerTest, EveryTextModeIsAnsweredByTheStandInRuntime)
{
    StandInHooks hooks({});
    // Agent mode refuses a blank workspace, so a real folder is made. The other modes get the same
    // path in their requests.
    QDir().mkpath(home.filePath(QStringLiteral("workspace")));
    struct Case {
        AnswerMode mode;
        const char *subcommand;
    };
    const Case cases[] = {{AnswerMode::assistant, "open-generate"},
                          {AnswerMode::reasoning, "math-generate"},
                          {AnswerMode::native, "chat"},
                          {AnswerMode::agent, "agent-run"}};
    for (const Case &c : cases) {
        ModelRunRequest request{
                .turn = {.message = QStringLiteral("你好"), .mode = c.mode, .history = history(3)}};
        request.agentWorkspacePath = home.filePath(QStringLiteral("workspace"));
        const auto answer = runner.run(request, runner.prepare());
        ASSERT_TRUE(answer) << describe(answer.error()).toStdString();
        EXPECT_TRUE(answer->contains(QLatin1StringView(c.subcommand))) << answer->toStdString();
        EXPECT_TRUE(answer->contains(u"离线"_qs)) << answer->toStdString();
        EXPECT_TRUE(answer->contains(u'3'))
                << "the history length is echoed: " << answer->toStdString();
    }
    EXPECT_TRUE(runFolders().isEmpty()) << "every run removes its folder";
    EXPECT_TRUE(webQuestions.isEmpty());
}

TEST_F(ModelRunnerTest, DeepThinkingStreamsVisibleTextAndSplitLinesLoseNothing)
{
    StandInHooks hooks({{"NIMBRA_STANDIN_SPLIT", "1"}});
    QStringList updates;
    ModelRunRequest request{
            .turn = {.message = QStringLiteral("讲讲流式输出"), .deepThinkingEnabled = true}};
    // Each update carries the visible text so far, not just the new piece, which is why the last
    // one can be compared with the full answer.
    request.onThinkingUpdate = [&](const QString &visible) { updates.append(visible); };
    const auto answer = runner.run(request);
    ASSERT_TRUE(answer) << describe(answer.error()).toStdString();
    // At least two updates are needed to show that the text came in steps and not all at once at
    // the end.
    ASSERT_GE(updates.size(), 2);
    for (const QString &update : updates) {
        EXPECT_FALSE(update.contains(u"<think>"_qs));
        // A multi-byte character cut between two reads and decoded in halves would leave U+FFFD in
        // the text.
        EXPECT_FALSE(update.contains(QChar::ReplacementCharacter));
    }
    // The last visible text holds the whole streamed reply: split characters were carried over.
    EXPECT_TRUE(updates.last().contains(*answer)) << updates.last().toStdString();
}

TEST_F(ModelRunnerTest, RepliesFallBackFromFormatterToCompleteToStreamedText)
{
    StandInHooks hooks({{"NIMBRA_STANDIN_NO_REPLY", "1"}});
    ModelRunRequest streamed{.turn
                             = {.message = QStringLiteral("只有流"), .deepThinkingEnabled = true}};
    // An empty callback is enough: its presence makes the runner read the stream, and the streamed
    // text is then the only source left for an answer.
    streamed.onThinkingUpdate = [](const QString &) {};
    const auto fromStream = runner.run(streamed);
    ASSERT_TRUE(fromStream) << describe(fromStream.error()).toStdString();
    EXPECT_FALSE(fromStream->contains(u"<think>"_qs));

    // Without a callback nothing is read while the child runs, so only the formatter could answer.
    const auto nothing = runner.run(ModelRunRequest{.turn = {.message = QStringLiteral("只有流")}});
    ASSERT_FALSE(nothing);
    EXPECT_EQ(describe(nothing.error()), u"模型没有生成可显示的回答。"_qs);
}

TEST_F(ModelRunnerTest, FailedChildrenGetOneOfTheFixedMessages)
{
    // Both requests below meet the same exit code and the same error output. Only the one with a
    // picture gets the advice to install the vision parts, so the message depends on the request
    // as well as on what the child printed.
    StandInHooks hooks(
            {{"NIMBRA_STANDIN_EXIT", "3"},
             {"NIMBRA_STANDIN_STDERR", "ModuleNotFoundError: No module named 'mlx_vlm'"}});
    const QString picture = home.filePath(QStringLiteral("p.jpg"));
    nimbra::test::writeAll(picture, "jpeg");
    const auto vision = runner.run(ModelRunRequest{
            .turn = {.message = QStringLiteral("看图"), .imageURL = QUrl::fromLocalFile(picture)}});
    ASSERT_FALSE(vision);
    EXPECT_EQ(describe(vision.error()), u"本地视觉能力尚未安装完成，请安装视觉依赖后重试。"_qs);
    const auto text = runner.run(ModelRunRequest{.turn = {.message = QStringLiteral("问")}});
    ASSERT_FALSE(text);
    EXPECT_EQ(describe(text.error()), u"本地模型暂时无法完成请求，请重试。"_qs);
}

TEST_F(ModelRunnerTest, CancelStopsTheChildAndLeavesNothingBehind)
{
    // The child does not finish by itself, so run() can return here only because of the stop.
    StandInHooks hooks({{"NIMBRA_STANDIN_HANG", "1"}});
    // Atomic because the callback sets it and the stopper thread polls it without a lock.
    std::atomic<bool> streaming{false};
    ModelRunRequest request{.turn
                            = {.message = QStringLiteral("一直想"), .deepThinkingEnabled = true}};
    request.onThinkingUpdate = [&](const QString &) { streaming = true; };
    // Waits for the first update so that the stop meets a child that is already streaming. The
    // case of a stop before the start is tested separately below.
    std::thread stopper([&] {
        while (!streaming)
            QThread::msleep(5);
        runner.cancel();
    });
    const auto answer = runner.run(request);
    stopper.join();
    ASSERT_FALSE(answer);
    EXPECT_TRUE(isCancellation(answer.error()));
    EXPECT_EQ(describe(answer.error()), u"已停止生成。"_qs);
    EXPECT_TRUE(runFolders().isEmpty());
    // With WNOHANG, waitpid gives 0 while a child still runs and a pid for one that has ended but
    // was not collected. It gives -1 when there is no child at all.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "no child left, not even a zombie";

    // A stop that comes before the child starts ends the next run without one.
    const auto control = runner.prepare();
    runner.cancel();
    // The control was taken before the stop and carries it into this run. The hang variable is
    // still set, so a child started here would not end by itself.
    const auto early
            = runner.run(ModelRunRequest{.turn = {.message = QStringLiteral("不用了")}}, control);
    ASSERT_FALSE(early);
    EXPECT_TRUE(isCancellation(early.error()));
    EXPECT_TRUE(runFolders().isEmpty());
}

TEST_F(ModelRunnerTest, RequestsRefusedBeforeAnyChildStarts)
{
    StandInHooks hooks({});
    const QString link = home.filePath(QStringLiteral("disk"));
    // The link has an ordinary name inside the home, so only following it reveals that the
    // workspace would be the whole disk. The /tmp/.. row reaches the same place by its spelling.
    QFile::link(QStringLiteral("/"), link);
    struct Case {
        const char *name;
        ModelRunRequest request;
        QString message;
    };
    // The long message has 45000 characters of three UTF-8 bytes each, 135000 bytes in all. Linux
    // allows 131072 bytes for one argument with 4 KiB pages.
    const Case cases[] = {
            {"blank workspace",
             {.turn = {.message = u"做事"_qs, .mode = AnswerMode::agent},
              .agentWorkspacePath = u"  "_qs},
             u"请先在设置 → 连接与插件中选择工作区。"_qs},
            {"whole disk",
             {.turn = {.message = u"做事"_qs, .mode = AnswerMode::agent},
              .agentWorkspacePath = u"/tmp/.."_qs},
             u"为了保护隐私，请在设置 → 连接与插件中选择一个具体文件夹，不能选择整个磁盘。"_qs},
            {"link to the disk",
             {.turn = {.message = u"做事"_qs, .mode = AnswerMode::agent},
              .agentWorkspacePath = link},
             u"为了保护隐私，请在设置 → 连接与插件中选择一个具体文件夹，不能选择整个磁盘。"_qs},
            {"prompt over one argument's limit",
             {.turn = {.message = QString(45000, u'长')}},
             u"本次请求的内容太长，本地模型无法接收。请减少附加文件的内容或关闭联网搜索后重试。"_qs},
    };
    for (const Case &c : cases) {
        const auto answer = runner.run(c.request);
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(describe(answer.error()), c.message) << c.name;
    }
    EXPECT_TRUE(runFolders().isEmpty());

    // This runner's last callback reports no runtime folder, so even a plain question is refused,
    // with the advice to download the assistant.
    ModelRunner withoutProject([](const QString &, const HttpCancellation &) { return QString(); },
                               cloud, [] { return std::optional<QString>(); });
    EXPECT_EQ(describe(withoutProject.run(ModelRunRequest{.turn = {.message = u"问"_qs}}).error()),
              u"电脑助手能力尚未下载，请点击下方“下载电脑助手能力”。"_qs);
}

TEST_F(ModelRunnerTest, PromptAssembly)
{
    // Expected at the end of local prompts when the response language is "auto".
    const QString language = u"\n\nReply in the same language used by the user."_qs;
    struct Case {
        const char *name;
        ModelRunRequest request;
        QString prompt;
        // Whether the web search must have been asked at all. This catches a search whose result
        // was merely dropped from the prompt.
        bool searched;
    };
    // The parts come in a fixed order: documents, web result, question, language sentence. The
    // label 用户问题 appears only when documents or a web result stand before the question, and the
    // spaces around the document text are kept.
    const Case cases[] = {
            {"bare",
             {.turn = {.message = u"问"_qs}, .responseLanguageCode = u"auto"_qs},
             u"问"_qs + language,
             false},
            {"empty documents add nothing",
             {.turn = {.message = u"问"_qs, .documentContext = QString()},
              .responseLanguageCode = u"auto"_qs},
             u"问"_qs + language,
             false},
            {"documents in reasoning",
             {.turn
              = {.message = u"问"_qs, .mode = AnswerMode::reasoning, .documentContext = u" 文 "_qs},
              .responseLanguageCode = u"auto"_qs},
             u"以下是用户上传文件的内容：\n 文 \n\n用户问题：问"_qs + language,
             false},
            {"documents and web",
             {.turn = {.message = u"问"_qs, .webSearchEnabled = true, .documentContext = u"文"_qs},
              .responseLanguageCode = u"auto"_qs},
             u"以下是用户上传文件的内容：\n文\n\n【网页】搜索结果\n\n用户问题：问"_qs + language,
             true},
            {"web ignored with a picture",
             {.turn = {.message = u"问"_qs,
                       .imageURL = QUrl(u"file:///p.jpg"_qs),
                       .webSearchEnabled = true},
              .responseLanguageCode = u"auto"_qs},
             u"问"_qs + language,
             false},
            {"web ignored outside assistant",
             {.turn = {.message = u"问"_qs, .mode = AnswerMode::native, .webSearchEnabled = true},
              .responseLanguageCode = u"auto"_qs},
             u"问"_qs + language,
             false},
            {"cloud gets no language sentence",
             {.turn = {.message = u"问"_qs}, .cloudProvider = CloudAIProvider::kimi},
             u"问"_qs,
             false},
    };
    for (const Case &c : cases) {
        // The list is shared by the whole test, so without this a search from an earlier row would
        // count for this one.
        webQuestions.clear();
        const auto prompt = runner.assemblePrompt(c.request);
        ASSERT_TRUE(prompt) << c.name;
        EXPECT_EQ(*prompt, c.prompt) << c.name;
        EXPECT_EQ(!webQuestions.isEmpty(), c.searched) << c.name;
    }

    // The local runtime's question is the skill's wrapper around the message: web search looks
    // that up, and a provider gets neither.
    const QString wrapped = PromptBuilder::skillPrompt(AgentSkill::documents, u"问"_qs);
    // For the local source, both the search and the prompt use the wrapped question, followed by
    // the language sentence. For the provider, both use the plain message and nothing follows it.
    // The web result stands in front in either case.
    for (const CloudAIProvider source : {CloudAIProvider::local, CloudAIProvider::kimi}) {
        webQuestions.clear();
        const auto prompt = runner.assemblePrompt(
                ModelRunRequest{.turn = {.message = u"问"_qs, .webSearchEnabled = true},
                                .skill = AgentSkill::documents,
                                .responseLanguageCode = u"auto"_qs,
                                .cloudProvider = source});
        ASSERT_TRUE(prompt);
        const bool local = source == CloudAIProvider::local;
        EXPECT_EQ(*prompt,
                  u"【网页】搜索结果\n\n用户问题："_qs + (local ? wrapped + language : u"问"_qs));
        // Comparing the whole list also shows that one request searches once, not twice.
        EXPECT_EQ(webQuestions, QStringList{local ? wrapped : u"问"_qs});
    }

    // A failed search ends the run with the search error's own text; the question is not answered
    // without the web result.
    webFailure = WebSearchError::unavailable;
    const auto failed
            = runner.run(ModelRunRequest{.turn = {.message = u"问"_qs, .webSearchEnabled = true}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(describe(failed.error()), u"暂时无法连接网络搜索，请检查网络后重试。"_qs);
    EXPECT_TRUE(runFolders().isEmpty()) << "no child was started";
}

TEST_F(ModelRunnerTest, ImageModeWithACloudProviderStillTakesTheLocalPath)
{
    // The runner is never asked for pictures; if it is, no key leaves for the cloud.
    StandInHooks hooks({});
    const auto answer
            = runner.run(ModelRunRequest{.turn = {.message = u"画"_qs, .mode = AnswerMode::image},
                                         .cloudProvider = CloudAIProvider::openAI,
                                         .cloudAPIKey = u"sk-test"_qs});
    ASSERT_FALSE(answer);
    // The failure is a variant, so the test asks which kind of error it holds instead of comparing
    // a message.
    EXPECT_TRUE(std::holds_alternative<ModelRunError>(answer.error()));
}

TEST_F(ModelRunnerTest, AStopReachesTheWebSearchAndNoLaterRunUndoesIt)
{
    StandInHooks hooks({});
    test::LocalHttpServer provider(
            [](const test::ServedRequest &) {
                return test::ServedResponse{
                        .body = R"({"choices":[{"message":{"content":"云端回答"}}]})"};
            },
            true);
    // Hides the fixture's client of the same name. It sends each provider's requests to the local
    // server and accepts that server's certificate, so the server's request count shows what left
    // the runner.
    CloudModelClient cloud({.endpoints =
                                    [&](CloudAIProvider) {
                                        return std::optional(
                                                provider.url(u"/v1/chat/completions"_qs));
                                    },
                            .extraCaCertificates = {provider.certificate()}});

    // The web search of the first run holds it until it sees the stop, or until the test lets it
    // go after the next run was prepared.
    std::mutex mutex;
    std::condition_variable changed;
    // Shared by the test thread and the search. While a worker runs they are used under the mutex;
    // after join() the test reads them without it.
    bool searching = false, released = false, sawStop = false;
    ModelRunner gated(
            [&](const QString &,
                const HttpCancellation &cancellation) -> tl::expected<QString, WebContextError> {
                std::unique_lock lock(mutex);
                searching = true;
                changed.notify_all();
                // cancel() does not signal this condition variable, so the loop wakes every 5 ms
                // to look for a stop as well as for the release.
                while (!released && !cancellation.isCancelled())
                    changed.wait_for(lock, std::chrono::milliseconds(5));
                sawStop = cancellation.isCancelled() && !released;
                // The search answers a stop with an ordinary connection error. The run must still
                // report a cancellation and not pass that error on.
                if (sawStop)
                    return tl::unexpected(
                            WebContextError{errorDescription(WebSearchError::unavailable)});
                return QStringLiteral("【网页】搜索结果");
            },
            cloud, [this]() -> std::optional<QString> { return runtime.root(); });

    struct Case {
        const char *name;
        CloudAIProvider source;
        bool searchEndsAtTheStop;
    };
    const Case cases[] = {
            {"local, the search sees the stop", CloudAIProvider::local, true},
            {"local, the search ends later", CloudAIProvider::local, false},
            {"cloud, the search sees the stop", CloudAIProvider::kimi, true},
            {"cloud, the search ends later", CloudAIProvider::kimi, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // No worker is running between cases, so the flags can be reset without the lock.
        searching = released = sawStop = false;
        // The server keeps counting across the cases, so each case compares with the number it
        // started from.
        const qsizetype asked = provider.requests().size();
        ModelRunRequest request{.turn = {.message = u"问"_qs, .webSearchEnabled = true},
                                .cloudProvider = c.source,
                                .cloudAPIKey = u"sk-test"_qs,
                                .cloudModel = u"kimi-k2.6"_qs};
        std::optional<tl::expected<QString, ModelRunFailure>> first;
        // The control is made while the lambda is built, on the test thread and before the worker
        // starts, so the later cancel() finds this run already prepared.
        std::thread worker([&, control = gated.prepare()] { first = gated.run(request, control); });
        {
            std::unique_lock lock(mutex);
            // The predicate covers a search that began before this wait. From here on the first
            // run is inside its search, so the stop arrives before any child or provider request.
            changed.wait(lock, [&] { return searching; });
        }
        if (c.searchEndsAtTheStop) {
            gated.cancel();
            worker.join();
        } else {
            gated.cancel();
            // Prepares a new run while the first is still unfinished. This must not clear the stop
            // given to the first one, which has to end as a cancellation all the same.
            const auto next = gated.prepare(); // the user sends again at once
            {
                // Setting the flag under the mutex keeps the notification from falling between the
                // search's check and its wait.
                std::lock_guard lock(mutex);
                released = true;
            }
            changed.notify_all();
            worker.join();
        }
        ASSERT_TRUE(first);
        ASSERT_FALSE(*first);
        EXPECT_TRUE(isCancellation(first->error())) << describe(first->error()).toStdString();
        EXPECT_EQ(sawStop, c.searchEndsAtTheStop);
        EXPECT_EQ(provider.requests().size(), asked) << "nothing left for the provider";

        // The next run is not touched by the earlier stop.
        request.turn.webSearchEnabled = false;
        // With web search off, this run does not enter the gated search and needs no release.
        const auto second = gated.run(request, gated.prepare());
        ASSERT_TRUE(second) << describe(second.error()).toStdString();
        // A local run adds no request to the server's count and a cloud run adds exactly one.
        EXPECT_EQ(provider.requests().size(), asked + (c.source == CloudAIProvider::local ? 0 : 1));
    }
}

TEST_F(ModelRunnerTest, RunFoldersLastAsLongAsTheirRun)
{
    StandInHooks hooks({{"NIMBRA_STANDIN_HANG", "1"}});
    const QString temporary = *paths::privateTempFolder();
    // Builds a path with the name of a run folder, the prefix followed by a fresh UUID, and
    // creates nothing. nimbra-notes below shares only the prefix and so has to survive the sweep.
    auto runFolder = [&]() -> QString {
        return temporary + u"/nimbra-"_qs + codec::uuidString(codec::newUuid());
    };
    // Left by a process that ended while it answered.
    const QString stale = runFolder();
    QDir().mkpath(stale);
    nimbra::test::writeAll(stale + u"/history.json"_qs, "{}");
    // Held by a run of another process.
    const QString held = runFolder();
    QDir().mkpath(held);
    // flock treats each open() as a separate owner, so this lock looks to the sweep like one held
    // by another process. O_CLOEXEC keeps the descriptor out of the runner's child, which could
    // otherwise hold the lock after the close below.
    int heldLock = ::open(QFile::encodeName(held).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(heldLock, LOCK_EX | LOCK_NB), 0);
    // Not run folders.
    const QString other = temporary + u"/nimbra-notes"_qs;
    QDir().mkpath(other);
    const QString outside = home.filePath(u"outside"_qs);
    QDir().mkpath(outside);
    nimbra::test::writeAll(outside + u"/keep.txt"_qs, "keep");
    // The link has a run folder's name but leads outside the temporary folder. The sweep must
    // leave both the link and the files behind it alone.
    const QString link = runFolder();
    ASSERT_TRUE(QFile::link(outside, link));

    // A run in progress keeps its folder through a sweep.
    std::atomic<bool> streaming{false};
    ModelRunRequest request{.turn = {.message = u"一直想"_qs, .deepThinkingEnabled = true}};
    request.onThinkingUpdate = [&](const QString &) { streaming = true; };
    // The folders made above also match the listing, so their names are noted and taken away later
    // to find the one this run created.
    const auto before = runFolders();
    std::optional<tl::expected<QString, ModelRunFailure>> answer;
    std::thread worker([&] { answer = runner.run(request); });
    // The run has made its folder and started its child once text streams, so only then can the
    // folder be looked for.
    ASSERT_TRUE(nimbra::test::waitUntil([&] { return streaming.load(); }, 60000));
    QStringList running = runFolders();
    for (const QString &name : before)
        running.removeAll(name);
    ASSERT_EQ(running.size(), 1);

    // Called while the worker is still answering, so the sweep meets stale, locked, foreign,
    // linked and active entries at once.
    ModelRunner::removeStaleRunFolders();
    EXPECT_FALSE(QFileInfo::exists(stale));
    EXPECT_TRUE(QFileInfo::exists(held));
    EXPECT_TRUE(QFileInfo::exists(other));
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(nimbra::test::readAll(outside + u"/keep.txt"_qs), "keep");
    EXPECT_TRUE(runFolders().contains(running[0])) << "the running answer still has its folder";

    // The child hangs until it is stopped, so joining without this would wait for a run that does
    // not end.
    runner.cancel();
    worker.join();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(runFolders().contains(running[0])) << "a run removes its folder when it ends";

    ::close(heldLock);
    // Closing the descriptor released the lock, so the folder spared by the first sweep may now
    // go.
    ModelRunner::removeStaleRunFolders();
    EXPECT_FALSE(QFileInfo::exists(held)) << "once nothing holds it, it is stale";
}

namespace {

// The command lines of our running children, by pid, as any local user can read them.
QMap<pid_t, QStringList> childCommandLines()
{
    // Finds direct children only: /proc is listed, and a process is kept when its parent is this
    // one.
    QMap<pid_t, QStringList> children;
    const QByteArray ours = QByteArray::number(::getpid());
    for (const QString &name : QDir(u"/proc"_qs).entryList(QDir::Dirs)) {
        bool isPid = false;
        const pid_t pid = pid_t(name.toInt(&isPid));
        // /proc also holds folders that are not processes, and those names are not numbers.
        if (!isPid)
            continue;
        const QByteArray stat = nimbra::test::readAll(u"/proc/%1/stat"_qs.arg(pid));
        // The process name stands in parentheses and may itself hold spaces or parentheses, so the
        // split starts after the last one. "42 (a b) S 7 7" becomes "S 7 7": field 0 is the state
        // and field 1 the parent's pid.
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        // Empty content splits into a single empty field, so the size check skips it before field
        // 1 is read.
        if (fields.size() < 2 || fields[1] != ours)
            continue;
        QStringList arguments;
        // The arguments are separated by NUL bytes and the last one ends with NUL too, so the list
        // usually closes with an empty string.
        for (const QByteArray &argument :
             nimbra::test::readAll(u"/proc/%1/cmdline"_qs.arg(pid)).split('\0'))
            arguments.append(QString::fromUtf8(argument));
        children.insert(pid, arguments);
    }
    return children;
}

} // namespace

TEST_F(ModelRunnerTest, ThePromptReachesTheChildInAPrivateFileNeverOnItsCommandLine)
{
    QDir().mkpath(home.filePath(u"workspace"_qs));
    const QString picture = home.filePath(u"p.jpg"_qs);
    nimbra::test::writeAll(picture, "jpeg");
    // One private text goes into the current message and the other into the history, because both
    // have to stay off the command line.
    const QString secret = u"护照号 E12345678"_qs;
    const QString earlier = u"上次说的银行卡 6222"_qs;
    struct Case {
        AnswerMode mode;
        bool withImage;
        const char *subcommand;
    };
    // The first two rows share a mode: adding a picture is what changes the subcommand from
    // open-generate to vision-generate.
    const Case cases[] = {{AnswerMode::assistant, false, "open-generate"},
                          {AnswerMode::assistant, true, "vision-generate"},
                          {AnswerMode::reasoning, false, "math-generate"},
                          {AnswerMode::native, false, "chat"},
                          {AnswerMode::agent, false, "agent-run"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.subcommand);
        // Each case has its own gate file. A shared one would already exist after the first case
        // and let the later children through at once.
        const QByteArray gate = QFile::encodeName(home.filePath(QLatin1StringView(c.subcommand)));
        StandInHooks hooks({{"NIMBRA_STANDIN_GATE", gate.constData()}});
        ModelRunRequest request{
                .turn = {.message = u"请记住"_qs + secret,
                         .mode = c.mode,
                         .history = {WorkspaceMessage{.role = WorkspaceMessage::Role::user,
                                                      .text = earlier}}}};
        if (c.withImage)
            request.turn.imageURL = QUrl::fromLocalFile(picture);
        request.agentWorkspacePath = home.filePath(u"workspace"_qs);
        std::atomic<bool> streaming{false};
        // The first update is the sign that the child is running and can be inspected.
        request.onThinkingUpdate = [&](const QString &) { streaming = true; };
        std::optional<tl::expected<QString, ModelRunFailure>> answer;
        std::thread worker([&] { answer = runner.run(request); });
        bool released = false;
        // Safe to call twice, since the flag lets only the first call act. The gate must open
        // before the join, because the held child keeps the worker from ending.
        const auto release = [&] {
            if (std::exchange(released, true))
                return;
            nimbra::test::writeAll(QFile::decodeName(gate), QByteArray());
            worker.join();
        };
        // A failed ASSERT leaves the test at once. The guard then opens the gate and joins the
        // worker, since destroying a thread that is still joinable ends the whole program.
        const auto releaseOnFailure = qScopeGuard(release);
        ASSERT_TRUE(nimbra::test::waitUntil([&] { return streaming.load(); }, 60000));

        // Held at the gate: the child runs, and its command line is there to read.
        const QMap<pid_t, QStringList> children = childCommandLines();
        QStringList command;
        // The runner may have more than one child, so the one whose arguments name the subcommand
        // is picked.
        for (const QStringList &arguments : children) {
            if (arguments.contains(QLatin1StringView(c.subcommand)))
                command = arguments;
        }
        ASSERT_FALSE(command.isEmpty()) << children.size() << " children";
        const QString joined = command.join(u' ');
        EXPECT_FALSE(joined.contains(secret)) << joined.toStdString();
        EXPECT_FALSE(joined.contains(earlier)) << joined.toStdString();
        // Exactly one argument may name the message file; the path is what remains once the prefix
        // is cut off.
        const QStringList files = command.filter(QRegularExpression(u"^--message-file="_qs));
        ASSERT_EQ(files.size(), 1) << joined.toStdString();
        const QString messageFile = files[0].mid(QStringLiteral("--message-file=").size());
        // Mode 0600 lets only the owner read the file. It has to be checked while the child is
        // held, because the run removes its folder when it ends.
        EXPECT_EQ(nimbra::test::fileMode(messageFile), 0600);
        // Finding the text here shows that it was passed on through the file and not simply
        // dropped from the command line.
        EXPECT_TRUE(QString::fromUtf8(nimbra::test::readAll(messageFile)).contains(secret));

        release();
        ASSERT_TRUE(answer);
        ASSERT_TRUE(*answer) << describe(answer->error()).toStdString();
        EXPECT_TRUE((*answer)->contains(QLatin1StringView(c.subcommand)))
                << (*answer)->toStdString();
        EXPECT_TRUE((*answer)->contains(u"1 条消息"_qs)) << (*answer)->toStdString();
    }
    EXPECT_TRUE(runFolders().isEmpty());
}
