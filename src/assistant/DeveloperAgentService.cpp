/*
 * Turns a chat message asking for an Xcode app into a small SwiftUI project on disk.
 * parseXcodeAppRequest recognises the message and extracts a name; createStarterApp then makes the
 * folders, writes the manifest and the source, builds when a fitting toolchain exists, and opens
 * the project. Its return value is the text for the user, for failures as well as success.
 * Toolchains are searched for at each call, using the environment and install folders fixed at
 * construction.
 */
#include "assistant/DeveloperAgentService.h"

#include "assistant/AssistantLog.h"
#include "platform/FileOps.h"
#include "platform/Paths.h"
#include "platform/Subprocess.h"
#include "platform/Text.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace nimbra {

namespace {

// These are searched for in lower-cased text, so new entries must be lower case as well. The space
// in "build " keeps "building" from counting as the verb.
const QStringList makeVerbs
        = {QStringLiteral("做一个"), QStringLiteral("创建一个"), QStringLiteral("新建一个"),
           QStringLiteral("开发一个"), QStringLiteral("build ")};
const QStringList appWords
        = {QStringLiteral("软件"), QStringLiteral("应用"), QStringLiteral("app")};

constexpr qsizetype maximumNameCharacters = 24;
constexpr qsizetype maximumFolderCharacters = 32;

const QString noWorkspaceText = QStringLiteral("请先在设置 → 连接与插件中选择一个具体工作区。");
const QString existingProjectPrefix = QStringLiteral("不会覆盖已有项目：");
const QString writeFailedText = QStringLiteral("创建项目失败，请检查工作区写入权限和剩余空间。");
const QString builtPrefix = QStringLiteral("已经创建、编译并打开：");
const QString buildFailedPrefix = QStringLiteral("项目已创建并打开，但首次编译没有通过：");
const QString needsMacPrefix
        = QStringLiteral("项目已创建并打开。它是 macOS 应用，需要在 Mac 上编译：");

// Where Xcode's toolchain folder (its Contents/Developer) keeps SwiftUI for macOS.
const QString macSwiftUI = QStringLiteral("/Platforms/MacOSX.platform/Developer/SDKs/MacOSX.sdk/"
                                          "System/Library/Frameworks/SwiftUI.framework");

// Appended to a toolchain's root and also cut from the end of a real path, so it needs its leading
// slash.
const QString swiftInToolchain = QStringLiteral("/usr/bin/swift");

// The text in lower case, and for each of its UTF-16 units the end of the character of the
// original it came from (lower-casing may change a character's length).
struct Lowered {
    QString text;
    // Has one entry for each unit of `text`. If a one-unit character lower-cases to two units and
    // a plain "a" follows, the entries are 1, 1, 2.
    QList<qsizetype> originalEnd;
};

Lowered lowered(const QString &text)
{
    Lowered result;
    qsizetype index = 0;
    while (index < text.size()) {
        // A surrogate pair is taken as one character, because its halves have no lower case of
        // their own. An unpaired surrogate passes through as a single unit.
        const qsizetype length = text.at(index).isHighSurrogate() && index + 1 < text.size()
                        && text.at(index + 1).isLowSurrogate()
                ? 2
                : 1;
        const QString lower = text.mid(index, length).toLower();
        result.text += lower;
        for (qsizetype unit = 0; unit < lower.size(); ++unit)
            result.originalEnd.append(index + length);
        index += length;
    }
    return result;
}

bool isKeptInFolderName(char32_t scalar)
{
    // An allow list: a scalar that no test accepts is dropped, which is how a free-form name
    // becomes a single folder name. The range covers the common Chinese characters.
    return scalar == U'-' || scalar == U'_' || (scalar >= 0x4E00 && scalar <= 0x9FFF)
            || text::isLetterMarkOrNumber(scalar);
}

// A program file (root may execute a folder, too, by access()'s reckoning).
bool isProgram(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

// The toolchain whose folder is `root`, when it holds an executable usr/bin/swift.
std::optional<SwiftToolchain> toolchainAt(const QString &root)
{
    // The root folder becomes an empty base, which gives "/usr/bin/swift" instead of a path with
    // two leading slashes.
    const QString base = root == u"/" ? QString() : root;
    const QString swift = base + swiftInToolchain;
    if (!isProgram(swift))
        return std::nullopt;
    return SwiftToolchain{root, swift};
}

// From `folder` up to "/", the first folder that is a toolchain.
std::optional<SwiftToolchain> toolchainAround(const QString &folder)
{
    QString current = text::standardizedPath(folder);
    // A relative folder never enters the loop. For "/opt/swift/usr/lib" the candidates are that
    // folder, "/opt/swift/usr", "/opt/swift", "/opt" and "/".
    while (current.startsWith(u'/')) {
        if (auto found = toolchainAt(current))
            return found;
        if (current == u"/")
            break;
        const qsizetype slash = current.lastIndexOf(u'/');
        // With the last slash at position 0 the parent is "/"; cutting there would give an empty
        // string and end the loop before the root was tried.
        current = slash == 0 ? QStringLiteral("/") : current.left(slash);
    }
    return std::nullopt;
}

// A swift program on PATH; its toolchain is where it really lives.
std::optional<SwiftToolchain> toolchainOnPath(const QString &path)
{
    for (const QString &folder : path.split(u':', Qt::SkipEmptyParts)) {
        if (!folder.startsWith(u'/'))
            continue; // a relative entry would depend on where we happen to be
        const QString candidate = folder + QStringLiteral("/swift");
        if (!isProgram(candidate))
            continue;
        // Follows symbolic links, so a link in a common bin folder leads to the toolchain it
        // points into.
        const QString real = QFileInfo(candidate).canonicalFilePath();
        if (real.endsWith(swiftInToolchain)) {
            // "/opt/swift-x/usr/bin/swift" gives the root "/opt/swift-x". "/usr/bin/swift" leaves
            // nothing, which stands for "/".
            const QString root = real.chopped(swiftInToolchain.size());
            return SwiftToolchain{root.isEmpty() ? QStringLiteral("/") : root, real};
        }
        // For another layout the root is the parent of the program's folder: "/opt/tool/bin/swift"
        // gives "/opt/tool". The root alone would not lead back to the program, so its path is
        // kept beside it. The first program on PATH decides; later entries are not tried.
        const QString bin = QFileInfo(real).absolutePath();
        return SwiftToolchain{QFileInfo(bin).absolutePath(), real};
    }
    return std::nullopt;
}

// A new folder, or the reason there is none: EEXIST when something is in its place.
tl::expected<void, int> makeFolder(const QString &path)
{
    // mkdir creates the folder or fails in one step, with no gap between a check and the creation.
    // It makes no missing parents, so callers go from the outside in.
    if (::mkdir(QFile::encodeName(path).constData(), 0755) != 0)
        return tl::unexpected(errno);
    return {};
}

} // namespace

DeveloperAgentService::Opener DeveloperAgentService::desktopOpener()
{
    return [](const QString &folder) {
        QCoreApplication *application = QCoreApplication::instance();
        if (!application)
            return;
        // Queued to the application's thread, since the opener may be called from a worker. The
        // call returns before the desktop is asked, so a failure shows up in the log and not in
        // the answer to the user.
        QMetaObject::invokeMethod(
                application,
                [folder] {
                    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
                        qCInfo(lcAssistant) << "the desktop did not open the project folder";
                },
                Qt::QueuedConnection);
    };
}

std::optional<XcodeAppRequest> DeveloperAgentService::parseXcodeAppRequest(const QString &text)
{
    const Lowered lower = lowered(text);
    const auto containsAny = [&](const QStringList &words) {
        return std::any_of(words.cbegin(), words.cend(),
                           [&](const QString &word) { return lower.text.contains(word); });
    };
    // The message needs "xcode", a verb and a word for an application, in any order. This check
    // also guarantees that the verb search below finds something, so its result is used without a
    // test.
    if (!lower.text.contains(QStringLiteral("xcode")) || !containsAny(makeVerbs)
        || !containsAny(appWords))
        return std::nullopt;

    // The list's order decides which verb the name follows, not where the verbs stand.
    const auto verb = std::find_if(makeVerbs.cbegin(), makeVerbs.cend(),
                                   [&](const QString &v) { return lower.text.contains(v); });
    // In "用 Xcode 做一个记账软件" the verb starts at 8 and its last unit is 10. That unit's original end
    // is 11, so the name starts as "记账软件" and becomes "记账" once the word for software is removed.
    const qsizetype lastUnit = lower.text.indexOf(*verb) + verb->size() - 1;
    QString name = text.mid(lower.originalEnd.at(lastUnit));
    // The words are removed wherever they occur in the rest, not just at its end.
    name.remove(QStringLiteral("软件"));
    name.remove(QStringLiteral("应用"));
    name.remove(QStringLiteral("app"), Qt::CaseInsensitive);
    name = text::trimmed(name);
    // Nothing left after trimming means the default name. The brief keeps the whole message,
    // including the part before the verb.
    return XcodeAppRequest{.name = name.isEmpty()
                                   ? defaultName()
                                   : text::graphemePrefix(name, maximumNameCharacters),
                           .brief = text};
}

QString DeveloperAgentService::safeFolderName(const QString &name)
{
    QList<uint> kept;
    // Works on whole code points, so a character outside the basic plane is tested once and not as
    // two surrogates.
    for (const char32_t scalar : name.toUcs4()) {
        if (isKeptInFolderName(scalar))
            kept.append(scalar);
    }
    // A name made of nothing but dropped characters would otherwise give an empty folder name, and
    // the project path would be the workspace itself.
    if (kept.isEmpty())
        return defaultFolderName();
    return text::graphemePrefix(
            QString::fromUcs4(reinterpret_cast<const char32_t *>(kept.data()), kept.size()),
            maximumFolderCharacters);
}

QString DeveloperAgentService::swiftLiteral(const QString &text)
{
    QString result = text;
    // Backslashes must be doubled before quotes are escaped, or the backslash added for a quote
    // would be doubled too and the quote would end the literal. Doubling also keeps a "\(" in the
    // user's text from becoming Swift interpolation.
    result.replace(u'\\', QStringLiteral("\\\\"));
    result.replace(u'"', QStringLiteral("\\\""));
    // A line break of either kind inside a one-line literal would not compile.
    result.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    // The pairs are already gone here. Replacing single breaks first would turn each pair into two
    // spaces.
    result.replace(u'\n', u' ');
    result.replace(u'\r', u' ');
    return result;
}

// Title and brief are the variable parts, and both land inside one-line string literals, so they
// have to pass through swiftLiteral. The rest is fixed and does not depend on the request.
QString DeveloperAgentService::appSource(const QString &title, const QString &brief)
{
    return QStringLiteral("import SwiftUI\n"
                          "\n"
                          "@main\n"
                          "struct GeneratedApp: App {\n"
                          "    var body: some Scene {\n"
                          "        WindowGroup {\n"
                          "            ContentView()\n"
                          "        }\n"
                          "    }\n"
                          "}\n"
                          "\n"
                          "struct ContentView: View {\n"
                          "    var body: some View {\n"
                          "        VStack(spacing: 18) {\n"
                          "            Image(systemName: \"sparkles\")\n"
                          "                .font(.system(size: 42, weight: .semibold))\n"
                          "                .foregroundStyle(.tint)\n"
                          "            Text(\"")
            + swiftLiteral(title)
            + QStringLiteral("\")\n"
                             "                .font(.largeTitle.bold())\n"
                             "            Text(\"")
            + swiftLiteral(brief)
            + QStringLiteral("\")\n"
                             "                .foregroundStyle(.secondary)\n"
                             "                .multilineTextAlignment(.center)\n"
                             "                .frame(maxWidth: 460)\n"
                             "        }\n"
                             "        .padding(48)\n"
                             "        .frame(minWidth: 620, minHeight: 420)\n"
                             "    }\n"
                             "}");
}

// The target name has to match the Sources/GeneratedApp folder that createStarterApp makes,
// because the Swift package manager looks for the target's files there. The user's name appears in
// the folder and the window, not in the manifest.
const QString &DeveloperAgentService::packageManifest()
{
    static const QString manifest = QStringLiteral(
            "// swift-tools-version: 5.9\n"
            "import PackageDescription\n"
            "\n"
            "let package = Package(\n"
            "    name: \"GeneratedApp\",\n"
            "    platforms: [.macOS(.v13)],\n"
            "    products: [\n"
            "        .executable(name: \"GeneratedApp\", targets: [\"GeneratedApp\"]),\n"
            "    ],\n"
            "    targets: [\n"
            "        .executableTarget(name: \"GeneratedApp\"),\n"
            "    ]\n"
            ")");
    return manifest;
}

QStringList DeveloperAgentService::defaultInstallFolders(const QString &home)
{
    QStringList folders = {QStringLiteral("/opt/swift"), QStringLiteral("/usr/local/swift"),
                           QStringLiteral("/usr/share/swift")};
    // Without an absolute home the per-user folder is left out, as it would depend on the current
    // folder.
    if (home.startsWith(u'/'))
        folders.append(home + QStringLiteral("/.local/share/swift"));
    return folders;
}

DeveloperAgentService::DeveloperAgentService(QProcessEnvironment environment,
                                             QStringList installFolders, Opener open)
    : m_environment(std::move(environment)),
      m_installFolders(std::move(installFolders)),
      m_open(std::move(open))
{
    // An empty list stands for the defaults. HOME is taken from the given environment first, so a
    // caller with its own environment also gets its own per-user folder.
    if (m_installFolders.isEmpty()) {
        const QString home = m_environment.value(QStringLiteral("HOME"), paths::homeFolder());
        m_installFolders = defaultInstallFolders(home);
    }
}

std::optional<SwiftToolchain> DeveloperAgentService::locateToolchain() const
{
    const QString developerDir = m_environment.value(QStringLiteral("DEVELOPER_DIR"));
    // An explicit setting is tried before PATH and the install folders. If it leads to no
    // toolchain, the search simply goes on.
    if (developerDir.startsWith(u'/')) {
        if (auto found = toolchainAround(developerDir))
            return found;
    }
    if (auto found = toolchainOnPath(m_environment.value(QStringLiteral("PATH"))))
        return found;
    for (const QString &folder : m_installFolders) {
        if (auto found = toolchainAt(folder))
            return found;
    }
    return std::nullopt;
}

bool DeveloperAgentService::buildsMacApplications(const SwiftToolchain &toolchain)
{
    const QString base = toolchain.root == u"/" ? QString() : toolchain.root;
    // Tells a toolchain that can compile the starter from one that merely has a swift program: the
    // generated source imports SwiftUI, which comes with the macOS SDK.
    return QFileInfo(base + macSwiftUI).isDir();
}

bool DeveloperAgentService::canBuildStarter() const
{
    const auto toolchain = locateToolchain();
    return toolchain && buildsMacApplications(*toolchain);
}

bool DeveloperAgentService::build(const QString &project, const SwiftToolchain &toolchain) const
{
    QProcessEnvironment environment = m_environment;
    // Overrides an inherited value, so that the build uses the toolchain that was found and not
    // another one named in the environment.
    environment.insert(QStringLiteral("DEVELOPER_DIR"), toolchain.root);
    Subprocess::Options options;
    options.program = toolchain.swift;
    options.arguments = {QStringLiteral("build"), QStringLiteral("--package-path"), project};
    options.environment = environment;
    const auto child = Subprocess::start(options);
    if (!child) {
        // A build that cannot start and one that fails both return false; the log line tells them
        // apart.
        qCInfo(lcAssistant).noquote() << "the build did not start:" << child.error().message();
        return false;
    }
    // Blocks until the compiler ends, which can take long, so this belongs on a worker thread.
    return (*child)->waitForExit().succeeded();
}

void DeveloperAgentService::openProject(const QString &project) const
{
    m_open(project);
}

QString DeveloperAgentService::createStarterApp(const XcodeAppRequest &request,
                                                const QString &workspacePath) const
{
    const QString workspace = text::standardizedPath(workspacePath);
    // Refuses a relative path, the root folder and a workspace that does not exist, before
    // anything is written.
    if (!workspace.startsWith(u'/') || workspace == u"/" || !files::itemExists(workspace))
        return noWorkspaceText;
    auto toolchain = locateToolchain();
    if (toolchain && !buildsMacApplications(*toolchain))
        toolchain.reset(); // a build here could not pass

    // Made here and nowhere else: two requests for one name cannot both write into it.
    const QString project = workspace + u'/' + safeFolderName(request.name);
    if (auto made = makeFolder(project); !made) {
        // An existing file or folder of that name is reported and left untouched. Different
        // request names can meet here, since dropped characters may make their folder names equal.
        if (made.error() == EEXIST)
            return existingProjectPrefix + project;
        qCInfo(lcAssistant) << "the project folder could not be made, errno" << made.error();
        return writeFailedText;
    }
    const QString sources = project + QStringLiteral("/Sources");
    const QString target = sources + QStringLiteral("/GeneratedApp");
    // The order matters: each folder needs its parent, and the files need their folders. The first
    // failure skips the remaining steps.
    const bool written = makeFolder(sources) && makeFolder(target)
            && files::atomicWrite(project + QStringLiteral("/Package.swift"),
                                  packageManifest().toUtf8(), 0644)
            && files::atomicWrite(target + QStringLiteral("/GeneratedApp.swift"),
                                  appSource(request.name, request.brief).toUtf8(), 0644);
    if (!written)
        return writeFailedText;

    // Without a usable toolchain the project is still complete, so it is opened and the answer
    // says that a Mac is needed to compile it.
    if (!toolchain) {
        openProject(project);
        return needsMacPrefix + project;
    }
    const bool built = build(project, *toolchain);
    // Opened after the build has ended and whatever its result, so the user can look at a project
    // that did not compile.
    openProject(project);
    return (built ? builtPrefix : buildFailedPrefix) + project;
}

} // namespace nimbra
