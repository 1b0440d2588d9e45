#pragma once

#include "platform/Errors.h"
#include "runtime/RuntimeLocator.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <tl/expected.hpp>

#include <functional>
#include <optional>

namespace nimbra {

// Installs what the local runtime needs: the shared Python environment, the runtime project's
// packages and the model snapshots. Every operation blocks its thread for as long as its child
// processes run (no time limit, no cancellation), so callers run it on a background thread. The
// callbacks are called synchronously on that thread and never after the operation has returned.
//
// The shared environment is <data>/PythonEnvironment. Once it holds an executable bin/python, a
// project only gets its `.venv` linked to it. Otherwise it is made one of two ways, chosen by
// whether the configured system Python is usable (an executable file that imports `venv` and
// `ensurepip`; on Debian that is python3 with python3-venv):
//  - usable: `<system python> -m venv --system-site-packages <environment>`;
//  - not usable: the Miniforge base for this processor (a resumable download checked against its
//    pinned size and SHA-256, run with bash), then `conda create` of the environment.
// A machine where neither can work (no usable system Python, no Miniforge installer for its
// processor) gets `unsupportedMac`.
//
// An installer works in the layout of its locator, with its configuration; both are given by
// whoever makes it (the application its own, tests theirs).
class LocalRuntimeInstaller {
public:
    using ProgressHandler = std::function<void(const QString &)>;
    // A fraction from 0 to 1; absent while no fraction is known.
    using FractionHandler = std::function<void(std::optional<double>)>;

    // One row of the Miniforge release table. A row is pinned only with a positive size and a
    // 64-digit lower-case hexadecimal digest; an unpinned row is never downloaded.
    struct MiniforgeInstaller {
        QString fileName;
        qint64 expectedBytes = 0;
        QString expectedSHA256;
    };

    // What decides how the environment is made.
    struct Configuration {
        QString systemPython; // empty: none
        QString miniforgeReleaseRoot; // the release's download folder, without a trailing "/"
        QMap<QString, MiniforgeInstaller> miniforgeInstallers; // by processor name ("x86_64", ...)
        std::optional<QString> machineHardwareName; // absent: the kernel's
    };

    struct MiniforgeDownload {
        QUrl url;
        QString expectedSHA256;
        qint64 expectedBytes = 0;
    };

    // The application's: the system Python, and the pinned Miniforge release.
    static Configuration defaultConfiguration();

    LocalRuntimeInstaller(RuntimeLocator locator, Configuration configuration);

    const RuntimeLocator &locator() const { return m_locator; }
    const Configuration &configuration() const { return m_configuration; }

    // Everything the computer assistant's local models need; returns the project's path.
    tl::expected<QString, InstallFailure> installComputerAssistant(
            const ProgressHandler &onProgress, const FractionHandler &onFraction = {}) const;
    // The project and the shared environment, all the account service needs; returns the path.
    tl::expected<QString, InstallFailure> installAccountHub(
            const ProgressHandler &onProgress) const;
    // The pinned voice packages, into a project whose environment exists.
    static tl::expected<void, InstallFailure> installVoiceSupport(const QString &projectRoot);

    // The parts the flows share.

    // Returns the Python executable to use for the project. Serialised across the process.
    tl::expected<QString, InstallFailure> ensurePython(const QString &project,
                                                       const ProgressHandler &onProgress,
                                                       const FractionHandler &onFraction
                                                       = {}) const;
    // Runs a child to its end (output discarded, our environment); with `progressUpdate`, calls it
    // right after the start, every 0.75 s while the child runs and once after it has ended.
    static tl::expected<void, LocalRuntimeInstallError> run(
            const QString &executable, const QStringList &arguments, const QString &stage,
            const QString &currentDirectory, const std::function<void()> &progressUpdate = {});
    tl::expected<MiniforgeDownload, LocalRuntimeInstallError> miniforgeDownload() const;
    // 64 lower-case hexadecimal digits; the file is read in 1 MiB pieces.
    static tl::expected<QString, FileSystemError> sha256(const QString &path);
    static QString byteString(qint64 bytes);
    // The kernel's processor name ("x86_64", "aarch64"), unless the configuration names one.
    QString machineHardwareName() const;
    bool isSystemPythonUsable() const;

    // The development checkout when it has an environment of its own.
    std::optional<QString> existingDevelopmentProject() const;
    // The folder in which the Hugging Face hub keeps a model.
    static QString modelCacheURL(const QString &repoID);
    // The regular files under the folder, hidden items and links not counted.
    static qint64 cachedModelBytes(const QString &folder);
    static QString downloadProgressMessage(const QString &name, const QString &cacheDirectory,
                                           qint64 approximateBytes);

private:
    tl::expected<void, InstallFailure> installMiniforgeBase(
            const QString &base, const ProgressHandler &onProgress,
            const FractionHandler &onFraction) const;
    tl::expected<QString, InstallFailure> chooseProject() const;

    RuntimeLocator m_locator;
    Configuration m_configuration;
};

} // namespace nimbra
