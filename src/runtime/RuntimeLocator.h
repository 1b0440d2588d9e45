#pragma once

#include "platform/Errors.h"

#include <QString>

#include <tl/expected.hpp>

#include <optional>
#include <variant>

namespace nimbra {

// The failures of setting up the local runtime.
struct LocalRuntimeInstallError {
    enum class Kind { commandFailed, unsupportedMac, missingBundledProject, downloadFailed };
    Kind kind = Kind::commandFailed;
    QString stage; // commandFailed only

    static LocalRuntimeInstallError commandFailed(const QString &stage)
    {
        return {Kind::commandFailed, stage};
    }
    static LocalRuntimeInstallError unsupportedMac() { return {Kind::unsupportedMac, {}}; }
    static LocalRuntimeInstallError missingBundledProject()
    {
        return {Kind::missingBundledProject, {}};
    }
    static LocalRuntimeInstallError downloadFailed() { return {Kind::downloadFailed, {}}; }

    QString description() const;
    bool operator==(const LocalRuntimeInstallError &) const = default;
};

using InstallFailure = std::variant<LocalRuntimeInstallError, FileSystemError>;
QString describe(const InstallFailure &failure);

// Where the companion runtime project lives and whether it can run.
class RuntimeLocator {
public:
    // Where the application keeps its runtime and finds the project it ships.
    struct Layout {
        QString supportRoot; // the data folder
        QString bundledProject; // the shipped project: <prefix>/share/nimbra/RuntimeProject
        // A developer's checkout, offered only to an executable inside the build tree it was
        // built in: runtime-project/ of that source tree.
        std::optional<QString> developmentCheckout;
    };

    static Layout layout();
    static void setLayoutForTesting(std::optional<Layout> layout);

    static QString supportRoot();
    static QString managedProjectRoot();

    // The project that can run the command-line entry point: the managed copy, else the
    // development checkout; each time tested anew.
    static std::optional<QString> resolvedProjectRoot();
    // The project that can run the account service (it needs no runtime packages).
    static std::optional<QString> resolvedAccountHubProjectRoot();
    static std::optional<QString> adjacentDevelopmentProjectRoot();

    // Makes sure the managed copy exists and carries the shipped project's visible top-level items;
    // hidden items (the .venv link among them) and items the shipped project no longer has stay.
    static tl::expected<QString, InstallFailure> prepareManagedProject();

private:
    static bool isAccountHubReady(const QString &projectRoot);
    static tl::expected<void, FileSystemError> refreshManagedProject(const QString &source);
};

} // namespace nimbra
