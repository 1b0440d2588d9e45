/*
 * Finds the Python project the local runtime runs from, and puts a managed copy of it into the
 * data folder. A layout, worked out once from where the executable lies, names the data folder,
 * the bundled project and, for a build tree, the source checkout. The lookups try the managed copy
 * first and the checkout second, and read the disk anew on each call, so a changed installation is
 * noticed. Preparing copies the bundled project the first time and later replaces its entries one
 * by one. File errors and install errors travel in one variant, which `describe` turns into text
 * for the user.
 */
#include "runtime/RuntimeLocator.h"

#include "platform/FileOps.h"
#include "platform/Paths.h"
#include "platform/Text.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <filesystem>
#include "BuildPaths.h"

namespace nimbra {

namespace fs = std::filesystem;

namespace {

// Goes through Qt's file name encoding, so std::filesystem gets the same bytes that Qt uses for
// the path.
fs::path nativePath(const QString &path)
{
    return fs::path(QFile::encodeName(path).toStdString());
}

tl::unexpected<FileSystemError> failure(const char *operation, const QString &path,
                                        const std::error_code &error)
{
    return tl::unexpected(fileSystemError(operation, path, error.value()));
}

// True when the running executable lies inside the build tree it was compiled in.
bool isBuildTreeExecutable()
{
    const QString executable
            = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    const QString buildTree = QFileInfo(QStringLiteral(NIMBRA_BUILD_DIR)).canonicalFilePath();
    // canonicalFilePath is empty for a missing path, and an empty build tree would otherwise match
    // everything under "/". The added slash keeps /work/build from matching /work/build-old/app.
    return !executable.isEmpty() && !buildTree.isEmpty() && executable.startsWith(buildTree + u'/');
}

} // namespace

QString LocalRuntimeInstallError::description() const
{
    switch (kind) {
    case Kind::commandFailed:
        // The only kind that uses `stage`: it names the step that failed at the start of the
        // sentence.
        return stage + QStringLiteral("失败，请检查网络和剩余磁盘空间后重试。");
    case Kind::unsupportedMac:
        return QStringLiteral("电脑助手本地模型目前需要 x86_64 或 ARM64 处理器，或这台电脑上可用的 "
                              "Python 3。");
    case Kind::missingBundledProject:
        return QStringLiteral("安装包缺少电脑助手组件，请重新下载最新版 Nimbra。");
    case Kind::downloadFailed: return QStringLiteral("运行环境下载失败，请检查网络后重试。");
    }
    return {};
}

QString describe(const InstallFailure &failure)
{
    if (const auto *error = std::get_if<LocalRuntimeInstallError>(&failure))
        return error->description();
    // An InstallFailure that is not an install error has to hold a FileSystemError, otherwise
    // std::get throws.
    return userText(
            std::get<FileSystemError>(failure),
            QStringLiteral("电脑助手组件无法写入数据文件夹，请检查剩余磁盘空间和文件夹权限后"
                           "重试。"),
            lcRuntime());
}

RuntimeLocator::Layout RuntimeLocator::applicationLayout()
{
    Layout result;
    result.supportRoot = paths::dataFolder();
    // developmentCheckout is set only here, so an installed program has no second place to look.
    if (isBuildTreeExecutable()) {
        const QString checkout = QStringLiteral(NIMBRA_SOURCE_DIR "/runtime-project");
        result.bundledProject = checkout;
        result.developmentCheckout = checkout;
    } else {
        // Relative to the executable's folder: /usr/bin leads to /usr/share/nimbra/RuntimeProject.
        result.bundledProject
                = QDir::cleanPath(QCoreApplication::applicationDirPath()
                                  + QStringLiteral("/../share/nimbra/RuntimeProject"));
    }
    return result;
}

RuntimeLocator::RuntimeLocator(Layout layout) : m_layout(std::move(layout))
{ }

QString RuntimeLocator::supportRoot() const
{
    return m_layout.supportRoot;
}

QString RuntimeLocator::managedProjectRoot() const
{
    return supportRoot() + QStringLiteral("/RuntimeProject");
}

// A project counts only when its .venv holds an executable nimbra; copied project files alone are
// not enough. nullopt means that neither place has one.
std::optional<QString> RuntimeLocator::resolvedProjectRoot() const
{
    const QString managed = managedProjectRoot();
    if (files::isExecutableFile(managed + QStringLiteral("/.venv/bin/nimbra")))
        return managed;
    if (auto checkout = adjacentDevelopmentProjectRoot();
        checkout && files::isExecutableFile(*checkout + QStringLiteral("/.venv/bin/nimbra")))
        return checkout;
    return std::nullopt;
}

// Same order as resolvedProjectRoot but another test, so the two can give different folders, or
// only one of them a result.
std::optional<QString> RuntimeLocator::resolvedAccountHubProjectRoot() const
{
    const QString managed = managedProjectRoot();
    if (isAccountHubReady(managed))
        return managed;
    if (auto checkout = adjacentDevelopmentProjectRoot(); checkout && isAccountHubReady(*checkout))
        return checkout;
    return std::nullopt;
}

std::optional<QString> RuntimeLocator::adjacentDevelopmentProjectRoot() const
{
    const auto &checkout = m_layout.developmentCheckout;
    if (!checkout)
        return std::nullopt;
    const QString root = text::standardizedPath(*checkout);
    // Both have to be there, so a folder that merely exists at the compiled-in path is not taken
    // for the project.
    if (files::itemExists(root + QStringLiteral("/pyproject.toml"))
        && files::itemExists(root + QStringLiteral("/src/nimbra")))
        return root;
    return std::nullopt;
}

bool RuntimeLocator::isAccountHubReady(const QString &projectRoot)
{
    return files::isExecutableFile(projectRoot + QStringLiteral("/.venv/bin/python"))
            && files::itemExists(projectRoot + QStringLiteral("/src/nimbra/account_sync.py"));
}

// Brings the project files into place and returns their folder. It runs no command, so
// resolvedProjectRoot may still find nothing afterwards.
tl::expected<QString, InstallFailure> RuntimeLocator::prepareManagedProject() const
{
    const Layout &where = m_layout;
    // Checked before anything is created, so a package without the project leaves the disk as it
    // was.
    if (where.bundledProject.isEmpty() || !files::itemExists(where.bundledProject))
        return tl::unexpected(InstallFailure(LocalRuntimeInstallError::missingBundledProject()));
    // The data folder holds the user's conversations: private from the first moment it exists.
    if (auto made = files::ensureFolder(where.supportRoot, 0700); !made)
        return tl::unexpected(InstallFailure(made.error()));
    std::error_code error;
    const QString managed = where.supportRoot + QStringLiteral("/RuntimeProject");
    // An existing copy is refreshed in place, not replaced as a whole, because it may hold things
    // the bundle lacks, such as its .venv.
    if (files::linkOrItemExists(managed)) {
        if (auto refreshed = refreshManagedProject(where.bundledProject); !refreshed)
            return tl::unexpected(InstallFailure(refreshed.error()));
        return managed;
    }
    // Symbolic links are copied as links and not followed. Unlike a refresh, this first copy also
    // takes entries whose names start with a dot.
    fs::copy(nativePath(where.bundledProject), nativePath(managed),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    if (error)
        return tl::unexpected(InstallFailure(fileSystemError("copy", managed, error.value())));
    return managed;
}

// Replaces each top-level entry that the source has and leaves the others in the managed copy
// alone. It stops at the first failure with the earlier entries already replaced; calling it again
// starts over from the top.
tl::expected<void, FileSystemError> RuntimeLocator::refreshManagedProject(
        const QString &source) const
{
    const QString managed = managedProjectRoot();
    std::error_code error;
    fs::directory_iterator items(nativePath(source), error);
    if (error)
        return failure("list", source, error);
    for (const fs::directory_entry &item : items) {
        const std::string name = item.path().filename().string();
        // Keeps the managed copy's own dot entries, above all the .venv that resolvedProjectRoot
        // looks for.
        if (name.starts_with('.'))
            continue;
        const fs::path target = nativePath(managed) / name;
        const QString targetText = QFile::decodeName(QByteArray::fromStdString(target.string()));
        // A dangling link counts as something in the way: test and remove without following.
        if (files::linkOrItemExists(targetText)) {
            // Removed first because the copy below has no overwrite option and fails on an
            // existing file, and because a folder copied over an old one would keep files the
            // source no longer has.
            if (auto removed = files::removeTree(targetText); !removed)
                return removed;
        }
        fs::copy(item.path(), target, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
                 error);
        if (error)
            return failure("copy", targetText, error);
    }
    return {};
}

} // namespace nimbra
