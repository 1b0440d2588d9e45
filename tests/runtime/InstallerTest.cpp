/*
 * Tests the local runtime installer at three levels: hashing and cache accounting without child
 * processes, the Miniforge download against a local server, and whole installs on the real python3
 * without a network. The Miniforge fixture gives each test its own scratch home and clears the
 * system Python so that the download path is taken. The last fixture instead shares one home and
 * one Python environment across its suite, made once before the first test, so its tests build on
 * that install. Recorder keeps status texts and fractions in a single list, which lets tests check
 * their order relative to each other.
 */
#include "runtime/LocalRuntimeInstaller.h"

#include "platform/Codecs.h"
#include "platform/FileOps.h"
#include "support/LocalHttpServer.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <sys/stat.h>
#include <thread>
#include "BuildPaths.h"

using namespace nimbra;
using nimbra::test::LocalHttpServer;
using nimbra::test::ScopedEnvironmentVariable;
using nimbra::test::ScratchHome;
using nimbra::test::ServedRequest;
using nimbra::test::ServedResponse;

namespace {

// A stand-in Miniforge installer: lays out a bin/conda that "creates" an environment by linking
// its bin/python to the system Python. Its digest is fixed, so the installer checks it for real.
const QByteArray fakeInstaller = R"sh(#!/bin/sh
# Stand-in Miniforge installer: "bash <installer> -b -p <prefix>" lays out <prefix>/bin/conda,
# whose "create --yes --quiet --prefix <env> python=3.12 pip" links <env>/bin/python to the
# system Python. FAKE_INSTALLER_EXIT and FAKE_CONDA_EXIT make either step fail.
[ -z "$FAKE_INSTALLER_EXIT" ] || exit "$FAKE_INSTALLER_EXIT"
[ "$#" = 3 ] && [ "$1" = -b ] && [ "$2" = -p ] || exit 64
mkdir -p "$3/bin" || exit 1
cat > "$3/bin/conda" <<'CONDA'
#!/bin/sh
[ -z "$FAKE_CONDA_EXIT" ] || exit "$FAKE_CONDA_EXIT"
[ "$*" = "create --yes --quiet --prefix $5 python=3.12 pip" ] || exit 64
mkdir -p "$5/bin" && ln -s /usr/bin/python3 "$5/bin/python"
CONDA
chmod 755 "$3/bin/conda"
)sh";
// Any change to the script above, its comment lines included, changes this digest, and a change of
// length also breaks the 682 bytes that the progress test spells out.
const QString fakeInstallerDigest
        = QStringLiteral("0fb57d842abcfd30b1b3d3c59b1ce40c7026edf2ec27852417081bdb34260862");
// As long as a real SHA-256 digest in hex but different from the one above, so a finished download
// fails its verification.
const QString otherDigest = QString(64, u'0');

// Its 26 bytes are part of the snapshot size that the assistant test computes for each model.
const QByteArray configJson = "{\"model_type\": \"stand-in\"}";

// A flow that finds the shared environment in place reports the first text without the second,
// which is how tests tell reuse from creation.
const QString checking = QStringLiteral("正在检查共享运行环境…");
const QString creating = QStringLiteral("正在创建安全的本地 Python 环境…");

// The status texts and fractions of one flow, in the order they came.
struct Recorder {
    QStringList events;

    // The handlers capture this object, so the Recorder must outlive the call they are passed to.
    // The list has no lock; tests with two threads give each its own Recorder.
    LocalRuntimeInstaller::ProgressHandler progress()
    {
        return [this](const QString &text) { events.append(text); };
    }
    LocalRuntimeInstaller::FractionHandler fraction()
    {
        return [this](std::optional<double> value) { events.append(fractionEvent(value)); };
    }
    // 17 significant digits are enough to tell any two doubles apart, so equal texts mean equal
    // values. For example, 1.0 becomes "fraction=1" and an absent value "fraction=none".
    static QString fractionEvent(std::optional<double> value)
    {
        return value ? QStringLiteral("fraction=") + QString::number(*value, 'g', 17)
                     : QStringLiteral("fraction=none");
    }
};

// Qt gives the target as an absolute path, so a link written with a relative target can be
// compared with a full path too. Something that is not a link gives an empty string.
QString symlinkTarget(const QString &path)
{
    return QFile::decodeName(QFile::encodeName(QFileInfo(path).symLinkTarget()));
}

struct Output {
    int exitCode = -1;
    QByteArray standardOutput;
};

// A program ended by a signal is reported as -1, so its exit code cannot be mistaken for a normal
// one. An empty folder means the test's own working folder. The wait is limited to 120000 ms, two
// minutes.
Output runProgram(const QString &program, const QStringList &arguments, const QString &folder = {})
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(program, arguments);
    process.waitForFinished(120000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput()};
}

// Makes the parent folders first, with whatever mode the process's umask leaves them.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    nimbra::test::writeAll(path, bytes);
}

// False for a success and also for a failure that holds the other alternative, a file system
// error, so a test cannot pass on the wrong kind of failure.
bool isInstallError(const tl::expected<QString, InstallFailure> &result,
                    const LocalRuntimeInstallError &expected)
{
    if (result)
        return false;
    const auto *error = std::get_if<LocalRuntimeInstallError>(&result.error());
    return error && *error == expected;
}

std::string describeResult(const tl::expected<QString, InstallFailure> &result)
{
    return result ? "succeeded: " + result->toStdString() : describe(result.error()).toStdString();
}

// ---------------------------------------------------------------------------------------------
// Pieces without child processes.

TEST(InstallerPieces, Sha256ReadsTheWholeFileInPieces)
{
    ScratchHome home;
    // 2 MiB and 3 bytes, so that reading 1 MiB at a time takes two full pieces and a short one.
    // The pattern repeats every 251 bytes, which does not divide 1 MiB: the second piece starts
    // with value 149 instead of 0, so reading a piece twice or out of order changes the digest.
    QByteArray large(1048576 * 2 + 3, Qt::Uninitialized);
    for (qsizetype i = 0; i < large.size(); ++i)
        large[i] = char(i % 251);
    const struct {
        const char *name;
        QByteArray content;
        QString digest;
    } cases[] = {
            {"empty",
             {},
             QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")},
            {"short", "abc",
             QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")},
            {"two pieces and a bit", large,
             QStringLiteral("9d5bd11e1a0db7e737b58c7b3c0eaabeab2d7adb4b328b455607f2c50ad029d2")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = home.filePath(QString::fromLatin1(c.name));
        writeFile(path, c.content);
        EXPECT_EQ(LocalRuntimeInstaller::sha256(path), c.digest);
    }
    // A missing file has to be an error and not the digest of an empty one, which is a valid
    // result in the table above.
    const auto missing = LocalRuntimeInstaller::sha256(home.filePath(QStringLiteral("missing")));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(InstallerPieces, HubCacheFolderFollowsTheEnvironment)
{
    ScratchHome home;
    const QString repo = QStringLiteral("Qwen/Qwen3-4B-MLX-4bit");
    // The folder name is "models--" followed by the repository with its slash turned into two
    // dashes.
    const QString folder = QStringLiteral("/models--Qwen--Qwen3-4B-MLX-4bit");
    // HF_HUB_CACHE wins over HF_HOME, and the default below the home folder comes last. The first
    // is used as it stands, while "hub" is appended to the second: "~/hf" leads to "hf/hub". An
    // empty value is treated like an absent one for both.
    const struct {
        const char *name;
        std::optional<QByteArray> hubCache, hfHome;
        QString expected;
    } cases[] = {
            {"HF_HUB_CACHE with a tilde", "~/hub", "/elsewhere", home.path() + u"/hub" + folder},
            {"HF_HUB_CACHE as given", "/data/hub", "/elsewhere", u"/data/hub"_qs + folder},
            {"empty HF_HUB_CACHE counts as unset", "", "~/hf", home.path() + u"/hf/hub" + folder},
            {"neither", std::nullopt, "", home.path() + u"/.cache/huggingface/hub" + folder},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironmentVariable hubCache("HF_HUB_CACHE", c.hubCache);
        ScopedEnvironmentVariable hfHome("HF_HOME", c.hfHome);
        EXPECT_EQ(LocalRuntimeInstaller::modelCacheURL(repo), c.expected);
    }
}

TEST(InstallerPieces, CachedBytesCountRegularFilesOnceAndSkipHiddenItems)
{
    ScratchHome home;
    const QString model = home.filePath(QStringLiteral("models--org--name"));
    writeFile(model + u"/blobs/aaaa", QByteArray(1500, 'a'));
    // An unfinished blob counts as well, so the reported size grows while a download is still
    // running.
    writeFile(model + u"/blobs/bbbb.incomplete", QByteArray(700, 'b'));
    writeFile(model + u"/refs/main", QByteArray(40, 'c'));
    // The two hidden entries hold 5000 bytes each, so counting either would push the total well
    // past the expected 2240.
    writeFile(model + u"/.hidden", QByteArray(5000, 'h'));
    writeFile(model + u"/.locks/x/y.lock", QByteArray(5000, 'h'));
    QDir().mkpath(model + u"/snapshots/rev");
    // The target is relative to the link's own folder: from snapshots/rev, two levels up is the
    // model folder. Following this link would count the 1500 bytes of the blob twice.
    QFile::link(QStringLiteral("../../blobs/aaaa"), model + u"/snapshots/rev/model.safetensors");
    // A link to a folder must not be entered either, or both blobs, 2200 bytes, would be added
    // again.
    QFile::link(model + u"/blobs", model + u"/snapshots/rev/linked-folder");

    EXPECT_EQ(LocalRuntimeInstaller::cachedModelBytes(model), 1500 + 700 + 40);
    EXPECT_EQ(LocalRuntimeInstaller::cachedModelBytes(home.filePath(QStringLiteral("none"))), 0);
    // The 2240 bytes appear as 2 KB: units are decimal and small sizes are rounded to whole ones.
    EXPECT_EQ(LocalRuntimeInstaller::downloadProgressMessage(QStringLiteral("日常回答模型"), model,
                                                             2200000000),
              u"正在下载日常回答模型 · 已缓存 2 KB / 预计 2.2 GB"_qs);
}

// ---------------------------------------------------------------------------------------------
// The Miniforge path, against a local server that serves the stand-in installer.

class MiniforgeInstallTest : public ::testing::Test {
protected:
    MiniforgeInstallTest() : server([this](const ServedRequest &request) { return serve(request); })
    {
        config = LocalRuntimeInstaller::defaultConfiguration();
        config.systemPython.clear(); // as on a system without python3
        config.machineHardwareName = QStringLiteral("x86_64");
        // Keeps the shape of a release path but points at the local server, so the requested
        // targets can be compared exactly.
        config.miniforgeReleaseRoot
                = server.url(QStringLiteral("/conda-forge/miniforge/releases/download/26.3.2-3"))
                          .toString();
        for (auto &row : config.miniforgeInstallers) {
            row.expectedBytes = fakeInstaller.size();
            row.expectedSHA256 = fakeInstallerDigest;
        }
        project = home.filePath(QStringLiteral("project"));
        QDir().mkpath(project);
    }
    // An installer in the scratch layout, with the test's configuration unless another is given.
    LocalRuntimeInstaller installer() const { return installer(config); }
    // The locator is built from layout at the time of the call, so a test that changes layout must
    // do so before it asks for an installer.
    LocalRuntimeInstaller installer(const LocalRuntimeInstaller::Configuration &with) const
    {
        return LocalRuntimeInstaller(RuntimeLocator(layout), with);
    }

    // The installer, whole or from the requested offset on.
    ServedResponse serve(const ServedRequest &request)
    {
        if (!request.target.endsWith(".sh"))
            return {.status = 404};
        ServedResponse response{.delayMs = delayMs.load()};
        const QByteArray range = request.header("Range");
        // Understands only an open-ended range. For "bytes=200-", ten characters, mid(6, 3) gives
        // 200; the answer is then status 206 with "bytes 200-681/682" and the remaining 482 bytes.
        if (range.startsWith("bytes=") && range.endsWith('-')) {
            const qsizetype from = range.mid(6, range.size() - 7).toLongLong();
            response.status = 206;
            response.headers.append({"Content-Range",
                                     "bytes " + QByteArray::number(from) + '-'
                                             + QByteArray::number(fakeInstaller.size() - 1) + '/'
                                             + QByteArray::number(fakeInstaller.size())});
            response.body = fakeInstaller.mid(from);
        } else {
            response.body = fakeInstaller;
        }
        return response;
    }

    QString data(const QString &relative) const { return home.dataFolder() + u'/' + relative; }
    // The name carries version and processor, so it matches only the x86_64 configuration the
    // fixture sets.
    QString partial() const
    {
        return data(QStringLiteral("Downloads/Miniforge3-26.3.2-3-Linux-x86_64.sh.part"));
    }
    QString environment() const { return data(QStringLiteral("PythonEnvironment")); }
    // The server keeps its requests for the whole test, so callers note the count before a step
    // and look only at what came after it.
    QList<ServedRequest> requestsSince(qsizetype count) const
    {
        return server.requests().mid(count);
    }
    void expectInstalled(const tl::expected<QString, InstallFailure> &result) const
    {
        // A first install returns the shared environment's Python, not the path through the
        // project's link; a later call for a linked project returns the latter.
        EXPECT_EQ(result, environment() + u"/bin/python") << describeResult(result);
        EXPECT_EQ(symlinkTarget(project + u"/.venv"), environment());
        EXPECT_TRUE(QFileInfo(project + u"/.venv/bin/python").isExecutable());
        EXPECT_TRUE(QFileInfo(data(QStringLiteral("Miniforge/bin/conda"))).isExecutable());
        EXPECT_FALSE(QFileInfo::exists(partial()));
        // Where a test wrote the partial file itself, this folder already existed with the mode
        // the umask gave it, and it must be private afterwards all the same.
        EXPECT_EQ(nimbra::test::fileMode(data(QStringLiteral("Downloads"))), 0700);
    }

    ScratchHome home;
    RuntimeLocator::Layout layout{
            .supportRoot = home.dataFolder(),
            .bundledProject = QStringLiteral(NIMBRA_SOURCE_DIR "/runtime-project"),
            .developmentCheckout = std::nullopt,
    };
    // Declared before the server, whose handler reads it, so that it is ready before the first
    // request and outlives the server.
    std::atomic<int> delayMs = 0;
    LocalHttpServer server;
    LocalRuntimeInstaller::Configuration config;
    QString project;
};

TEST_F(MiniforgeInstallTest, DownloadContinuesFromThePartialFileItFinds)
{
    // A marker of its own is needed because an empty range already stands for a request without a
    // Range header.
    const QByteArray noRequest = "(no request)";
    // The installer's 682 bytes decide each case. 200 bytes are continued, the whole 682 need only
    // the digest check, and 682 plus 14 trailing bytes cannot be a prefix of the file, so they are
    // dropped and everything is fetched again.
    const struct {
        const char *name;
        std::optional<QByteArray> partial;
        QByteArray range; // of the one request; empty: a request without a range
    } cases[] = {
            {"fresh download", std::nullopt, {}},
            {"partial file continued", fakeInstaller.left(200), "bytes=200-"},
            {"partial larger than expected starts over", fakeInstaller + "trailing bytes", {}},
            {"complete partial is only verified", fakeInstaller, noRequest},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the base, the environment and the downloads of the case before. The project lies
        // outside the data folder, so its link has to be removed separately.
        ASSERT_TRUE(files::removeTree(home.dataFolder()));
        ASSERT_TRUE(files::removeTree(project + u"/.venv"));
        if (c.partial)
            writeFile(partial(), *c.partial);
        const qsizetype before = server.requests().size();

        Recorder recorder;
        expectInstalled(installer().ensurePython(project, recorder.progress()));

        const QList<ServedRequest> requests = requestsSince(before);
        if (c.range == noRequest) {
            EXPECT_TRUE(requests.isEmpty());
            continue;
        }
        ASSERT_EQ(requests.size(), 1);
        EXPECT_EQ(requests[0].target,
                  "/conda-forge/miniforge/releases/download/26.3.2-3/"
                  "Miniforge3-26.3.2-3-Linux-x86_64.sh");
        EXPECT_EQ(requests[0].header("Range"), c.range);
    }
}

TEST_F(MiniforgeInstallTest, FailuresNameTheirStepAndKeepWhatTheNextAttemptNeeds)
{
    // What stays behind decides the cost of the next attempt. A file with the wrong digest is
    // deleted and fetched again, one request. If the installer fails, the verified download stays,
    // and if conda fails, the installed base stays, so neither needs a request.
    const struct {
        const char *name;
        QString digest;
        const char *failingStep; // the variable that makes a step fail
        LocalRuntimeInstallError error;
        bool partialKept, condaInstalled;
        qsizetype retryRequests;
    } cases[] = {
            {"digest mismatch", otherDigest, nullptr, LocalRuntimeInstallError::downloadFailed(),
             false, false, 1},
            {"installer fails", fakeInstallerDigest, "FAKE_INSTALLER_EXIT",
             LocalRuntimeInstallError::commandFailed(QStringLiteral("基础运行环境安装")), true,
             false, 0},
            {"conda fails", fakeInstallerDigest, "FAKE_CONDA_EXIT",
             LocalRuntimeInstallError::commandFailed(QStringLiteral("Python 环境创建")), false,
             true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(files::removeTree(home.dataFolder()));
        auto failing = config;
        for (auto &row : failing.miniforgeInstallers)
            row.expectedSHA256 = c.digest;
        {
            // The variable must be gone before the retry further down, or the same step would fail
            // again. The optional ends with this block and takes it away, and a case without a
            // failing step leaves it empty.
            std::optional<ScopedEnvironmentVariable> step;
            if (c.failingStep)
                step.emplace(c.failingStep, QByteArray("3"));
            const auto result = installer(failing).ensurePython(project, [](const QString &) {});
            EXPECT_TRUE(isInstallError(result, c.error)) << describeResult(result);
        }
        EXPECT_EQ(QFileInfo::exists(partial()), c.partialKept);
        if (c.partialKept) {
            // The kept file is the whole installer, so the retry has only to verify and run it.
            EXPECT_EQ(QFileInfo(partial()).size(), fakeInstaller.size());
        }
        EXPECT_EQ(QFileInfo(data(QStringLiteral("Miniforge/bin/conda"))).isExecutable(),
                  c.condaInstalled);
        EXPECT_FALSE(QFileInfo::exists(environment() + u"/bin/python"));
        // QFileInfo::exists() follows links and would report a dangling .venv as absent, so the
        // link itself is looked for here.
        EXPECT_FALSE(files::linkOrItemExists(project + u"/.venv"));

        // The next attempt goes on from there.
        const qsizetype before = server.requests().size();
        // Uses the fixture's own configuration with the matching digest, so the retry can succeed
        // after the digest mismatch as well.
        expectInstalled(installer().ensurePython(project, [](const QString &) {}));
        EXPECT_EQ(requestsSince(before).size(), c.retryRequests);
        ASSERT_TRUE(files::removeTree(project + u"/.venv"));
    }
    EXPECT_EQ(LocalRuntimeInstallError::commandFailed(QStringLiteral("基础运行环境安装"))
                      .description(),
              u"基础运行环境安装失败，请检查网络和剩余磁盘空间后重试。"_qs);
}

TEST_F(MiniforgeInstallTest, ProgressTextsAndFractionsComeInOrder)
{
    // The answer waits, so the first look at the partial file sees what an earlier run left.
    delayMs = 900;
    // With 200 of the 682 bytes on disk, the first reported size has to be 200, not zero.
    writeFile(partial(), fakeInstaller.left(200));
    Recorder recorder;
    expectInstalled(installer().ensurePython(project, recorder.progress(), recorder.fraction()));

    QStringList events = recorder.events;
    ASSERT_GE(events.size(), 2);
    EXPECT_EQ(events.takeFirst(), checking);
    EXPECT_EQ(events.takeFirst(), u"正在下载电脑助手基础运行环境 · 可关闭窗口，重新打开后继续…"_qs);
    // Download progress: a text and a fraction at the start, every 0.75 s, and at the end.
    QList<qint64> sizes;
    // Texts and fractions arrive in pairs, so two events are taken per round. The loop stops at
    // the first text of another step and leaves the remainder for the exact comparison below.
    while (events.size() >= 2 && events.first().startsWith(u"正在下载基础运行环境 · 已下载 ")) {
        const QString text = events.takeFirst();
        const QString fraction = events.takeFirst();
        // Just two sizes are accepted, 200 and the full 682. A text with any other size is taken
        // for the full one and then fails the next comparison.
        const qint64 size = text.contains(u"已下载 200 bytes /") ? 200 : fakeInstaller.size();
        EXPECT_EQ(text,
                  u"正在下载基础运行环境 · 已下载 " + codec::byteCountText(size) + u" / 682 bytes");
        // For the first pair this is 200 / 682, about 0.293: the bytes left by the earlier run
        // count towards the fraction.
        EXPECT_EQ(fraction, Recorder::fractionEvent(double(size) / double(fakeInstaller.size())));
        sizes.append(size);
    }
    ASSERT_GE(sizes.size(), 2);
    EXPECT_EQ(sizes.first(), 200);
    EXPECT_EQ(sizes.last(), fakeInstaller.size());
    // Equal neighbours are allowed, since a timer may report the same size twice, but the size
    // must never go back.
    EXPECT_TRUE(std::is_sorted(sizes.begin(), sizes.end()));
    // After the download each of the two remaining steps reports an absent fraction, because
    // neither has a measured share.
    const QStringList rest = {
            u"下载完成，正在校验基础运行环境完整性…"_qs,
            Recorder::fractionEvent(std::nullopt),
            u"基础运行环境安装完成，正在创建 Python 环境…"_qs,
            creating,
            Recorder::fractionEvent(std::nullopt),
    };
    EXPECT_EQ(events, rest);

    // Once linked, the project's own Python is the answer: one text, nothing else.
    Recorder again;
    EXPECT_EQ(installer().ensurePython(project, again.progress(), again.fraction()),
              project + u"/.venv/bin/python");
    EXPECT_EQ(again.events, QStringList{checking});
}

// Two flows with different projects share one data folder. The second starts while the first is
// downloading and must wait for it, then use the environment the first one made instead of
// downloading or creating anything itself.
TEST_F(MiniforgeInstallTest, TheLockLetsOneFlowSetUpPythonWhileTheOtherWaits)
{
    // Keeps the first flow inside its download long enough for the second to start and meet the
    // lock.
    delayMs = 600;
    const QString second = home.filePath(QStringLiteral("second project"));
    QDir().mkpath(second);
    std::mutex mutex;
    std::condition_variable downloading;
    bool firstIsDownloading = false;

    Recorder firstEvents, secondEvents;
    tl::expected<QString, InstallFailure> firstResult, secondResult;
    std::thread first([&] {
        firstResult = installer().ensurePython(project, [&](const QString &text) {
            firstEvents.events.append(text);
            // This text comes before the request is answered, so it marks a moment at which the
            // first flow is under way but not finished.
            if (text.startsWith(u"正在下载电脑助手基础运行环境")) {
                std::lock_guard lock(mutex);
                firstIsDownloading = true;
                downloading.notify_all();
            }
        });
    });
    {
        std::unique_lock lock(mutex);
        // The predicate covers a notification sent before this thread began to wait, as well as a
        // wake-up without one.
        downloading.wait(lock, [&] { return firstIsDownloading; });
    }
    std::thread other(
            [&] { secondResult = installer().ensurePython(second, secondEvents.progress()); });
    // The results and event lists are plain objects written by the two threads, so they may be
    // read only after both joins.
    first.join();
    other.join();

    expectInstalled(firstResult);
    EXPECT_EQ(secondResult, environment() + u"/bin/python") << describeResult(secondResult);
    EXPECT_EQ(symlinkTarget(second + u"/.venv"), environment());
    EXPECT_EQ(server.requests().size(), 1) << "the second flow found the base installed";
    EXPECT_TRUE(firstEvents.events.contains(creating));
    // The second flow reports neither its waiting nor a creation.
    EXPECT_EQ(secondEvents.events, QStringList{checking});
}

TEST_F(MiniforgeInstallTest, ProcessorDecidesOnlyWhenNoSystemPythonCanBeUsed)
{
    // A "python3" that has venv but cannot make an environment: the venv path, failing at once.
    const QString brokenPython = home.filePath(QStringLiteral("bin/python3"));
    // Answers a call whose first argument is -c with success and any other with exit code 1, so it
    // passes a check of its modules but fails when asked to make an environment.
    writeFile(brokenPython, "#!/bin/sh\n[ \"$1\" = -c ] && exit 0\nexit 1\n");
    QFile::setPermissions(brokenPython, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // Here an empty value means that no request may be made, as every expected request has a
    // target.
    const QByteArray noRequest;
    // The last row has the same unknown processor as the first but fails at the venv step, which
    // shows that the processor is not consulted while a system Python is available. The aarch64
    // row gets as far as its download and fails on the digest.
    const struct {
        const char *name;
        QString machine;
        QString systemPython;
        bool unpinned; // the shipped table, whose Linux rows have no digest yet
        LocalRuntimeInstallError error;
        QByteArray requested;
    } cases[] = {
            {"unknown processor",
             u"riscv64"_qs,
             {},
             false,
             LocalRuntimeInstallError::unsupportedMac(),
             noRequest},
            {"a Mac's name is no Linux processor",
             u"arm64"_qs,
             {},
             false,
             LocalRuntimeInstallError::unsupportedMac(),
             noRequest},
            {"aarch64 has its own installer",
             u"aarch64"_qs,
             {},
             false,
             LocalRuntimeInstallError::downloadFailed(),
             "/conda-forge/miniforge/releases/download/26.3.2-3/"
             "Miniforge3-26.3.2-3-Linux-aarch64.sh"},
            {"unpinned installer is never fetched",
             u"x86_64"_qs,
             {},
             true,
             LocalRuntimeInstallError::downloadFailed(),
             noRequest},
            {"system Python serves any processor", u"riscv64"_qs, brokenPython, false,
             LocalRuntimeInstallError::commandFailed(u"Python 环境创建"_qs), noRequest},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(files::removeTree(home.dataFolder()));
        auto machine = config;
        machine.machineHardwareName = c.machine;
        machine.systemPython = c.systemPython;
        for (auto &row : machine.miniforgeInstallers)
            row.expectedSHA256 = otherDigest; // stop after the download
        // Comes after the loop above, which would otherwise overwrite the rows it brings in. The
        // release root still points at the local server, so an unwanted fetch would show up in its
        // requests.
        if (c.unpinned)
            machine.miniforgeInstallers
                    = LocalRuntimeInstaller::defaultConfiguration().miniforgeInstallers;
        const qsizetype before = server.requests().size();

        const auto result = installer(machine).installComputerAssistant(
                [](const QString &) {}, [](std::optional<double>) {});
        EXPECT_TRUE(isInstallError(result, c.error)) << describeResult(result);
        const QList<ServedRequest> requests = requestsSince(before);
        if (c.requested.isEmpty()) {
            EXPECT_TRUE(requests.isEmpty());
        } else {
            ASSERT_EQ(requests.size(), 1);
            EXPECT_EQ(requests[0].target, c.requested);
        }
        if (c.error.kind == LocalRuntimeInstallError::Kind::unsupportedMac) {
            // An unsupported processor is noticed before the flow copies the project, so not even
            // the data folder appears.
            EXPECT_FALSE(QFileInfo::exists(home.dataFolder())) << "nothing is written";
            // What is true on Linux: a processor with an installer, or a Python of its own.
            EXPECT_EQ(
                    c.error.description(),
                    u"电脑助手本地模型目前需要 x86_64 或 ARM64 处理器，或这台电脑上可用的 Python 3。"_qs);
        }
        if (c.unpinned) {
            // An installer without a digest is refused before the folder for it is made.
            EXPECT_FALSE(QFileInfo::exists(data(QStringLiteral("Downloads"))));
        }
    }
}

TEST_F(MiniforgeInstallTest, TheDataFolderIsPrivateWhicheverStepMakesIt)
{
    // A "python3" that has venv but cannot make an environment.
    const QString brokenPython = home.filePath(QStringLiteral("bin/python3"));
    writeFile(brokenPython, "#!/bin/sh\n[ \"$1\" = -c ] && exit 0\nexit 1\n");
    QFile::setPermissions(brokenPython, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // With mask 022 a folder made without an explicit mode gets 0755, so the check below fails if
    // any step relies on the default. The mask belongs to the whole process and is put back after
    // the loop.
    const mode_t previousMask = ::umask(022);
    const struct {
        const char *name;
        QString systemPython;
    } cases[] = {
            {"the environment made with the system Python", brokenPython},
            {"the environment made with Miniforge", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(files::removeTree(home.dataFolder()));
        auto machine = config;
        machine.systemPython = c.systemPython;
        (void)installer(machine).ensurePython(project, [](const QString &) {});
        // The first case ends in a failure and the second in a finished install. The result is
        // ignored because the folder must be private either way.
        EXPECT_EQ(nimbra::test::fileMode(home.dataFolder()), 0700);
    }
    ::umask(previousMask);
}

TEST_F(MiniforgeInstallTest, AFileSystemFailureIsShownInTheProductsOwnWords)
{
    // A file where the data folder should be: nothing can be made in it.
    ASSERT_TRUE(files::removeTree(home.dataFolder()));
    // A regular file at this path makes every attempt to create a folder there or below it fail,
    // whatever the user's rights.
    nimbra::test::writeAll(home.dataFolder(), "in the way");
    const auto result = installer().installAccountHub([](const QString &) {});
    ASSERT_FALSE(result);
    // The failure keeps the system's error as its own alternative; only describe() turns it into a
    // text, which names neither the path nor the system's message.
    ASSERT_TRUE(std::holds_alternative<FileSystemError>(result.error()));
    EXPECT_EQ(describe(result.error()),
              u"电脑助手组件无法写入数据文件夹，请检查剩余磁盘空间和文件夹权限后重试。"_qs);
}

TEST_F(MiniforgeInstallTest, FlowsUseADevelopmentCheckoutOnlyWithItsOwnEnvironment)
{
    const QString checkout = home.filePath(QStringLiteral("checkout"));
    // These two files are enough for the account service to accept the folder as a checkout once
    // it has a Python, as the second half of this test shows.
    writeFile(checkout + u"/pyproject.toml", {});
    writeFile(checkout + u"/src/nimbra/account_sync.py", {});
    layout.developmentCheckout = checkout;
    auto machine = config;
    machine.machineHardwareName = QStringLiteral("riscv64"); // no Python can be had here
    const LocalRuntimeInstaller withCheckout = installer(machine);

    // Without an environment of its own the checkout is passed over for the managed copy.
    const auto passedOver = withCheckout.installAccountHub([](const QString &) {});
    EXPECT_TRUE(isInstallError(passedOver, LocalRuntimeInstallError::unsupportedMac()))
            << describeResult(passedOver);
    // Here the managed copy is written before Python is looked for, unlike in the assistant flow,
    // which leaves no data folder behind on an unknown processor.
    EXPECT_TRUE(
            QFileInfo::exists(withCheckout.locator().managedProjectRoot() + u"/pyproject.toml"));

    // With one, it is installed into in place and the managed copy is not touched.
    ASSERT_TRUE(files::removeTree(home.dataFolder()));
    // An empty script succeeds whatever its arguments, so it passes as a working Python.
    writeFile(checkout + u"/.venv/bin/python", "#!/bin/sh\n");
    QFile::setPermissions(checkout + u"/.venv/bin/python",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    Recorder recorder;
    // The checkout's own Python ends the search, so the unsupported processor no longer matters
    // and no environment is created.
    EXPECT_EQ(withCheckout.installAccountHub(recorder.progress()), checkout);
    EXPECT_EQ(recorder.events, (QStringList{u"正在安装轻量账户与同步服务…"_qs, checking}));
    EXPECT_FALSE(QFileInfo::exists(home.dataFolder()));
}

// ---------------------------------------------------------------------------------------------
// The real flows on the real python3, offline. The shared environment is made once per suite by
// the account-service install.

class InstallFlowsTest : public ::testing::Test {
protected:
    // The first install can be observed only once, so its result and events are kept for the
    // tests. The hub variables are cleared first, so that the model cache falls into the scratch
    // home and settings of the machine cannot redirect it.
    static void SetUpTestSuite()
    {
        s_home = new ScratchHome;
        s_hubCache = new ScopedEnvironmentVariable("HF_HUB_CACHE", std::nullopt);
        s_hfHome = new ScopedEnvironmentVariable("HF_HOME", std::nullopt);
        s_source = new ScopedEnvironmentVariable("NIMBRA_HF_SOURCE", std::nullopt);
        s_installer = new LocalRuntimeInstaller(
                RuntimeLocator(RuntimeLocator::Layout{
                        .supportRoot = s_home->dataFolder(),
                        .bundledProject = QStringLiteral(NIMBRA_SOURCE_DIR "/runtime-project"),
                        .developmentCheckout = std::nullopt,
                }),
                LocalRuntimeInstaller::defaultConfiguration());
        Recorder recorder;
        s_accountHub = new tl::expected<QString, InstallFailure>(
                s_installer->installAccountHub(recorder.progress()));
        s_accountHubEvents = new QStringList(recorder.events);
    }
    // Releases everything in an order that lets the variables be restored in reverse and the home,
    // which holds all the files, go last.
    static void TearDownTestSuite()
    {
        delete s_installer;
        delete s_accountHub;
        delete s_accountHubEvents;
        delete s_source;
        delete s_hfHome;
        delete s_hubCache;
        delete s_home;
    }

    // A fatal failure in SetUp() keeps the test body from running, so a failed shared install is
    // reported as such and not as a series of later errors.
    void SetUp() override { ASSERT_TRUE(*s_accountHub) << describeResult(*s_accountHub); }

    static QString managed() { return s_installer->locator().managedProjectRoot(); }
    static QString environment() { return s_home->dataFolder() + u"/PythonEnvironment"; }

    // A local source for the hub stand-in with the files of the given models.
    static QString hubSource(const QStringList &repos)
    {
        // The counter gives each call a new folder, so models offered to one test cannot turn up
        // in another's source.
        const QString source
                = s_home->filePath(QStringLiteral("hub-source-") + QString::number(++s_sources));
        for (const QString &repo : repos) {
            writeFile(source + u'/' + repo + u"/config.json", configJson);
            writeFile(source + u'/' + repo + u"/model.safetensors", QByteArray(3000, 'w'));
        }
        return source;
    }

    static inline ScratchHome *s_home = nullptr;
    static inline LocalRuntimeInstaller *s_installer = nullptr;
    static inline ScopedEnvironmentVariable *s_hubCache = nullptr, *s_hfHome = nullptr,
                                            *s_source = nullptr;
    static inline tl::expected<QString, InstallFailure> *s_accountHub = nullptr;
    static inline QStringList *s_accountHubEvents = nullptr;
    static inline int s_sources = 0;
};

// The two models in the order they are fetched: with only the first in the source, the install
// fails at the stage of the second.
const QString firstModel = QStringLiteral("Qwen/Qwen3-4B-MLX-4bit");
const QString secondModel = QStringLiteral("mlx-community/Qwen3-VL-4B-Instruct-4bit");

TEST_F(InstallFlowsTest, AccountHubInstallMakesAndLinksTheSharedEnvironment)
{
    EXPECT_EQ(*s_accountHub, managed());
    // The text about creating the environment appears in this first install and is absent from the
    // repeat below.
    EXPECT_EQ(*s_accountHubEvents,
              (QStringList{u"正在安装轻量账户与同步服务…"_qs, checking, creating}));
    EXPECT_EQ(symlinkTarget(managed() + u"/.venv"), environment());
    // Started through the project's link, Python must still find the environment it belongs to. A
    // plain link to the system Python would print the system's prefix here.
    const Output prefix
            = runProgram(managed() + u"/.venv/bin/python",
                         {u"-c"_qs, u"import os, sys; print(os.path.realpath(sys.prefix))"_qs});
    EXPECT_EQ(prefix.exitCode, 0);
    EXPECT_EQ(prefix.standardOutput.trimmed(), QFile::encodeName(environment()));
    EXPECT_EQ(s_installer->locator().resolvedAccountHubProjectRoot(), managed());

    // A second install finds everything in place.
    Recorder again;
    EXPECT_EQ(s_installer->installAccountHub(again.progress()), managed());
    EXPECT_EQ(again.events, (QStringList{u"正在安装轻量账户与同步服务…"_qs, checking}));
}

TEST_F(InstallFlowsTest, ComputerAssistantInstallsPackagesAndModelsOffline)
{
    ScopedEnvironmentVariable source("NIMBRA_HF_SOURCE",
                                     QFile::encodeName(hubSource({firstModel, secondModel})));
    Recorder recorder;
    const auto result
            = s_installer->installComputerAssistant(recorder.progress(), recorder.fraction());
    ASSERT_EQ(result, managed()) << describeResult(result);

    // The entry point the packages provide works, and so does the project through it.
    const Output doctor
            = runProgram(managed() + u"/.venv/bin/nimbra", {u"open-doctor"_qs}, managed());
    EXPECT_EQ(doctor.exitCode, 0);
    // Output that is not JSON gives an empty object, so the check below fails and prints what the
    // program wrote.
    const QJsonObject report = QJsonDocument::fromJson(doctor.standardOutput).object();
    EXPECT_EQ(report.value(QStringLiteral("ready")), QJsonValue(true))
            << doctor.standardOutput.toStdString();
    EXPECT_EQ(s_installer->locator().resolvedProjectRoot(), managed());

    // Each model: its announcement, then cache sizes and fractions up to the whole snapshot:
    // the two blobs and the 40-digit ref of its branch.
    const qint64 snapshotBytes = 3000 + configJson.size() + 40;
    QStringList events = recorder.events;
    ASSERT_GE(events.size(), 3);
    EXPECT_EQ(events.takeFirst(), checking);
    EXPECT_EQ(events.takeFirst(), u"正在安装电脑助手运行组件…"_qs);
    EXPECT_EQ(events.takeFirst(), Recorder::fractionEvent(std::nullopt));
    const struct {
        QString name, announcement, estimate;
        double approximateBytes;
    } models[] = {
            {u"日常回答模型"_qs, u"正在下载日常回答模型 · 约 2.2 GB…"_qs, u"2.2 GB"_qs, 2.2e9},
            {u"屏幕理解模型"_qs, u"正在下载屏幕理解模型 · 约 3.1 GB…"_qs, u"3.1 GB"_qs, 3.1e9},
    };
    for (const auto &model : models) {
        SCOPED_TRACE(model.name.toStdString());
        ASSERT_FALSE(events.isEmpty());
        EXPECT_EQ(events.takeFirst(), model.announcement);
        QStringList texts, fractions;
        while (events.size() >= 2
               && events.first().startsWith(u"正在下载" + model.name + u" · 已缓存")) {
            texts.append(events.takeFirst());
            fractions.append(events.takeFirst());
        }
        // How many sizes are reported in between depends on timing, so only the least number and
        // the last pair are checked.
        ASSERT_GE(texts.size(), 2) << "at the start and at the end";
        EXPECT_EQ(texts.last(),
                  u"正在下载" + model.name + u" · 已缓存 " + codec::byteCountText(snapshotBytes)
                          + u" / 预计 " + model.estimate);
        EXPECT_EQ(fractions.last(),
                  Recorder::fractionEvent(double(snapshotBytes) / model.approximateBytes));
    }
    // Full progress is reported once, after both models, and nothing may follow it.
    EXPECT_EQ(events, QStringList{Recorder::fractionEvent(1.0)});

    // The default cache below the scratch home, because the suite keeps both hub variables unset.
    const QString snapshot = s_home->path()
            + u"/.cache/huggingface/hub/models--Qwen--Qwen3-4B-MLX-4bit/snapshots/"
              u"52a5ab34fa604bc8af6d3ce0cac0cab10b7eb495/config.json";
    EXPECT_EQ(nimbra::test::readAll(snapshot), configJson);
}

TEST_F(InstallFlowsTest, ModelDownloadsFailLikeAnOfflineHub)
{
    // The error has to name the model that failed: with nothing to fetch from it is the first,
    // while a source holding only the first lets that one through and stops at the second.
    const struct {
        const char *name;
        std::optional<QStringList> sourceRepos; // absent: no source at all
        bool offline; // the hub's offline mode: only what is cached
        QString stage;
    } cases[] = {
            {"offline, nothing cached", std::nullopt, true, u"日常回答模型下载"_qs},
            {"source without the second model", QStringList{firstModel}, false,
             u"屏幕理解模型下载"_qs},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A cache of its own for every case. The suite's shared cache may already hold both models
        // from another test, and then these downloads could succeed.
        QTemporaryDir cache(s_home->filePath(QStringLiteral("cache-XXXXXX")));
        ScopedEnvironmentVariable hubCache("HF_HUB_CACHE", QFile::encodeName(cache.path()));
        ScopedEnvironmentVariable source(
                "NIMBRA_HF_SOURCE",
                c.sourceRepos ? std::optional(QFile::encodeName(hubSource(*c.sourceRepos)))
                              : std::nullopt);
        ScopedEnvironmentVariable offline(
                "HF_HUB_OFFLINE", c.offline ? std::optional<QByteArray>("1") : std::nullopt);
        const auto result = s_installer->installComputerAssistant([](const QString &) {});
        EXPECT_TRUE(isInstallError(result, LocalRuntimeInstallError::commandFailed(c.stage)))
                << describeResult(result);
        // The EXPECT above does not stop the test, and error() may be called only on a failed
        // result.
        ASSERT_FALSE(result);
        EXPECT_EQ(describe(result.error()), c.stage + u"失败，请检查网络和剩余磁盘空间后重试。");
    }
}

TEST_F(InstallFlowsTest, VoiceSupportNeedsAnEnvironmentAndItsLockFile)
{
    const QByteArray shippedLock = nimbra::test::readAll(
            QStringLiteral(NIMBRA_SOURCE_DIR "/runtime-project/requirements-voice.lock"));
    // A missing lock file and a missing environment are both reported as a missing project, before
    // pip is involved. A lock that pip rejects is a failed command that names the voice step.
    const struct {
        const char *name;
        bool environment;
        std::optional<QByteArray> lock;
        std::optional<LocalRuntimeInstallError> error;
    } cases[] = {
            {"shipped lock installs offline", true, shippedLock, std::nullopt},
            {"a lock pip cannot read", true, "this is not a requirement!\n",
             LocalRuntimeInstallError::commandFailed(u"Nimbra 语音运行组件安装"_qs)},
            {"no lock file", true, std::nullopt, LocalRuntimeInstallError::missingBundledProject()},
            {"no environment", false, shippedLock,
             LocalRuntimeInstallError::missingBundledProject()},
    };
    int number = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder per case, so no link or lock file is left from the one before. The space in
        // its name also checks that paths are passed on as single arguments.
        const QString project = s_home->filePath(u"voice project "_qs + QString::number(++number));
        QDir().mkpath(project);
        // Links to the suite's shared environment instead of making one, so a successful case
        // installs its packages there.
        if (c.environment)
            QFile::link(environment(), project + u"/.venv");
        if (c.lock)
            writeFile(project + u"/requirements-voice.lock", *c.lock);
        // A static call that gets only the project folder: it works with the environment it finds
        // and does not set one up.
        const auto result = LocalRuntimeInstaller::installVoiceSupport(project);
        if (!c.error) {
            EXPECT_TRUE(result) << describe(result.error()).toStdString();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), InstallFailure(*c.error));
        }
    }
}

TEST_F(InstallFlowsTest, LeftoverVenvIsReplacedWithoutFollowingIt)
{
    const QString foreign = s_home->filePath(QStringLiteral("foreign"));
    // Shows whether removing a link also emptied the folder behind it.
    writeFile(foreign + u"/keep.txt", "keep");
    // Three kinds of leftover: a link whose target is gone, which a plain existence check would
    // overlook, a link to a folder that must survive, and a real folder that has to be removed
    // with its contents.
    const struct {
        const char *name;
        std::function<void(const QString &venv)> make;
    } cases[] = {
            {"dangling link",
             [&](const QString &venv) { QFile::link(s_home->filePath(u"deleted"_qs), venv); }},
            {"link to a folder without a Python",
             [&](const QString &venv) { QFile::link(foreign, venv); }},
            {"real folder", [](const QString &venv) { writeFile(venv + u"/bin/old", "old"); }},
    };
    int number = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString project = s_home->filePath(u"leftover "_qs + QString::number(++number));
        QDir().mkpath(project);
        c.make(project + u"/.venv");

        Recorder recorder;
        const auto python
                = s_installer->ensurePython(project, recorder.progress(), recorder.fraction());
        // The shared environment's Python is returned, as on a first install, because the leftover
        // did not count as an environment of the project's own.
        EXPECT_EQ(python, environment() + u"/bin/python") << describeResult(python);
        EXPECT_EQ(recorder.events, QStringList{checking}) << "the environment is not made again";
        EXPECT_EQ(symlinkTarget(project + u"/.venv"), environment());
        // Checked after every case, though it is the link to this folder that puts the file at
        // risk.
        EXPECT_EQ(nimbra::test::readAll(foreign + u"/keep.txt"), "keep");
    }
}

} // namespace
