/*
 * Sets up the Python project that the local features run in, with one flow for the full assistant,
 * one for the account service and one for voice. The first two pick a project folder with
 * chooseProject() and pass it to ensurePython(). The assistant flow then installs packages and
 * downloads the models of a fixed table, in that order, because the download scripts run in that
 * environment. The voice flow expects an existing environment and adds packages to it. A failed
 * step ends its flow and comes back as an InstallFailure.
 */
#include "runtime/LocalRuntimeInstaller.h"

#include "platform/FileOps.h"
#include "platform/Paths.h"

#include <QFile>

#include <algorithm>
#include <filesystem>

namespace nimbra {

namespace {

namespace fs = std::filesystem;

// One model to download. `approximateBytes` divides the cached size to give the progress fraction,
// so it must not be zero. `announcement` repeats that size in words (2200000000 as 2.2 GB), so the
// two change together. `stage` is the label given to run().
struct HubModel {
    QString name; // in progress texts
    QString repoID;
    QString revision;
    qint64 approximateBytes;
    QString announcement;
    QString stage;
};

const QList<HubModel> &computerAssistantModels()
{
    // Built once, on the first call. The order here is the order of download.
    static const QList<HubModel> models = {
            {QStringLiteral("日常回答模型"), QStringLiteral("Qwen/Qwen3-4B-MLX-4bit"),
             QStringLiteral("52a5ab34fa604bc8af6d3ce0cac0cab10b7eb495"), 2200000000,
             QStringLiteral("正在下载日常回答模型 · 约 2.2 GB…"),
             QStringLiteral("日常回答模型下载")},
            {QStringLiteral("屏幕理解模型"),
             QStringLiteral("mlx-community/Qwen3-VL-4B-Instruct-4bit"),
             QStringLiteral("2fd8dacbdb8f1e54b8c005f081ec5bf79c56376b"), 3100000000,
             QStringLiteral("正在下载屏幕理解模型 · 约 3.1 GB…"),
             QStringLiteral("屏幕理解模型下载")},
    };
    return models;
}

QString downloadScript(const HubModel &model)
{
    // The values go into the Python source unescaped, so the table's strings must not contain
    // quotes or backslashes. The fixed revision keeps a later change in the repository from
    // altering what is downloaded.
    return QStringLiteral("from huggingface_hub import snapshot_download\n"
                          "snapshot_download(repo_id=\"")
            + model.repoID + QStringLiteral("\", revision=\"") + model.revision
            + QStringLiteral("\")");
}

} // namespace

// A checkout counts only once its virtual environment has an executable Python; a bare checkout is
// passed over, and chooseProject() then prepares the managed project instead.
std::optional<QString> LocalRuntimeInstaller::existingDevelopmentProject() const
{
    auto checkout = m_locator.adjacentDevelopmentProjectRoot();
    if (checkout && files::isExecutableFile(*checkout + QStringLiteral("/.venv/bin/python")))
        return checkout;
    return std::nullopt;
}

tl::expected<QString, InstallFailure> LocalRuntimeInstaller::chooseProject() const
{
    if (auto checkout = existingDevelopmentProject())
        return *checkout;
    return m_locator.prepareManagedProject();
}

// Follows the folder naming of the Hugging Face cache: "Qwen/Qwen3-4B-MLX-4bit" becomes
// "models--Qwen--Qwen3-4B-MLX-4bit" below the hub folder. A wrong name here would leave the
// progress at zero while the download runs.
QString LocalRuntimeInstaller::modelCacheURL(const QString &repoID)
{
    const QString hub = paths::huggingFaceHubFolder();
    QString folder = repoID;
    folder.replace(u'/', QStringLiteral("--"));
    return hub + QStringLiteral("/models--") + folder;
}

qint64 LocalRuntimeInstaller::cachedModelBytes(const QString &folder)
{
    std::error_code error;
    fs::recursive_directory_iterator items(QFile::encodeName(folder).toStdString(), error);
    // Before a first download the folder does not exist yet, which counts as nothing cached rather
    // than as a failure.
    if (error)
        return 0;
    qint64 total = 0;
    for (auto item = fs::begin(items); item != fs::end(items); item.increment(error)) {
        if (error)
            break;
        // Hidden entries are left out, and for a hidden folder the recursion is switched off too,
        // or its contents would still be visited.
        if (item->path().filename().string().starts_with('.')) {
            item.disable_recursion_pending();
            continue;
        }
        // The link's own status: links add nothing, so no blob is counted twice.
        std::error_code statusError;
        const fs::file_status status = item->symlink_status(statusError);
        if (statusError || !fs::is_regular_file(status))
            continue;
        // A file may vanish or be renamed between the listing and this call while a download is
        // writing; it is then skipped and the walk goes on.
        std::error_code sizeError;
        const auto size = item->file_size(sizeError);
        if (!sizeError)
            total += qint64(size);
    }
    return total;
}

QString LocalRuntimeInstaller::downloadProgressMessage(const QString &name,
                                                       const QString &cacheDirectory,
                                                       qint64 approximateBytes)
{
    return QStringLiteral("正在下载") + name + QStringLiteral(" · 已缓存 ")
            + byteString(cachedModelBytes(cacheDirectory)) + QStringLiteral(" / 预计 ")
            + byteString(approximateBytes);
}

// Returns the project folder once packages and models are in place. `onProgress` is called without
// a check, so callers must supply it, while `onFraction` may be empty.
tl::expected<QString, InstallFailure> LocalRuntimeInstaller::installComputerAssistant(
        const ProgressHandler &onProgress, const FractionHandler &onFraction) const
{
    const auto fraction = [&](std::optional<double> value) {
        if (onFraction)
            onFraction(value);
    };
    // The stand-in runtime runs on any processor; only a machine that can get no Python at all
    // is turned away, before anything is written.
    if (!isSystemPythonUsable()
        && !m_configuration.miniforgeInstallers.contains(machineHardwareName()))
        return tl::unexpected(InstallFailure(LocalRuntimeInstallError::unsupportedMac()));
    const auto project = chooseProject();
    if (!project)
        return project;
    const auto python = ensurePython(*project, onProgress, onFraction);
    if (!python)
        return tl::unexpected(python.error());

    onProgress(QStringLiteral("正在安装电脑助手运行组件…"));
    // No fraction is known while pip works, so the handler gets an empty value instead of a
    // number.
    fraction(std::nullopt);
    // The editable install (-e) links the environment to the project folder instead of copying it,
    // so that folder must stay where it is. The bracketed extras belong to the same argument as
    // the path.
    if (auto installed
        = run(*python,
              {QStringLiteral("-m"), QStringLiteral("pip"), QStringLiteral("install"),
               QStringLiteral("--disable-pip-version-check"), QStringLiteral("--no-input"),
               QStringLiteral("-e"), *project + QStringLiteral("[vision,documents,images]")},
              QStringLiteral("运行组件安装"), *project);
        !installed)
        return tl::unexpected(InstallFailure(installed.error()));

    for (const HubModel &model : computerAssistantModels()) {
        onProgress(model.announcement);
        const QString folder = modelCacheURL(model.repoID);
        const auto progress = [&] {
            onProgress(downloadProgressMessage(model.name, folder, model.approximateBytes));
            // The expected size is an estimate, so the real one may exceed it; the cap keeps the
            // fraction at 1.0 or below. With 1100000000 bytes cached of 2200000000 it is 0.5.
            fraction(std::min(1.0,
                              double(cachedModelBytes(folder)) / double(model.approximateBytes)));
        };
        if (auto downloaded = run(*python, {QStringLiteral("-c"), downloadScript(model)},
                                  model.stage, *project, progress);
            !downloaded)
            return tl::unexpected(InstallFailure(downloaded.error()));
    }
    fraction(1.0);
    return *project;
}

// The light variant: it stops after ensurePython(), with no package extras and no model downloads
// of its own.
tl::expected<QString, InstallFailure> LocalRuntimeInstaller::installAccountHub(
        const ProgressHandler &onProgress) const
{
    const auto project = chooseProject();
    if (!project)
        return project;
    onProgress(QStringLiteral("正在安装轻量账户与同步服务…"));
    if (auto python = ensurePython(*project, onProgress); !python)
        return tl::unexpected(python.error());
    return *project;
}

// Creates no environment: without an executable Python or the voice lock file in the project it
// fails before pip is started.
tl::expected<void, InstallFailure> LocalRuntimeInstaller::installVoiceSupport(
        const QString &projectRoot)
{
    const QString python = projectRoot + QStringLiteral("/.venv/bin/python");
    const QString lockFile = projectRoot + QStringLiteral("/requirements-voice.lock");
    if (!files::isExecutableFile(python) || !files::itemExists(lockFile))
        return tl::unexpected(InstallFailure(LocalRuntimeInstallError::missingBundledProject()));
    if (auto installed
        = run(python,
              {QStringLiteral("-m"), QStringLiteral("pip"), QStringLiteral("install"),
               QStringLiteral("--disable-pip-version-check"), QStringLiteral("--no-input"),
               QStringLiteral("-r"), lockFile},
              QStringLiteral("Nimbra 语音运行组件安装"), projectRoot);
        !installed)
        return tl::unexpected(InstallFailure(installed.error()));
    return {};
}

} // namespace nimbra
