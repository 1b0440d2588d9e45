// The speech controller with real worker processes: the stand-in worker speaking through real
// espeak-ng, and small scripted workers for the ways a worker can misbehave. Only playback is
// faked (no audio device here).
#include "voice/LocalSpeechController.h"

#include "platform/JobPool.h"
#include "platform/Paths.h"
#include "VoiceTestSupport.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/types.h>
#include "BuildPaths.h"

using namespace nimbra;
using nimbra::test::ScratchHome;
using namespace nimbra::test;

namespace {

// Takes LocalSpeechController from construction to the end of a reading or a model download, and
// checks its state, its worker's process id and the files it leaves behind. A test fills a scratch
// home first, because the controller decides at construction whether to launch a worker, and then
// calls speak or downloadModel. Results that depend on a child process are awaited with waitUntil,
// while refusals and launch failures are checked as soon as speak returns. A recorded player ends
// only when the test calls finish, so a reading can be held in mid-playback for as long as its
// checks need.
const QString nothingToRead = QStringLiteral("这条回答没有可朗读的文字。");
const QString modelMissing = QStringLiteral("请先在设置 → 回答中下载本地语音模型。");
const QString launchFailed = QStringLiteral("本地语音服务启动失败。");
const QString connectionFailed = QStringLiteral("本地语音服务连接失败。");
const QString workerError = QStringLiteral("这条回答暂时无法生成语音，请重试。");
const QString cannotPlay = QStringLiteral("生成成功，但音频无法播放。");
const QString playbackStopped = QStringLiteral("语音播放意外停止。");
const QString downloadFailed = QStringLiteral("语音模型下载失败，请检查网络后重试。");

constexpr int workerWaitMs = 60000; // a loaded machine may take long to start Python

// Joins a controller to a shared playback log and a count of its end notifications. The installer
// is empty and the job pool null, so the download tests build their own controller instead.
struct Harness {
    explicit Harness(const QString &project, bool withProject = true)
        : speech(LocalSpeechServices{
                .projectRoot = [project, withProject]() -> std::optional<QString> {
                    // With withProject false the controller is told of no project at construction,
                    // even if one lies on disk. The path given to speak is a separate argument.
                    return withProject ? std::optional(project) : std::nullopt;
                },
                .installVoiceSupport = {},
                .jobs = nullptr,
                .makePlayback = [log = log]() -> std::unique_ptr<SpeechPlayback> {
                    // The factory holds its own copy of the shared pointer, so the players write
                    // to the same log that the test reads.
                    return std::make_unique<RecordingPlayback>(log);
                }})
    {
        // The callback captures this, so a Harness must stay where it was built. Ends reported
        // during the controller's construction would not be counted.
        speech.setOnPlaybackFinished([this] { ++finishedCalls; });
    }

    RecordingPlayback *playing() const
    {
        // The cast is unchecked and holds because the factory above makes nothing but
        // RecordingPlayback. Call this only once a reading has reached its player.
        return static_cast<RecordingPlayback *>(log->current.data());
    }
    bool waitForPlayback(int count = 1) const
    {
        // The log covers the harness's whole life, so a second reading has to wait for 2; waiting
        // for 1 again would return at once.
        return test::waitUntil([&] { return log->files.size() >= count; }, workerWaitMs);
    }
    bool waitForEnd(int calls = 1) const
    {
        // Also a running total. An extra call still satisfies >=, so tests follow this wait with
        // an exact comparison to catch a reading that ends twice.
        return test::waitUntil([&] { return finishedCalls >= calls; }, workerWaitMs);
    }

    // Declared before speech because the constructor copies it into the playback factory; in the
    // other order the copy would be taken from an unbuilt pointer.
    std::shared_ptr<RecordingPlayback::Log> log = std::make_shared<RecordingPlayback::Log>();
    LocalSpeechController speech;
    int finishedCalls = 0;
};

// Lists the names, not the paths, of the reading folders that still exist. An empty list is how
// the tests see that a reading cleaned up after itself; a missing temporary folder gives the same
// answer.
QStringList speechFolders()
{
    const auto temporary = paths::privateTempFolder();
    return temporary
            ? QDir(*temporary)
                      .entryList({QStringLiteral("nimbra-speech-*")}, QDir::Dirs | QDir::Hidden)
            : QStringList();
}

bool processExists(pid_t pid)
{
    // Signal 0 delivers nothing and only asks whether the process can be found. A failure other
    // than ESRCH, such as EPERM, still means that it exists. The guard matters because 0 and
    // negative numbers address process groups, and 0 is also what the controller reports when it
    // has no worker. An exited child that has not been reaped still counts as existing.
    return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH);
}

} // namespace

TEST(LocalSpeechController, ReadsAReplyThroughTheStandInWorker)
{
    ScratchHome home;
    layOutModel(home);
    const QString project = makeProject(home);
    Harness h(project);
    // Created with the model and a project present, it launches its worker at once.
    const pid_t worker = h.speech.workerProcessId();
    EXPECT_TRUE(processExists(worker));

    const QUuid message = QUuid::createUuid();
    h.speech.speak(message, QStringLiteral("**Hello** from the local voice. ```x = 1```"),
                   LocalVoicePreset::heart, SpeechRatePreset::brisk, project);
    // speak takes the message on before it returns: nothing has been waited for here, yet the
    // message is already active and in preparation.
    EXPECT_EQ(h.speech.activeMessageID(), message);
    EXPECT_TRUE(h.speech.isPreparing());
    ASSERT_TRUE(h.waitForPlayback());

    // Real speech: a WAV of a plausible length and level, in a private folder of its own.
    const QString file = h.log->files.first();
    EXPECT_EQ(QFileInfo(file).fileName(), QStringLiteral("reply.wav"));
    EXPECT_TRUE(QFileInfo(file).dir().dirName().startsWith(QStringLiteral("nimbra-speech-")));
    EXPECT_EQ(test::fileMode(QFileInfo(file).path()), 0700);
    EXPECT_TRUE(h.log->contents.first().startsWith("RIFF"));
    const auto [duration, peak] = soxFacts(file);
    EXPECT_GT(duration, 0.8);
    EXPECT_GT(peak, 0.1);
    // The brisk preset reaches the player as 1.1, and the relaxed one further down as 0.9.
    EXPECT_FLOAT_EQ(h.log->rates.first(), 1.1f);
    // Preparation ends when playback starts, but the message stays active until the player reports
    // its end.
    EXPECT_FALSE(h.speech.isPreparing());
    EXPECT_EQ(h.speech.activeMessageID(), message);
    EXPECT_EQ(h.finishedCalls, 0);

    // The end is handled inside this call, so the count, the cleared message and the removed
    // folder can be checked without waiting.
    h.playing()->finish(SpeechPlayback::Outcome::finished);
    EXPECT_EQ(h.finishedCalls, 1);
    EXPECT_EQ(h.speech.activeMessageID(), std::nullopt);
    EXPECT_EQ(h.speech.errorMessage(), std::nullopt);
    EXPECT_EQ(h.speech.failedMessageID(), std::nullopt);
    EXPECT_TRUE(speechFolders().isEmpty());

    // The same worker serves the next reading.
    h.speech.speak(QUuid::createUuid(), QStringLiteral("第二段。"), LocalVoicePreset::xiaoxiao,
                   SpeechRatePreset::relaxed, project);
    ASSERT_TRUE(h.waitForPlayback(2));
    EXPECT_FLOAT_EQ(h.log->rates.last(), 0.9f);
    // An equal process id shows that the second reading, with another voice and rate, needed no
    // new launch.
    EXPECT_EQ(h.speech.workerProcessId(), worker);
}

TEST(LocalSpeechController, AStoppedReadingNeverPlaysNorFailsTheNextOne)
{
    ScratchHome home;
    layOutModel(home);
    const QString project = makeProject(home);
    Harness h(project);
    // One reading first, so that the worker is ready and lines go out at once.
    h.speech.speak(QUuid::createUuid(), QStringLiteral("预热。"), LocalVoicePreset::xiaoxiao,
                   SpeechRatePreset::natural, project);
    ASSERT_TRUE(h.waitForPlayback());
    // stop reaches the player, which counts it, but sends no end notification.
    h.speech.stop();
    EXPECT_EQ(h.log->stops, 1);
    EXPECT_EQ(h.finishedCalls, 0);

    // The first request is stopped after its line went out: its folder goes at once, and the
    // worker's late answer for it (an error, since the folder is gone) is no answer to the second.
    h.speech.speak(QUuid::createUuid(), QStringLiteral("第一段，会被停止。"),
                   LocalVoicePreset::xiaoxiao, SpeechRatePreset::natural, project);
    // Read straight after speak, which makes the reading's folder before it returns.
    const QStringList firstFolder = speechFolders();
    const QUuid second = QUuid::createUuid();
    // No stop comes before this call: speaking again is itself what ends the first reading.
    h.speech.speak(second, QStringLiteral("第二段。"), LocalVoicePreset::yunyang,
                   SpeechRatePreset::natural, project);
    // Must hold before first() is used below, since first() on an empty list is undefined.
    ASSERT_EQ(firstFolder.size(), 1);
    EXPECT_FALSE(speechFolders().contains(firstFolder.first()));
    // On a timeout the controller's own error text is printed, which tells a failed reading from a
    // slow one.
    ASSERT_TRUE(h.waitForPlayback(2)) << h.speech.errorMessage().value_or(QString()).toStdString();
    EXPECT_EQ(h.speech.activeMessageID(), second);
    EXPECT_EQ(h.speech.errorMessage(), std::nullopt);
    // The folder's name is looked for within the played path, so a file from the stopped reading
    // would be caught here.
    EXPECT_FALSE(h.log->files.last().contains(firstFolder.first()));
    EXPECT_EQ(h.finishedCalls, 0); // speak and stop end a reading silently
}

TEST(LocalSpeechController, RefusesWhatItCannotReadWithoutAFolderOrALine)
{
    struct Case {
        const char *name;
        QString text;
        bool modelPresent;
        QString expectedError;
    };
    // Each row leaves one reason to refuse. The first has the model but only Markdown marks and
    // white space to read; the second has good text but no model.
    const Case cases[] = {
            {"nothing speakable", QStringLiteral(" ** ## \n ``` "), true, nothingToRead},
            {"no model", QStringLiteral("你好"), false, modelMissing},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchHome home;
        if (c.modelPresent)
            layOutModel(home);
        // No interpreter at all: nothing may need one.
        const QString project = home.filePath(QStringLiteral("no-project"));
        Harness h(project);
        const QUuid message = QUuid::createUuid();
        h.speech.speak(message, c.text, LocalVoicePreset::xiaoxiao, SpeechRatePreset::natural,
                       project);
        // These checks follow speak without a wait, so a refusal has to be complete when it
        // returns. It counts as one ended reading and names the message as failed, never as
        // active.
        EXPECT_EQ(h.speech.errorMessage(), c.expectedError);
        EXPECT_EQ(h.speech.failedMessageID(), message);
        EXPECT_EQ(h.speech.activeMessageID(), std::nullopt);
        EXPECT_EQ(h.finishedCalls, 1);
        EXPECT_TRUE(speechFolders().isEmpty());
        EXPECT_EQ(h.speech.workerProcessId(), 0);
    }
}

// Gives the controller one badly behaved worker after another and expects either a specific error
// or a normal playback. The helper say flushes after each write because Python buffers output to a
// pipe in blocks, and a line left in that buffer would not arrive while the script waits for
// input.
TEST(LocalSpeechController, WorkerMisbehaviourEndsTheReadingInsteadOfHangingIt)
{
    // Each script answers "ready" (or not) and then the first request in its own way. WAVs are
    // written the way the real worker does: complete only once the file is in place.
    const QByteArray prologue = R"(import json, os, sys, time
def say(text):
    sys.stdout.write(text)
    sys.stdout.flush()
def wav(path):
    open(path + ".tmp", "wb").write(b"RIFF fake wave")
    os.rename(path + ".tmp", path)
)";
    struct Case {
        const char *name;
        QByteArray script;
        std::optional<QString> expectedError; // nothing: the reading plays
    };
    // An error is matched to its request by the output path: one for /elsewhere/reply.wav is
    // passed over, while one with no path ends the current reading. In the split line the cut
    // falls one byte into 完, which takes three bytes in UTF-8, so decoding before the newline
    // arrives would damage the text. The last script closes its input and then sleeps for 600
    // seconds, far beyond the 60-second wait, so the failure must come from the broken pipe and
    // not from the worker's exit.
    const Case cases[] = {
            {"exits at the request without answering",
             R"(say('{"event":"ready"}\n')
sys.stdin.readline()
)",
             connectionFailed},
            {"exits before it is ready", "sys.exit(3)\n", connectionFailed},
            {"an error for another request, then the answer",
             R"(say('{"event":"ready"}\n')
request = json.loads(sys.stdin.readline())
say(json.dumps({"event": "error", "output": "/elsewhere/reply.wav"}) + "\n")
wav(request["output"])
say(json.dumps({"event": "complete", "output": request["output"]}) + "\n")
sys.stdin.read()
)",
             std::nullopt},
            {"an error that names no request",
             R"(say('{"event":"ready"}\n')
sys.stdin.readline()
say('{"event":"error","message":"model failed"}\n')
sys.stdin.read()
)",
             workerError},
            {"noise, a skipped event, and a line split inside a character",
             R"(say('{"event":"ready"}\nloading...\n')
request = json.loads(sys.stdin.readline())
wav(request["output"])
say(json.dumps({"event": "complete", "output": request["output"], "progress": 1}) + "\n")
line = json.dumps({"event": "complete", "output": request["output"], "note": "完成"},
                  ensure_ascii=False).encode() + b"\n"
cut = line.index("完".encode()) + 1
sys.stdout.buffer.write(line[:cut]); sys.stdout.flush(); time.sleep(0.2)
sys.stdout.buffer.write(line[cut:]); sys.stdout.flush()
sys.stdin.read()
)",
             std::nullopt},
            {"closes its input but stays",
             R"(os.close(0)
say('{"event":"ready"}\n')
time.sleep(600)
)",
             connectionFailed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchHome home;
        layOutModel(home);
        // The prologue goes first because the scripts use its imports and helpers.
        const QString project = makeProject(home, prologue + c.script);
        Harness h(project);
        const QUuid message = QUuid::createUuid();
        h.speech.speak(message, QStringLiteral("你好"), LocalVoicePreset::xiaoxiao,
                       SpeechRatePreset::natural, project);
        if (c.expectedError) {
            ASSERT_TRUE(h.waitForEnd());
            EXPECT_EQ(h.finishedCalls, 1);
            EXPECT_EQ(h.speech.errorMessage(), c.expectedError);
            EXPECT_EQ(h.speech.failedMessageID(), message);
            // A failed reading must not have handed anything to a player.
            EXPECT_TRUE(h.log->files.isEmpty());
        } else {
            ASSERT_TRUE(h.waitForPlayback());
            EXPECT_EQ(h.log->contents.first(), "RIFF fake wave");
            EXPECT_EQ(h.speech.errorMessage(), std::nullopt);
            // The recorded player is never told to finish here, so the reading is still in
            // progress and has no end to report.
            EXPECT_EQ(h.finishedCalls, 0);
        }
        EXPECT_FALSE(h.speech.isPreparing());
        if (c.expectedError) {
            // Checked for failures only: a reading that is playing still needs its folder, because
            // the player's file lies in it.
            EXPECT_TRUE(speechFolders().isEmpty());
        }
    }
}

// The marker has a relative path, so the script relies on both workers starting in the same
// directory. If the half line were kept, the next worker's first line would read
// {"event":"comp{"event":"ready"}, which is not JSON; the ready event would be lost and the
// reading would wait in vain.
TEST(LocalSpeechController, ANewWorkerAfterOneThatDiedMidLineStartsAfresh)
{
    ScratchHome home;
    layOutModel(home);
    // The first worker leaves half a line behind and dies; the second behaves.
    const QString project = makeProject(home, R"(import json, os, sys
marker = "first-run-done"
if not os.path.exists(marker):
    open(marker, "w").close()
    sys.stdout.write('{"event":"ready"}\n{"event":"comp')
    sys.stdout.flush()
    sys.exit(0)
sys.stdout.write('{"event":"ready"}\n'); sys.stdout.flush()
for line in sys.stdin:
    output = json.loads(line)["output"]
    open(output, "wb").write(b"RIFF")
    sys.stdout.write(json.dumps({"event": "complete", "output": output}) + "\n")
    sys.stdout.flush()
)");
    Harness h(project);
    // Process id 0 means that the controller has noticed the death. Speaking earlier could send
    // the request to the first worker, which is a different case.
    ASSERT_TRUE(test::waitUntil([&] { return h.speech.workerProcessId() == 0; }, workerWaitMs));
    // With no worker left, speak has to launch one itself.
    h.speech.speak(QUuid::createUuid(), QStringLiteral("你好"), LocalVoicePreset::xiaoxiao,
                   SpeechRatePreset::natural, project);
    ASSERT_TRUE(h.waitForPlayback());
    EXPECT_EQ(h.speech.errorMessage(), std::nullopt);
}

TEST(LocalSpeechController, AFailedLaunchAfterAWorkerDiedReportsAndWritesNothing)
{
    ScratchHome home;
    layOutModel(home);
    const QString project = makeProject(home);
    Harness h(project);
    h.speech.speak(QUuid::createUuid(), QStringLiteral("预热。"), LocalVoicePreset::xiaoxiao,
                   SpeechRatePreset::natural, project);
    ASSERT_TRUE(h.waitForPlayback());
    // Ends the warm-up reading properly, which brings the count to 1 and leaves no reading active
    // when the worker is killed.
    h.playing()->finish(SpeechPlayback::Outcome::finished);

    // The worker goes, and so does the interpreter: the next reading cannot launch one, and no
    // line may be written to the old one's pipe (that would end the test with SIGPIPE).
    const pid_t worker = h.speech.workerProcessId();
    // Stops the test before kill could be called with 0, which would signal the test's own process
    // group.
    ASSERT_GT(worker, 0);
    ::kill(worker, SIGKILL);
    // The interpreter is removed only after the controller has seen the worker go, so the launch
    // that fails is the one made by the next speak.
    ASSERT_TRUE(test::waitUntil([&] { return h.speech.workerProcessId() == 0; }, workerWaitMs));
    QFile::remove(project + QStringLiteral("/.venv/bin/python"));
    const QUuid message = QUuid::createUuid();
    h.speech.speak(message, QStringLiteral("你好"), LocalVoicePreset::xiaoxiao,
                   SpeechRatePreset::natural, project);
    // Checked without waiting: a failed launch is reported before speak returns.
    EXPECT_EQ(h.speech.errorMessage(), launchFailed);
    EXPECT_EQ(h.speech.failedMessageID(), message);
    // One end for the warm-up and one for the failed launch.
    EXPECT_EQ(h.finishedCalls, 2);
    EXPECT_TRUE(speechFolders().isEmpty());
}

TEST(LocalSpeechController, PlaybackFailuresHaveTheirOwnTexts)
{
    struct Case {
        const char *name;
        bool refuseStart;
        // Empty when the player refuses to start, since there is then no playback for the test to
        // finish.
        std::optional<SpeechPlayback::Outcome> outcome;
        QString expectedError;
    };
    const Case cases[] = {
            {"the file cannot be opened", true, std::nullopt, cannotPlay},
            {"playback never began", false, SpeechPlayback::Outcome::couldNotPlay, cannotPlay},
            {"playback broke off", false, SpeechPlayback::Outcome::interrupted, playbackStopped},
    };
    ScratchHome home;
    layOutModel(home);
    const QString project = makeProject(home);
    // One harness serves all the rows, so each failure must also leave the controller able to take
    // the next reading and replace the previous error.
    Harness h(project);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Set before speak, because the player for this reading is made later and shares this log.
        h.log->refuseStart = c.refuseStart;
        // The count runs on over the rows, so each one is measured from its own start: the second
        // row begins at 1 and must end at 2.
        const int before = h.finishedCalls;
        const QUuid message = QUuid::createUuid();
        h.speech.speak(message, QStringLiteral("你好"), LocalVoicePreset::xiaoxiao,
                       SpeechRatePreset::natural, project);
        if (c.outcome) {
            // speak sets the preparing state before it returns, so seeing it cleared means that
            // this reading has moved on to its player. Only then is there something to finish.
            ASSERT_TRUE(test::waitUntil([&] { return !h.speech.isPreparing(); }, workerWaitMs));
            h.playing()->finish(*c.outcome);
        } else {
            ASSERT_TRUE(h.waitForEnd(before + 1));
        }
        EXPECT_EQ(h.finishedCalls, before + 1);
        EXPECT_EQ(h.speech.errorMessage(), c.expectedError);
        EXPECT_EQ(h.speech.failedMessageID(), message);
        EXPECT_EQ(h.speech.activeMessageID(), std::nullopt);
        EXPECT_TRUE(speechFolders().isEmpty());
    }
}

TEST(LocalSpeechController, StartsAWorkerOnlyWithTheModelAndAProject)
{
    struct Case {
        const char *name;
        bool model;
        bool project;
        bool expectWorker;
    };
    const Case cases[] = {
            {"model and project", true, true, true},
            {"no model", false, true, false},
            {"no project", true, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchHome home;
        if (c.model)
            layOutModel(home);
        // makeProject lays out a project for every row, so the row without one depends only on
        // what projectRoot answers.
        Harness h(makeProject(home), c.project);
        EXPECT_EQ(h.speech.isModelDownloaded(), c.model);
        // Read right after construction, with no wait: the launch happens there or not at all.
        EXPECT_EQ(h.speech.workerProcessId() != 0, c.expectWorker);
        // Having nothing to launch is a normal state at startup and leaves no error for the user.
        EXPECT_EQ(h.speech.errorMessage(), std::nullopt);
    }
}

TEST(LocalSpeechController, ItsEndClosesTheWorkersInputAndTheWorkerExits)
{
    ScratchHome home;
    layOutModel(home);
    const QString project = makeProject(home);
    // Kept outside the block so that the id is still known when the controller is gone.
    pid_t worker = 0;
    {
        Harness h(project);
        worker = h.speech.workerProcessId();
        ASSERT_TRUE(processExists(worker));
    }
    // The exit is awaited because it may come after the destructor returns. The child must also be
    // reaped, as an unreaped one would still be found.
    EXPECT_TRUE(test::waitUntil([&] { return !processExists(worker); }, workerWaitMs));
}

TEST(LocalSpeechController, DownloadsTheModelAfterTheVoicePackages)
{
    // The project's interpreter for each case: the stand-in's hub library (offline), or a script.
    struct Case {
        const char *name;
        QByteArray python; // empty: the system's, with the stand-in's hub library
        std::optional<QString> installError;
        bool expectChild;
        std::optional<QString> expectedError;
        bool expectModel;
        bool hfHome; // HF_HOME names a folder of the scratch home: the download goes there
    };
    // The last two scripts differ only in their exit status and expect the same error: a clean
    // exit counts as success only if the snapshot is there afterwards. An installer error is
    // passed on word for word.
    const Case cases[] = {
            {"the stand-in lays out the snapshot",
             {},
             std::nullopt,
             true,
             std::nullopt,
             true,
             false},
            {"the stand-in lays out the snapshot under HF_HOME",
             {},
             std::nullopt,
             true,
             std::nullopt,
             true,
             true},
            {"the packages cannot be installed",
             {},
             QStringLiteral("Nimbra 语音运行组件安装失败，请检查网络和剩余磁盘空间后重试。"),
             false,
             QStringLiteral("Nimbra 语音运行组件安装失败，请检查网络和剩余磁盘空间后重试。"),
             false,
             false},
            {"the download fails", "#!/bin/sh\necho run >> \"$0.log\"\nexit 1\n", std::nullopt,
             true, downloadFailed, false, false},
            {"the download leaves no snapshot", "#!/bin/sh\necho run >> \"$0.log\"\nexit 0\n",
             std::nullopt, true, downloadFailed, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchHome home;
        const test::ScopedEnvironmentVariable noSource("NIMBRA_HF_SOURCE", std::nullopt);
        // HF_HUB_CACHE takes precedence over HF_HOME in the hub library, so a value from the
        // developer's shell would send the download elsewhere.
        const test::ScopedEnvironmentVariable noCache("HF_HUB_CACHE", std::nullopt);
        const test::ScopedEnvironmentVariable hfHome(
                "HF_HOME",
                c.hfHome ? std::optional(QFile::encodeName(home.filePath(QStringLiteral("hf"))))
                         : std::nullopt);
        // The environment is set before the download starts because the child process inherits it
        // then.
        const test::ScopedEnvironmentVariable path(
                "PYTHONPATH", QByteArray(NIMBRA_SOURCE_DIR "/runtime-project/src"));
        const QString project = makeProject(home);
        const QString python = project + QStringLiteral("/.venv/bin/python");
        if (!c.python.isEmpty()) {
            // Removed first so that the script gets a file of its own; writing through a link
            // would change the link's target.
            QFile::remove(python);
            test::writeAll(python, c.python);
            // Without the execute permission the script could not be started, and the row would
            // fail for the wrong reason.
            QFile::setPermissions(python, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        // The pool and the counter come before the controller so that they outlive it; the
        // installer below refers to the counter.
        JobPool jobs;
        int installs = 0;
        // With no project root no speech worker starts, so the only child process is the
        // download's. The project is given to downloadModel directly.
        LocalSpeechController speech(LocalSpeechServices{
                .projectRoot = [] { return std::optional<QString>(); },
                .installVoiceSupport = [&](const QString &root) -> std::optional<QString> {
                    ++installs;
                    EXPECT_EQ(root, project);
                    return c.installError;
                },
                .jobs = &jobs,
                .makePlayback = {}});
        speech.downloadModel(project);
        EXPECT_TRUE(speech.isDownloadingModel());
        speech.downloadModel(project); // a second call while the first runs changes nothing
        ASSERT_TRUE(test::waitUntil([&] { return !speech.isDownloadingModel(); }, workerWaitMs));
        // Exactly one install, although downloadModel was called twice.
        EXPECT_EQ(installs, 1);
        EXPECT_EQ(speech.errorMessage(), c.expectedError);
        EXPECT_EQ(speech.isModelDownloaded(), c.expectModel);
        // The static check looks for the model without this controller, and must agree with the
        // state that the controller holds.
        EXPECT_EQ(LocalSpeechController::modelIsDownloaded(), c.expectModel);
        if (!c.python.isEmpty()) {
            // The script appends to its log, so a second run would leave "run\nrun\n" and fail
            // this comparison.
            EXPECT_EQ(test::readAll(python + QStringLiteral(".log")), "run\n");
        }
        if (c.hfHome) {
            // The hub library keeps its cache in the hub folder below HF_HOME.
            EXPECT_TRUE(QFileInfo::exists(home.filePath(QStringLiteral("hf/hub/"))
                                          + LocalSpeechController::modelCacheFolder));
        }
    }
}

TEST(LocalSpeechController, DownloadNeedsTheRuntimeAndSkipsAPresentModel)
{
    ScratchHome home;
    JobPool jobs;
    int installs = 0;
    LocalSpeechController speech(LocalSpeechServices{
            .projectRoot = [] { return std::optional<QString>(); },
            .installVoiceSupport = [&](const QString &) -> std::optional<QString> {
                ++installs;
                return std::nullopt;
            },
            .jobs = &jobs,
            .makePlayback = {}});
    // The model is absent at this point, so the missing runtime is what stops the download, before
    // anything is installed.
    speech.downloadModel(home.filePath(QStringLiteral("no-project")));
    EXPECT_EQ(speech.errorMessage(), QStringLiteral("缺少本地语音运行环境。"));
    EXPECT_FALSE(speech.isDownloadingModel());

    layOutModel(home);
    // The same missing project gives no error once the model is there, so the model is looked for
    // before the runtime is required. The call also clears the earlier error and picks up the
    // files laid out since construction.
    speech.downloadModel(home.filePath(QStringLiteral("no-project")));
    EXPECT_EQ(speech.errorMessage(), std::nullopt);
    EXPECT_TRUE(speech.isModelDownloaded());
    EXPECT_FALSE(speech.isDownloadingModel());
    EXPECT_EQ(installs, 0);
    EXPECT_EQ(LocalSpeechController::modelCacheDisplayPath,
              QStringLiteral("~/.cache/huggingface/hub/"
                             "models--mlx-community--Qwen3-TTS-12Hz-0.6B-CustomVoice-4bit"));
}
