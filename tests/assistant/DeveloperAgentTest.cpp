// The developer agent: reading a request, the generated package's text, finding a Swift
// toolchain, and making, building and opening a project with a fake toolchain that records how
// it was run.
#include "assistant/DeveloperAgentService.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace nimbra;
using nimbra::test::ScratchHome;

namespace {

// Starts with a slash because it is appended straight to a toolchain root. This folder is the one
// difference between the two kinds of fake toolchain, so canBuildStarter() has nothing else to
// tell them apart by.
const QString macSdkSwiftUI = QStringLiteral(
        "/Platforms/MacOSX.platform/Developer/SDKs/MacOSX.sdk/System/Library/Frameworks/"
        "SwiftUI.framework");

// A toolchain folder whose usr/bin/swift writes its arguments, one a line, and DEVELOPER_DIR to
// <root>/record and exits with the status in <root>/status (0 when missing). With the macOS SDK
// it stands for Xcode's; without, for a Linux toolchain.
void makeFakeToolchain(const QString &root, bool macSdk = true)
{
    QDir().mkpath(root + QStringLiteral("/usr/bin"));
    if (macSdk)
        QDir().mkpath(root + macSdkSwiftUI);
    // The root goes between single quotes, so spaces in it do no harm, but a single quote would
    // end the string early. A build of /t/app leaves the lines build, --package-path, /t/app,
    // DEVELOPER_DIR=… and KEPT=… in the record, and the redirection replaces what an earlier run
    // left. A status file without a final newline still works: read then returns failure but has
    // already set the variable, and its return value is ignored.
    const QString swift = root + QStringLiteral("/usr/bin/swift");
    // Shell built-ins only, and the folder written in: the builds run with a PATH that finds
    // nothing.
    test::writeAll(swift,
                   "#!/bin/sh\n"
                   "here='" + QFile::encodeName(root)
                           + "'\n"
                             "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n"
                             "  printf 'DEVELOPER_DIR=%s\\n' \"$DEVELOPER_DIR\"\n"
                             "  printf 'KEPT=%s\\n' \"$KEPT\"; } > \"$here/record\"\n"
                             "status=0\n"
                             "[ -e \"$here/status\" ] && read -r status < \"$here/status\"\n"
                             "exit \"$status\"\n");
    // A newly written file has no execute bit. Without ExeOwner the script could not be started,
    // and a build would fail for the wrong reason.
    QFile::setPermissions(swift, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Built up from an empty environment, so neither a DEVELOPER_DIR nor a real Swift on the PATH of
// whoever runs the tests can change a result. Without developerDir the variable is unset, which is
// not the same as set to an empty string.
QProcessEnvironment environment(const QString &home, const QString &path,
                                std::optional<QString> developerDir = std::nullopt)
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("PATH"), path);
    // Has no part in finding a toolchain. The fake swift records it, which shows that a build
    // passes on the environment the service was given and does not replace it with a bare one.
    environment.insert(QStringLiteral("KEPT"), QStringLiteral("yes"));
    if (developerDir)
        environment.insert(QStringLiteral("DEVELOPER_DIR"), *developerDir);
    return environment;
}

} // namespace

// A request needs a tool word, a make-verb and an app word. In these cases the name is what stands
// between the verb and the next app word, or the end of the text when none follows, with the
// spaces around it trimmed.
TEST(DeveloperRequest, RecognisedByToolVerbAndAppWord)
{
    struct Case {
        QString text;
        // Empty when the text must not be taken for a request at all.
        std::optional<QString> name;
    };
    // Three rows cover the edges of a name. With nothing but app words after the verb, the fixed
    // name steps in. Thirty characters are cut to 24. In the last row İ becomes two code units in
    // lower case, so the name starts at 15 in the text but at 17 in its lower-cased copy; using 17
    // on the original text would give "on" instead of "İcon".
    const Case cases[] = {
            {QStringLiteral("用 Xcode 做一个记账软件"), QStringLiteral("记账")},
            {QStringLiteral("用Xcode帮我开发一个番茄钟 App"), QStringLiteral("番茄钟")},
            {QStringLiteral("XCODE BUILD Timer app"), QStringLiteral("Timer")},
            {QStringLiteral("用 xcode 写一个应用"), std::nullopt}, // no make-verb
            {QStringLiteral("用 xcode 做一个东西"), std::nullopt}, // no app word
            {QStringLiteral("做一个记账软件"), std::nullopt}, // no tool word
            {QStringLiteral("xcode app build"), std::nullopt}, // "build" needs its space
            // The list's first verb that occurs decides, wherever it stands.
            {QStringLiteral("开发一个甲应用，用 xcode 做一个乙"), QStringLiteral("乙")},
            {QStringLiteral("用 xcode 做一个 软件 应用 APP "), QStringLiteral("Nimbra 新应用")},
            {QStringLiteral("用 xcode 做一个") + QString(30, u'长') + QStringLiteral("app"),
             QString(24, u'长')},
            // Lower-casing that changes a character's length keeps the name where it was.
            {QStringLiteral("İİ xcode build İcon app"), QStringLiteral("İcon")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const auto request = DeveloperAgentService::parseXcodeAppRequest(c.text);
        EXPECT_EQ(request ? std::optional(request->name) : std::nullopt, c.name);
        // A failed EXPECT lets the test go on, so the optional is checked again before it is read.
        // The brief is the whole request, untouched by the trimming and cutting done for the name.
        if (request) {
            EXPECT_EQ(request->brief, c.text);
        }
    }
}

// Letters, digits, hyphens and underscores stay; dots, slashes, spaces and punctuation go.
// "../../etc/passwd" becomes "etcpasswd", a single path component that cannot climb out of the
// workspace.
TEST(DeveloperRequest, FolderNamesStayInsideTheWorkspace)
{
    struct Case {
        QString name;
        QString folder;
    };
    // When no character survives, a fixed name is used, since an empty one would point at the
    // workspace folder itself. Forty characters are cut to 32. The last row shows that "letters
    // and digits" is meant in the Unicode sense, not the ASCII one.
    const Case cases[] = {
            {QStringLiteral("记账 Pro-2_x"), QStringLiteral("记账Pro-2_x")},
            {QStringLiteral("../../etc/passwd"), QStringLiteral("etcpasswd")},
            {QStringLiteral(" ./ !? "), QStringLiteral("NimbraGeneratedApp")},
            {QString(40, u'a'), QString(32, u'a')},
            {QStringLiteral("café①"), QStringLiteral("café①")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DeveloperAgentService::safeFolderName(c.name), c.folder) << c.name.toStdString();
}

TEST(DeveloperRequest, LiteralsStayOnOneLine)
{
    struct Case {
        QString text;
        QString literal;
    };
    // The backslash must be doubled because \( starts an interpolation in a Swift string: left
    // alone, the b in a\(b) would be compiled as code. A line break becomes a space because an
    // ordinary Swift literal cannot span lines, and \r\n counts as one break, giving one space and
    // not two.
    const Case cases[] = {
            {QStringLiteral("say \"hi\""), QStringLiteral("say \\\"hi\\\"")},
            {QStringLiteral("a\\(b)"), QStringLiteral("a\\\\(b)")},
            {QStringLiteral("one\ntwo"), QStringLiteral("one two")},
            {QStringLiteral("one\r\ntwo\rthree"), QStringLiteral("one two three")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DeveloperAgentService::swiftLiteral(c.text), c.literal);

    // Both arguments carry a character that would break the source, so the test fails if either
    // the name or the brief reaches Text() without going through the escaping.
    const QString source = DeveloperAgentService::appSource(QStringLiteral("T\"1"),
                                                            QStringLiteral("line\nnext"));
    EXPECT_TRUE(source.contains(QStringLiteral("Text(\"T\\\"1\")")));
    EXPECT_TRUE(source.contains(QStringLiteral("Text(\"line next\")")));
    EXPECT_TRUE(source.startsWith(QStringLiteral("import SwiftUI\n\n@main\n")));
    EXPECT_FALSE(source.endsWith(u'\n'));
    const QString &manifest = DeveloperAgentService::packageManifest();
    // Checked with startsWith because the Swift package manager reads the tools version from the
    // comment at the top of the manifest.
    EXPECT_TRUE(manifest.startsWith(QStringLiteral("// swift-tools-version: 5.9\n")));
    EXPECT_TRUE(manifest.contains(QStringLiteral("platforms: [.macOS(.v13)]")));
    EXPECT_FALSE(manifest.endsWith(u'\n'));
}

// Three complete toolchains exist at once, so the root that comes back depends on the order of the
// search and not on what happens to be there.
TEST(DeveloperToolchain, DeveloperDirThenPathThenInstallFolders)
{
    ScratchHome home;
    const QString fromDeveloperDir = home.filePath(QStringLiteral("dev/swift-6"));
    const QString onPath = home.filePath(QStringLiteral("path/swift-5"));
    const QString installed = home.filePath(QStringLiteral("opt/swift"));
    for (const QString &root : {fromDeveloperDir, onPath, installed})
        makeFakeToolchain(root);
    QDir().mkpath(home.filePath(QStringLiteral("bin")));
    // The link sits in a bin folder outside any toolchain. Going up from the link would give the
    // wrong root, so it has to be resolved to path/swift-5/usr/bin/swift first.
    QFile::link(onPath + QStringLiteral("/usr/bin/swift"),
                home.filePath(QStringLiteral("bin/swift")));
    // The first entry does not exist, so the search has to carry on to the second one.
    const QString pathWithSwift = home.filePath(QStringLiteral("nothing")) + u':'
            + home.filePath(QStringLiteral("bin"));

    struct Case {
        const char *name;
        QProcessEnvironment environment;
        std::optional<QString> root;
    };
    // The first row sets DEVELOPER_DIR to usr/lib below the root and still expects the root, so
    // the folders above the value have to be tried too. The second names a folder with no
    // toolchain at or above it, and the search moves on to PATH.
    const Case cases[] = {
            {"DEVELOPER_DIR inside a toolchain wins",
             environment(home.path(), pathWithSwift, fromDeveloperDir + QStringLiteral("/usr/lib")),
             fromDeveloperDir},
            {"DEVELOPER_DIR outside any toolchain adds nothing",
             environment(home.path(), pathWithSwift, home.filePath(QStringLiteral("nothing"))),
             onPath},
            {"swift on PATH, where its link leads", environment(home.path(), pathWithSwift),
             onPath},
            {"the install folders last", environment(home.path(), QStringLiteral("/nonexistent")),
             installed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The first install folder does not exist and must be passed over. The opener is left
        // empty because looking for a toolchain opens nothing.
        const DeveloperAgentService service(c.environment,
                                            {home.filePath(QStringLiteral("none")), installed}, {});
        const auto found = service.locateToolchain();
        EXPECT_EQ(found ? std::optional(found->root) : std::nullopt, c.root);
        if (found) {
            // The path has to lie below the root even when swift was reached through the link.
            // value_or keeps a toolchain found against expectation from reading an empty optional.
            EXPECT_EQ(found->swift, c.root.value_or(QString()) + QStringLiteral("/usr/bin/swift"));
        }
    }
    const DeveloperAgentService nothing(environment(home.path(), QStringLiteral("/nonexistent")),
                                        {home.filePath(QStringLiteral("none"))}, {});
    EXPECT_EQ(nothing.locateToolchain(), std::nullopt);
}

// GoogleTest makes a new fixture object for each test, so projects, records and opened folders do
// not carry over between tests. Within one test they do, and the loops below have to allow for
// that.
class StarterAppTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        makeFakeToolchain(toolchain());
        QDir().mkpath(workspace());
    }

    QString toolchain() const { return m_home.filePath(QStringLiteral("swift")); }
    QString workspace() const { return m_home.filePath(QStringLiteral("workspace")); }

    // The environment has no DEVELOPER_DIR and a PATH that finds nothing, so the install folders
    // alone decide which toolchain is found. An empty list stands for the working fake toolchain;
    // a test that wants none must name a folder that does not exist. The opener captures the
    // fixture, so the service must not outlive it.
    DeveloperAgentService service(QStringList installFolders = {})
    {
        if (installFolders.isEmpty())
            installFolders = {toolchain()};
        return DeveloperAgentService(environment(m_home.path(), QStringLiteral("/nonexistent")),
                                     installFolders,
                                     [this](const QString &folder) { m_opened.append(folder); });
    }

    QString make(const QString &workspacePath, const QString &name = QStringLiteral("记账"))
    {
        return service().createStarterApp({name, QStringLiteral("用 xcode 做一个记账软件")},
                                          workspacePath);
    }

    ScratchHome m_home;
    // Folders handed to the opener, in order. Nothing is really opened.
    QStringList m_opened;
};

TEST_F(StarterAppTest, WritesBuildsAndOpensTheProject)
{
    struct Case {
        const char *name;
        QByteArray status;
        QString prefix;
    };
    const Case cases[] = {
            {"built", "0", QStringLiteral("已经创建、编译并打开：")},
            {"the first build failed", "3",
             QStringLiteral("项目已创建并打开，但首次编译没有通过：")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The script reads the status when it runs, so rewriting the file between cases is enough
        // to make the next build fail.
        test::writeAll(toolchain() + QStringLiteral("/status"), c.status);
        m_opened.clear();
        // The folder name loses its spaces while the name in the source keeps them: "the first
        // build failed" is written to thefirstbuildfailed.
        const QString project = workspace() + u'/' + QString::fromUtf8(c.name).remove(u' ');
        EXPECT_EQ(make(workspace(), QString::fromUtf8(c.name)), c.prefix + project);
        // Holds for the failed build as well: exit status 3 changes the message, but the project
        // is still opened, and once.
        EXPECT_EQ(m_opened, QStringList{project});
        EXPECT_EQ(QString::fromUtf8(test::readAll(project + QStringLiteral("/Package.swift"))),
                  DeveloperAgentService::packageManifest());
        EXPECT_EQ(QString::fromUtf8(test::readAll(
                          project + QStringLiteral("/Sources/GeneratedApp/GeneratedApp.swift"))),
                  DeveloperAgentService::appSource(QString::fromUtf8(c.name),
                                                   QStringLiteral("用 xcode 做一个记账软件")));
        // DEVELOPER_DIR was not in the service's environment, so its value here was added for the
        // build and points at the toolchain that runs. The whole text is compared, so an extra
        // argument would fail the test too.
        EXPECT_EQ(QString::fromUtf8(test::readAll(toolchain() + QStringLiteral("/record"))),
                  QStringLiteral("build\n--package-path\n") + project
                          + QStringLiteral("\nDEVELOPER_DIR=") + toolchain()
                          + QStringLiteral("\nKEPT=yes\n"));
    }
}

TEST_F(StarterAppTest, RefusalsCreateNothing)
{
    test::writeAll(m_home.filePath(QStringLiteral("a-file")), "x");
    // Takes the folder that the name 记账 leads to. The file inside shows afterwards whether
    // anything was overwritten or added.
    QDir().mkpath(workspace() + QStringLiteral("/记账"));
    test::writeAll(workspace() + QStringLiteral("/记账/mine.txt"), "keep");
    struct Case {
        const char *name;
        QString workspace;
        QStringList installFolders;
        QString result;
    };
    const QString chooseWorkspace = QStringLiteral("请先在设置 → 连接与插件中选择一个具体工作区。");
    // "/tmp/.." has to be resolved before it is compared with the root. A workspace that is a file
    // gets the creation message instead of the one for a missing folder, as no folder can be made
    // beneath a file. Empty install folders mean a working toolchain, so a missing record shows
    // that no build was tried, not that none was possible.
    const Case cases[] = {
            {"the root folder", QStringLiteral("/"), {}, chooseWorkspace},
            {"the root folder, roundabout", QStringLiteral("/tmp/.."), {}, chooseWorkspace},
            {"a workspace that is gone",
             m_home.filePath(QStringLiteral("gone")),
             {},
             chooseWorkspace},
            {"an existing project",
             workspace(),
             {},
             QStringLiteral("不会覆盖已有项目：") + workspace() + QStringLiteral("/记账")},
            {"a workspace that is a file",
             m_home.filePath(QStringLiteral("a-file")),
             {},
             QStringLiteral("创建项目失败，请检查工作区写入权限和剩余空间。")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(service(c.installFolders)
                          .createStarterApp({QStringLiteral("记账"), QStringLiteral("brief")},
                                            c.workspace),
                  c.result);
    }
    // Looked at after the loop and without clearing in between, so one opened folder in any of the
    // cases fails it.
    EXPECT_TRUE(m_opened.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(toolchain() + QStringLiteral("/record"))) << "nothing built";
    EXPECT_EQ(QDir(workspace() + QStringLiteral("/记账"))
                      .entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
              QStringList{QStringLiteral("mine.txt")});
}

TEST_F(StarterAppTest, WithoutAToolchainForMacApplicationsTheProjectIsMadeAndOpenedNotBuilt)
{
    const QString linuxToolchain = m_home.filePath(QStringLiteral("swift-linux"));
    makeFakeToolchain(linuxToolchain, false);
    struct Case {
        const char *name;
        QStringList installFolders;
        QString record; // the toolchain that must not run
    };
    // In the first row the record belongs to a complete toolchain that exists on disk but is not
    // among the install folders. Finding it there would mean the service looked beyond what it was
    // given.
    const Case cases[] = {
            {"no toolchain", {m_home.filePath(QStringLiteral("none"))}, toolchain()},
            {"a toolchain without the macOS SDK", {linuxToolchain}, linuxToolchain},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_opened.clear();
        const QString project = workspace() + u'/' + QString::fromUtf8(c.name).remove(u' ');
        const DeveloperAgentService agent = service(c.installFolders);
        EXPECT_FALSE(agent.canBuildStarter());
        EXPECT_EQ(agent.createStarterApp({QString::fromUtf8(c.name), QStringLiteral("brief")},
                                         workspace()),
                  QStringLiteral("项目已创建并打开。它是 macOS 应用，需要在 Mac 上编译：")
                          + project);
        EXPECT_EQ(m_opened, QStringList{project});
        EXPECT_EQ(QString::fromUtf8(test::readAll(project + QStringLiteral("/Package.swift"))),
                  DeveloperAgentService::packageManifest())
                << "the starter is the macOS package all the same";
        EXPECT_TRUE(QFileInfo::exists(
                project + QStringLiteral("/Sources/GeneratedApp/GeneratedApp.swift")));
        EXPECT_FALSE(QFileInfo::exists(c.record + QStringLiteral("/record"))) << "nothing built";
    }
    // The counterpart to the refusals above: the same fixture with its default toolchain can
    // build, so the false answers come from the folders passed in.
    EXPECT_TRUE(service().canBuildStarter());
}
