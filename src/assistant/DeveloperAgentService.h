#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace nimbra {

// A chat request to make an application: its display name and the whole request as typed.
struct XcodeAppRequest {
    QString name; // non-empty, at most 24 user-perceived characters
    QString brief;

    bool operator==(const XcodeAppRequest &) const = default;
};

// A Swift toolchain: the folder it was found in and its swift program.
struct SwiftToolchain {
    QString root;
    QString swift;

    bool operator==(const SwiftToolchain &) const = default;
};

// The developer agent: writes a small Swift package for a requested application into the agent
// workspace folder, builds it with the Swift toolchain found on this computer and opens the
// package folder for the user. Every outcome is a sentence for the chat; nothing throws.
//
// The package is a SwiftUI application for macOS: only a toolchain that carries the macOS SDK
// (Xcode's) can build it. Without one the package is still written and opened, no build is run
// that could not pass, and the sentence says that it needs a Mac.
//
// createStarterApp blocks until the build has ended: run it on a worker.
class DeveloperAgentService {
public:
    // Opens a folder for the user; returns at once.
    using Opener = std::function<void(const QString &folder)>;
    // The desktop's default handler for folders (a file manager), asked on the GUI thread.
    static Opener desktopOpener();

    static QString defaultName() { return QStringLiteral("Nimbra 新应用"); }
    static QString defaultFolderName() { return QStringLiteral("NimbraGeneratedApp"); }
    // For the chat's hook: the banner without a workspace, and the notice while the work runs.
    static QString missingWorkspaceText()
    {
        return QStringLiteral("请先在设置 → 连接与插件中选择项目工作区。");
    }
    static QString planningNotice(bool builds)
    {
        return builds ? QStringLiteral("正在规划应用结构，并准备使用 Swift 编译…")
                      : QStringLiteral("正在规划应用结构，并准备项目文件…");
    }

    // The request to make an application with Xcode that the text holds, or nothing.
    static std::optional<XcodeAppRequest> parseXcodeAppRequest(const QString &text);
    // Letters, marks, digits, "-" and "_" of the name, at most 32 characters: a name that can
    // never leave the workspace folder.
    static QString safeFolderName(const QString &name);
    // The text made safe between the double quotes of a one-line Swift string literal.
    static QString swiftLiteral(const QString &text);
    static QString appSource(const QString &title, const QString &brief);
    static const QString &packageManifest();

    // Where toolchains are looked for after $DEVELOPER_DIR and PATH: the usual install folders.
    static QStringList defaultInstallFolders(const QString &home);

    // `environment` gives DEVELOPER_DIR, PATH and HOME for the search, and is the build's
    // environment; `installFolders` empty: defaultInstallFolders() of its home.
    explicit DeveloperAgentService(QProcessEnvironment environment
                                   = QProcessEnvironment::systemEnvironment(),
                                   QStringList installFolders = {}, Opener open = desktopOpener());

    // The first toolchain of: the folder $DEVELOPER_DIR lies in, swift on PATH, the install
    // folders; a toolchain folder holds usr/bin/swift.
    std::optional<SwiftToolchain> locateToolchain() const;
    // Whether the toolchain can build a SwiftUI application for macOS: it holds the macOS SDK.
    static bool buildsMacApplications(const SwiftToolchain &toolchain);
    // Whether a starter made now would be built.
    bool canBuildStarter() const;
    // "swift build --package-path <project>" with DEVELOPER_DIR set to the toolchain, its output
    // discarded; true when it ran and exited with status 0.
    bool build(const QString &project, const SwiftToolchain &toolchain) const;
    void openProject(const QString &project) const;

    // Writes the package into a new folder of the workspace, builds it when a toolchain here can,
    // opens it and says how it went. An existing folder is never written into.
    QString createStarterApp(const XcodeAppRequest &request, const QString &workspacePath) const;

private:
    QProcessEnvironment m_environment;
    QStringList m_installFolders;
    Opener m_open;
};

} // namespace nimbra
