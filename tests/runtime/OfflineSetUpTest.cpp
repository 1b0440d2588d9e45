// The whole local set-up on a machine without network: the shared environment, the computer
// assistant's packages and models, the capability check, and a picture made and edited.
#include "runtime/ImageGenerationService.h"
#include "runtime/LocalRuntimeInstaller.h"
#include "runtime/ModelCapabilityChecker.h"
#include "runtime/RuntimeLocator.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QImage>

#include <gtest/gtest.h>

using namespace nimbra;

namespace {

void sparseFile(const QString &path, qint64 size)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(size));
}

} // namespace

TEST(OfflineSetUp, InstallsCheckAndMakesPictures)
{
    test::ScratchHome home;
    for (const char *variable : {"HF_HUB_CACHE", "HF_HOME"})
        qunsetenv(variable);
    RuntimeLocator::setLayoutForTesting(RuntimeLocator::Layout{
            .supportRoot = home.dataFolder(),
            .bundledProject = QStringLiteral(NIMBRA_SOURCE_DIR "/runtime-project"),
            .developmentCheckout = std::nullopt});
    LocalRuntimeInstaller::setConfigurationForTesting(std::nullopt);

    // The hub's two models, served from a local folder as the stand-in hub library reads them.
    const QString source = home.filePath(QStringLiteral("hub"));
    for (const char *repo : {"Qwen/Qwen3-4B-MLX-4bit", "mlx-community/Qwen3-VL-4B-Instruct-4bit"}) {
        QDir().mkpath(source + u'/' + QLatin1StringView(repo));
        test::writeAll(source + u'/' + QLatin1StringView(repo) + QStringLiteral("/config.json"),
                       "{}");
        test::writeAll(source + u'/' + QLatin1StringView(repo)
                               + QStringLiteral("/model.safetensors"),
                       "w");
    }
    qputenv("NIMBRA_HF_SOURCE", QFile::encodeName(source));

    const auto hub = LocalRuntimeInstaller::installAccountHub([](const QString &) {});
    ASSERT_TRUE(hub) << describe(hub.error()).toStdString();
    EXPECT_EQ(RuntimeLocator::resolvedAccountHubProjectRoot(), *hub);

    const auto assistant = LocalRuntimeInstaller::installComputerAssistant(
            [](const QString &) {}, [](std::optional<double>) {});
    qunsetenv("NIMBRA_HF_SOURCE");
    ASSERT_TRUE(assistant) << describe(assistant.error()).toStdString();
    const auto root = RuntimeLocator::resolvedProjectRoot();
    ASSERT_EQ(root, *assistant);

    // Voice needs its own packages and speech model, which this set-up does not fetch.
    const CapabilityStatuses statuses = ModelCapabilityChecker().checkAll(*root);
    for (LocalCapability capability : {LocalCapability::assistant, LocalCapability::reasoning,
                                       LocalCapability::vision, LocalCapability::native})
        EXPECT_EQ(statuses.value(capability), CapabilityReadiness::ready)
                << toRaw(capability).toStdString();
    EXPECT_EQ(statuses.value(LocalCapability::voice), CapabilityReadiness::unavailable);

    // The image model counts by its files' sizes: sparse files stand in for the weights.
    const QString model = ImageGenerationService::localModelDirectory();
    sparseFile(model + QStringLiteral("/unet/diffusion_pytorch_model.bin"), 640000000);
    sparseFile(model + QStringLiteral("/vae/diffusion_pytorch_model.bin"), 165000000);
    sparseFile(model + QStringLiteral("/text_encoder/pytorch_model.bin"), 240000000);
    ASSERT_TRUE(ImageGenerationService::modelIsDownloaded());

    qputenv("NIMBRA_STANDIN_DELAY", "0");
    ImageGenerationService images;
    const QUrl output
            = QUrl::fromLocalFile(home.dataFolder() + QStringLiteral("/Generated Images"));
    const auto made = images.generate(QStringLiteral("一只橘猫"), std::nullopt, *root, output,
                                      [](const QString &) {});
    ASSERT_TRUE(made) << describe(made.error()).toStdString();
    const auto edited = images.generate(QStringLiteral("去掉背景"), *made, *root, output,
                                        [](const QString &) {});
    qunsetenv("NIMBRA_STANDIN_DELAY");
    ASSERT_TRUE(edited) << describe(edited.error()).toStdString();
    const QImage first(made->toLocalFile()), second(edited->toLocalFile());
    ASSERT_FALSE(first.isNull());
    ASSERT_FALSE(second.isNull());
    EXPECT_EQ(first.size(), second.size());
    EXPECT_NE(first, second);

    RuntimeLocator::setLayoutForTesting(std::nullopt);
}
