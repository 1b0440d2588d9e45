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

// Where the companion runtime project lives and whether it can run. A value: the application
// makes one with its own layout and hands it to what needs it; tests make one over a scratch home.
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

    // The layout of this executable: installed, or inside the build tree it was built in.
    static Layout applicationLayout();

    explicit RuntimeLocator(Layout layout);

    const Layout &layout() const { return m_layout; }
    QString supportRoot() const;
    QString managedProjectRoot() const;

    // The project that can run the command-line entry point: the managed copy, else the
    // development checkout; each time tested anew.
    std::optional<QString> resolvedProjectRoot() const;
    // The project that can run the account service (it needs no runtime packages).
    std::optional<QString> resolvedAccountHubProjectRoot() const;
    std::optional<QString> adjacentDevelopmentProjectRoot() const;

    // Makes sure the managed copy exists and carries the shipped project's visible top-level items;
    // hidden items (the .venv link among them) and items the shipped project no longer has stay.
    tl::expected<QString, InstallFailure> prepareManagedProject() const;

private:
    static bool isAccountHubReady(const QString &projectRoot);
    tl::expected<void, FileSystemError> refreshManagedProject(const QString &source) const;

    Layout m_layout;
};

} // namespace nimbra
