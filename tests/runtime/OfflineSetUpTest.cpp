// The whole local set-up on a machine without network: the shared environment, the computer
// assistant's packages and models, the capability check, and a picture made and edited; the
// models from a configured source, or from the stand-in runtime itself when none is configured.
#include "runtime/ImageGenerationService.h"
#include "runtime/LocalRuntimeInstaller.h"
#include "runtime/ModelCapabilityChecker.h"
#include "runtime/RuntimeLocator.h"
#include "voice/LocalSpeechController.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>

#include <gtest/gtest.h>
#include "BuildPaths.h"

using namespace nimbra;

namespace {

// Gives a file its length without writing its data, so a size check sees hundreds of megabytes
// while a file system with sparse files stores next to none. A failed assertion in here returns
// from this helper only; the calling test carries on to its next line.
void sparseFile(const QString &path, qint64 size)
{
    // Opening a file for writing does not create missing parent folders, so the folder comes
    // first.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(size));
}

// Runs the environment's Python in the project, as the app's own downloads do.
bool runPython(const QString &root, const QStringList &arguments)
{
    QProcess python;
    python.setWorkingDirectory(root);
    // Python's output goes straight to the test's own output, so a traceback from a failed
    // download can be read in the log.
    python.setProcessChannelMode(QProcess::ForwardedChannels);
    python.start(root + QStringLiteral("/.venv/bin/python"), arguments);
    // The -1 lifts the default limit of 30 seconds, since a download may take longer. The wait
    // also returns false when Python could not be started, and the exit status is read before the
    // exit code because the code means nothing after a crash.
    return python.waitForFinished(-1) && python.exitStatus() == QProcess::NormalExit
            && python.exitCode() == 0;
}

} // namespace

// The steps build on each other: the source variable is set before either install, the assistant's
// project root then serves the capability check and both picture calls, and the edit takes the
// first picture as its input.
TEST(OfflineSetUp, InstallsCheckAndMakesPictures)
{
    test::ScratchHome home;
    // Either variable would move the hub library's cache away from its default place, and the
    // snapshot file read further down would then be looked for among someone's real models.
    for (const char *variable : {"HF_HUB_CACHE", "HF_HOME"})
        qunsetenv(variable);
    const LocalRuntimeInstaller installer(
            RuntimeLocator(RuntimeLocator::Layout{
                    .supportRoot = home.dataFolder(),
                    .bundledProject = QStringLiteral(NIMBRA_SOURCE_DIR "/runtime-project"),
                    .developmentCheckout = std::nullopt}),
            LocalRuntimeInstaller::defaultConfiguration());

    // The hub's two models, served from a local folder as the stand-in hub library reads them.
    const QString source = home.filePath(QStringLiteral("hub"));
    // A repository is a folder named after its full id below the source, slash included. The
    // one-byte weights file holding "w" is the mark by which the installed copy is recognised
    // later.
    for (const char *repo : {"Qwen/Qwen3-4B-MLX-4bit", "mlx-community/Qwen3-VL-4B-Instruct-4bit"}) {
        QDir().mkpath(source + u'/' + QLatin1StringView(repo));
        test::writeAll(source + u'/' + QLatin1StringView(repo) + QStringLiteral("/config.json"),
                       "{}");
        test::writeAll(source + u'/' + QLatin1StringView(repo)
                               + QStringLiteral("/model.safetensors"),
                       "w");
    }
    // Set before the installs because a child process gets its copy of the environment when it
    // starts. The path is encoded the way Qt encodes file names, so other letters than ASCII
    // survive.
    qputenv("NIMBRA_HF_SOURCE", QFile::encodeName(source));

    const auto hub = installer.installAccountHub([](const QString &) {});
    ASSERT_TRUE(hub) << describe(hub.error()).toStdString();
    // The locator is asked afresh and has to arrive at the same folder the install returned, which
    // shows that later look-ups will find the hub without being told where it is.
    EXPECT_EQ(installer.locator().resolvedAccountHubProjectRoot(), *hub);

    // Both callbacks ignore what they get; the second test is the one that looks at the status
    // lines.
    const auto assistant = installer.installComputerAssistant([](const QString &) {},
                                                              [](std::optional<double>) {});
    // Cleared ahead of the assertion, because a failed ASSERT leaves the test at once and the
    // variable would stay set for the tests that follow in this process.
    qunsetenv("NIMBRA_HF_SOURCE");
    ASSERT_TRUE(assistant) << describe(assistant.error()).toStdString();
    const auto root = installer.locator().resolvedProjectRoot();
    // An empty optional is unequal to any path, so this assertion also guards the uses of *root
    // below.
    ASSERT_EQ(root, *assistant);
    // The configured source is the one used.
    EXPECT_EQ(test::readAll(
                      LocalRuntimeInstaller::modelCacheURL(QStringLiteral("Qwen/Qwen3-4B-MLX-4bit"))
                      + QStringLiteral("/snapshots/52a5ab34fa604bc8af6d3ce0cac0cab10b7eb495/"
                                       "model.safetensors")),
              "w");

    // Voice needs its speech model, which this set-up does not fetch.
    const CapabilityStatuses statuses = ModelCapabilityChecker().checkAll(*root);
    for (LocalCapability capability : {LocalCapability::assistant, LocalCapability::reasoning,
                                       LocalCapability::vision, LocalCapability::native})
        EXPECT_EQ(statuses.value(capability), CapabilityReadiness::ready)
                << toRaw(capability).toStdString();
    EXPECT_EQ(statuses.value(LocalCapability::voice), CapabilityReadiness::unavailable);

    // The image model counts by its files' sizes: sparse files stand in for the weights.
    const QString model = ImageGenerationService::localModelDirectory();
    // The sizes are in bytes and are given per file: 640,000,000 for the unet, 165,000,000 for the
    // vae and 240,000,000 for the text encoder. With these three files in place modelIsDownloaded
    // has to answer true.
    sparseFile(model + QStringLiteral("/unet/diffusion_pytorch_model.bin"), 640000000);
    sparseFile(model + QStringLiteral("/vae/diffusion_pytorch_model.bin"), 165000000);
    sparseFile(model + QStringLiteral("/text_encoder/pytorch_model.bin"), 240000000);
    ASSERT_TRUE(ImageGenerationService::modelIsDownloaded());

    qputenv("NIMBRA_STANDIN_DELAY", "0");
    ImageGenerationService images;
    const QUrl output
            = QUrl::fromLocalFile(home.dataFolder() + QStringLiteral("/Generated Images"));
    // Without an input picture the call makes one from the words alone. The second call passes the
    // resulting URL as its input, which turns the same method into an edit.
    const auto made = images.generate(QStringLiteral("一只橘猫"), std::nullopt, *root, output,
                                      [](const QString &) {});
    ASSERT_TRUE(made) << describe(made.error()).toStdString();
    const auto edited = images.generate(QStringLiteral("去掉背景"), *made, *root, output,
                                        [](const QString &) {});
    // Cleared only after the edit, so that both calls run with the variable set.
    qunsetenv("NIMBRA_STANDIN_DELAY");
    ASSERT_TRUE(edited) << describe(edited.error()).toStdString();
    // QImage is null when a file is missing or cannot be decoded, so the two checks below prove
    // that real pictures were written. Both are loaded after the edit: had it overwritten the
    // first file, the two would be equal and the last expectation would fail.
    const QImage first(made->toLocalFile()), second(edited->toLocalFile());
    ASSERT_FALSE(first.isNull());
    ASSERT_FALSE(second.isNull());
    EXPECT_EQ(first.size(), second.size());
    EXPECT_NE(first, second);
}

TEST(OfflineSetUp, WithoutASourceTheStandInsOwnModelsMakeEveryCapabilityReady)
{
    test::ScratchHome home;
    // These are named objects rather than temporaries, so they hold until the end of the test and
    // cover the Python runs as well as the install.
    const test::ScopedEnvironmentVariable noSource("NIMBRA_HF_SOURCE", std::nullopt);
    const test::ScopedEnvironmentVariable noCache("HF_HUB_CACHE", std::nullopt);
    const test::ScopedEnvironmentVariable noHome("HF_HOME", std::nullopt);
    const LocalRuntimeInstaller installer(
            RuntimeLocator(RuntimeLocator::Layout{
                    .supportRoot = home.dataFolder(),
                    .bundledProject = QStringLiteral(NIMBRA_SOURCE_DIR "/runtime-project"),
                    .developmentCheckout = std::nullopt}),
            LocalRuntimeInstaller::defaultConfiguration());

    QStringList statuses;
    const auto assistant = installer.installComputerAssistant(
            [&](const QString &status) { statuses.append(status); }, [](std::optional<double>) {});
    ASSERT_TRUE(assistant) << describe(assistant.error()).toStdString();
    // The list is searched for a whole entry, so the size and the closing ellipsis have to match
    // exactly; a reworded status line needs a change here too.
    EXPECT_TRUE(statuses.contains(QStringLiteral("正在下载屏幕理解模型 · 约 3.1 GB…")));
    const QString root = *assistant;

    // The speech model and the image model, fetched the way the voice download and the image
    // install fetch them.
    ASSERT_TRUE(runPython(root,
                          {QStringLiteral("-c"),
                           QStringLiteral("import sys; from huggingface_hub import "
                                          "snapshot_download; snapshot_download(repo_id="
                                          "sys.argv[1])"),
                           LocalSpeechController::modelID}));
    // With -c, sys.argv[0] is "-c" itself, so the arguments count from 1. The local_dir argument
    // puts the files straight into the image model's own folder instead of the hub cache, and that
    // folder is where the first test placed its weights for modelIsDownloaded.
    ASSERT_TRUE(runPython(root,
                          {QStringLiteral("-c"),
                           QStringLiteral("import sys; from huggingface_hub import "
                                          "snapshot_download; snapshot_download(repo_id="
                                          "sys.argv[1], local_dir=sys.argv[2])"),
                           ImageGenerationService::modelID,
                           ImageGenerationService::localModelDirectory()}));
    EXPECT_TRUE(ImageGenerationService::modelIsDownloaded());

    const CapabilityStatuses statusesNow = ModelCapabilityChecker().checkAll(root);
    // Voice is included this time because its speech model was fetched above. Going through
    // allCases means that a capability added to the enum is checked here without touching the
    // test.
    for (LocalCapability capability : allCases<LocalCapability>())
        EXPECT_EQ(statusesNow.value(capability), CapabilityReadiness::ready)
                << toRaw(capability).toStdString();
}
