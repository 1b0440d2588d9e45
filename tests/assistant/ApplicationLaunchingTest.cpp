/*
 * Asks LocalIntegrationService to open applications and checks both the sentence it returns and
 * the program that really starts. The main fixture writes desktop entries into a scratch home and
 * points the environment at them; each entry runs a small script that leaves a marker file. Tables
 * of cases go through expectLaunch, which gathers the expected markers, and
 * expectNothingElseLaunched comes last, because it compares the whole folder with that collection.
 * The remaining tests swap in a catalog that refuses or one that records, or check which folders
 * the environment variables lead to.
 */
#include "assistant/ApplicationCatalog.h"
#include "assistant/LocalIntegrationService.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <gtest/gtest.h>

#include <optional>

using namespace nimbra;
using nimbra::test::ScratchHome;

namespace {

// Sets environment variables for one test and puts the old values back.
class EnvironmentOverride {
public:
    EnvironmentOverride() = default;
    EnvironmentOverride(const EnvironmentOverride &) = delete;
    EnvironmentOverride &operator=(const EnvironmentOverride &) = delete;
    ~EnvironmentOverride()
    {
        // Goes backwards so that the oldest value is put back last. If an unset variable is set to
        // 1 and then to 2, the saved list is unset, 1; undoing it in reverse writes 1 and then
        // unsets the variable, as it was.
        for (auto it = m_saved.crbegin(); it != m_saved.crend(); ++it) {
            if (it->second)
                qputenv(it->first.constData(), *it->second);
            else
                qunsetenv(it->first.constData());
        }
    }

    // No value removes the variable, while an empty string leaves it set but empty; the folder
    // test needs both.
    void set(const char *name, const std::optional<QString> &value)
    {
        // qgetenv returns an empty array for an unset variable and for an empty one alike, so
        // whether it was set is asked separately.
        m_saved.append(
                {QByteArray(name),
                 qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt});
        if (value)
            qputenv(name, QFile::encodeName(*value));
        else
            qunsetenv(name);
    }

private:
    QList<QPair<QByteArray, std::optional<QByteArray>>> m_saved;
};

// Starts nothing, as a desktop that refuses to open an application would.
class RefusingCatalog final : public XdgApplicationCatalog {
public:
    // The lookups are inherited, so applications are found among the real entries and just the
    // last step fails.
    bool launch(const InstalledApplication &) const override { return false; }
};

const QString invalidName = QStringLiteral("应用名称无效，电脑没有执行任务。");

// A user folder and two system folders of desktop entries whose program leaves a marker named
// after its argument in launched/.
class ApplicationLaunchingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_environment.set("XDG_DATA_DIRS",
                          m_home.filePath(QStringLiteral("usr/share")) + u':'
                                  + m_home.filePath(QStringLiteral("opt/share")));
        m_environment.set("LANGUAGE", QStringLiteral("C")); // names in sentences untranslated
        QDir().mkpath(launchedFolder());
        QDir().mkpath(m_home.filePath(QStringLiteral("bin")));
        // The redirection creates an empty file named after the first argument: run with pixel,
        // the script leaves launched/pixel. The colon is the shell's do-nothing command, so the
        // file itself is the whole effect.
        test::writeAll(m_home.filePath(QStringLiteral("bin/mark")),
                       "#!/bin/sh\n: > '" + QFile::encodeName(launchedFolder()) + "'/\"$1\"\n");
        QFile::setPermissions(m_home.filePath(QStringLiteral("bin/mark")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        const QString user = QStringLiteral(".local/share/applications");
        const QString system = QStringLiteral("usr/share/applications");
        const QString later = QStringLiteral("opt/share/applications");
        // This id also exists in the system folder, with the token pixel-system. The marker
        // therefore shows which of the two entries was started, although both carry the same name.
        writeEntry(user, QStringLiteral("pixel.desktop"), "Pixel Editor", "pixel",
                   "Name[zh_CN]=像素编辑器\n");
        writeEntry(user, QStringLiteral("firefox.desktop"), "Firefox", "firefox-user",
                   "Hidden=true\n");
        writeEntry(system, QStringLiteral("pixel.desktop"), "Pixel Editor", "pixel-system");
        writeEntry(system, QStringLiteral("firefox.desktop"), "Firefox", "firefox");
        writeEntry(system, QStringLiteral("chromium.desktop"), "Chromium", "chromium");
        writeEntry(system, QStringLiteral("org.gnome.TextEditor.desktop"), "Text Editor",
                   "texteditor");
        writeEntry(system, QStringLiteral("org.gnome.Calculator.desktop"), "Calculator",
                   "calculator", "Name[zh_CN]=计算器\n");
        writeEntry(system, QStringLiteral("thunderbird.desktop"), "Thunderbird", "thunderbird");
        writeEntry(system, QStringLiteral("doubao.desktop"), "豆包", "doubao");
        writeEntry(system, QStringLiteral("helper.desktop"), "Helper", "helper",
                   "NoDisplay=true\n");
        // Carries the very name that a chat request for the system settings uses. If that request
        // fell back to a search by name, this entry would start and leave a marker nobody expects.
        writeEntry(system, QStringLiteral("lookalike.desktop"), "系统设置", "lookalike");
        // The Exec line works like the others; TryExec alone, naming a program that does not
        // exist, is what rules this entry out.
        writeEntry(system, QStringLiteral("broken.desktop"), "Broken", "broken",
                   "TryExec=" + QFile::encodeName(m_home.filePath(QStringLiteral("bin/absent")))
                           + "\n");
        writeEntry(later, QStringLiteral("tools.desktop"), "Tools", "tools");
        writeEntry(later, QStringLiteral("sentinel.desktop"), "Sentinel", "sentinel");
    }

    QString launchedFolder() const { return m_home.filePath(QStringLiteral("launched")); }
    QString marker(const QString &token) const { return launchedFolder() + u'/' + token; }

    // `id` is the file name of the entry and `token` the script's argument, hence the marker's
    // name. `extra` goes last, so its keys still belong to the [Desktop Entry] group; each line in
    // it brings its own line end.
    void writeEntry(const QString &folder, const QString &id, const QByteArray &name,
                    const QByteArray &token, const QByteArray &extra = {})
    {
        QDir().mkpath(m_home.filePath(folder));
        test::writeAll(m_home.filePath(folder + u'/' + id),
                       "[Desktop Entry]\nType=Application\nName=" + name + "\nExec="
                               + QFile::encodeName(m_home.filePath(QStringLiteral("bin/mark")))
                               + ' ' + token + '\n' + extra);
    }

    // Runs one case; a case that names a token must start exactly that program.
    template<typename Operation>
    void expectLaunch(const QString &token, Operation operation)
    {
        // Several cases may start the same program, as pixel does. Without removing the old
        // marker, the wait below would be satisfied by an earlier case.
        if (!token.isEmpty()) {
            QFile::remove(marker(token));
            m_expected.insert(token);
        }
        operation();
        if (!token.isEmpty()) {
            // The program runs as a process of its own, so its marker can appear after the
            // operation has returned. A case without a token checks nothing here and relies on
            // expectNothingElseLaunched.
            EXPECT_TRUE(test::waitUntil([&] { return QFile::exists(marker(token)); }))
                    << token.toStdString();
        }
    }

    // Once the sentinel has run, programs started by mistake have had their time to show up.
    void expectNothingElseLaunched()
    {
        const auto sentinel
                = XdgApplicationCatalog().applicationWithId(QStringLiteral("sentinel.desktop"));
        ASSERT_TRUE(sentinel);
        ASSERT_TRUE(XdgApplicationCatalog().launch(*sentinel));
        ASSERT_TRUE(
                test::waitUntil([&] { return QFile::exists(marker(QStringLiteral("sentinel"))); }));
        const QStringList found = QDir(launchedFolder()).entryList(QDir::Files);
        m_expected.insert(QStringLiteral("sentinel"));
        // Compared as sets, since neither the order of the files nor repeated starts of one
        // program matter. A token missing from the folder fails here just as an extra one does.
        EXPECT_EQ(QSet<QString>(found.cbegin(), found.cend()), m_expected);
    }

    // Declared ahead of m_environment and so destroyed after it: the variables have their old
    // values back before the scratch home goes.
    ScratchHome m_home;
    EnvironmentOverride m_environment;
    QSet<QString> m_expected;
};

TEST_F(ApplicationLaunchingTest, OpensInstalledApplicationsByNameOrIdAndRefusesTheRest)
{
    struct Case {
        QString name;
        QString sentence;
        QString token; // empty: nothing starts
    };
    // One visible character made of two code units. Repeated 120 times it has 240 units and is
    // still accepted, whereas 121 plain letters are refused, so the limit of 120 counts characters
    // as a reader sees them.
    const QString combining = QStringLiteral("e\u0301");
    // Surrounding space, letter case and a final .app do not count: " PIXEL EDITOR.App \n" becomes
    // pixel editor and finds Pixel Editor. A match by name answers with the entry's own name, a
    // match by id with the id as it was asked for. Names that are empty after this trimming, too
    // long, or contain a slash, a backslash, a tab or a zero-width joiner get the sentence for
    // invalid names instead of the one for not found.
    const QList<Case> cases = {
            // The user's entry wins over the system's of the same id.
            {QStringLiteral("pixel"), QStringLiteral("已在电脑上打开 Pixel Editor。"),
             QStringLiteral("pixel")},
            {QStringLiteral(" PIXEL EDITOR.App \n"),
             QStringLiteral("已在电脑上打开 Pixel Editor。"), QStringLiteral("pixel")},
            {QStringLiteral("像素编辑器"), QStringLiteral("已在电脑上打开 Pixel Editor。"),
             QStringLiteral("pixel")},
            {QStringLiteral("计算器"), QStringLiteral("已在电脑上打开 Calculator。"),
             QStringLiteral("calculator")},
            {QStringLiteral("org.gnome.Calculator"),
             QStringLiteral("已在电脑上打开 org.gnome.Calculator。"), QStringLiteral("calculator")},
            {QStringLiteral("org.gnome.Calculator.desktop"),
             QStringLiteral("已在电脑上打开 org.gnome.Calculator.desktop。"),
             QStringLiteral("calculator")},
            {QStringLiteral("tools"), QStringLiteral("已在电脑上打开 Tools。"),
             QStringLiteral("tools")},
            // An unknown id goes on to the search by name.
            {QStringLiteral("com.example.Tools"),
             QStringLiteral("没有在这台电脑上找到 com.example.Tools。"),
             {}},
            {QStringLiteral("Nowhere"), QStringLiteral("没有在这台电脑上找到 Nowhere。"), {}},
            // Hidden in the user's folder removes the system's Firefox; NoDisplay and a missing
            // program are no installed application.
            {QStringLiteral("firefox"), QStringLiteral("没有在这台电脑上找到 firefox。"), {}},
            {QStringLiteral("firefox.desktop"),
             QStringLiteral("没有在这台电脑上找到 firefox.desktop。"),
             {}},
            {QStringLiteral("helper"), QStringLiteral("没有在这台电脑上找到 helper。"), {}},
            {QStringLiteral("broken"), QStringLiteral("没有在这台电脑上找到 broken。"), {}},
            // Shell text is only ever compared, never run.
            {QStringLiteral("$(pixel)"), QStringLiteral("没有在这台电脑上找到 $(pixel)。"), {}},
            {QStringLiteral("pixel; tools"),
             QStringLiteral("没有在这台电脑上找到 pixel; tools。"),
             {}},
            {QStringLiteral(".."), QStringLiteral("没有在这台电脑上找到 ..。"), {}},
            {QString(120, u'a'),
             QStringLiteral("没有在这台电脑上找到 ") + QString(120, u'a') + QStringLiteral("。"),
             {}},
            {combining.repeated(120),
             QStringLiteral("没有在这台电脑上找到 ") + combining.repeated(120)
                     + QStringLiteral("。"),
             {}},
            {QString(), invalidName, {}},
            {QStringLiteral(" \n "), invalidName, {}},
            {QStringLiteral(".APP"), invalidName, {}},
            {QString(121, u'a'), invalidName, {}},
            {QStringLiteral("../applications/pixel"), invalidName, {}},
            {QStringLiteral("..\\pixel"), invalidName, {}},
            {QStringLiteral("pixel\tEditor"), invalidName, {}},
            {QStringLiteral("pi\u200Dxel"), invalidName, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        expectLaunch(c.token, [&] {
            EXPECT_EQ(LocalIntegrationService::openInstalledApplication(c.name), c.sentence);
        });
    }
    expectNothingElseLaunched();
}

TEST_F(ApplicationLaunchingTest, ReadsChatRequests)
{
    struct Case {
        QString request;
        // No value means that the text is not taken as a request to open something, which differs
        // from a request that fails.
        std::optional<QString> sentence;
        QString token;
    };
    // A request for a well-known application answers with a fixed label, so 备忘录 opens Text Editor.
    // Other names end at punctuation or a joining word: "calculator; then add" leaves calculator,
    // and "Foo.bar" leaves foo. Verbs inside a longer word, requests with no name left and
    // mentions of Nimbra or of the app itself are not launch requests. A name of 121 characters
    // gives no answer here, while openInstalledApplication calls it invalid.
    const QList<Case> cases = {
            {QStringLiteral("打开备忘录"), QStringLiteral("已打开 备忘录。"),
             QStringLiteral("texteditor")},
            // Firefox is removed by the user, so the next browser opens.
            {QStringLiteral("  Open Safari  "), QStringLiteral("已打开 浏览器。"),
             QStringLiteral("chromium")},
            {QStringLiteral("open email"), QStringLiteral("已打开 邮件。"),
             QStringLiteral("thunderbird")},
            {QStringLiteral("打开 safari 和豆包"), QStringLiteral("已打开 豆包。"),
             QStringLiteral("doubao")},
            // A table application that is missing is not looked for by name.
            {QStringLiteral("启动系统设置"), QStringLiteral("没有在这台电脑上找到系统设置。"), {}},
            {QStringLiteral("打开嘿 siri"), QStringLiteral("没有在这台电脑上找到Siri。"), {}},
            {QStringLiteral("帮我打开 Pixel Editor，然后新建文件"),
             QStringLiteral("已在电脑上打开 Pixel Editor。"), QStringLiteral("pixel")},
            {QStringLiteral("please launch calculator; then add"),
             QStringLiteral("已在电脑上打开 Calculator。"), QStringLiteral("calculator")},
            {QStringLiteral("打开 Foo.bar"), QStringLiteral("没有在这台电脑上找到 foo。"), {}},
            {QStringLiteral("open $(touch x) 并且 more"),
             QStringLiteral("没有在这台电脑上找到 $(touch x)。"),
             {}},
            {QStringLiteral("open x/y"), invalidName, {}},
            {QStringLiteral("今天天气怎么样"), std::nullopt, {}},
            {QStringLiteral("please open"), std::nullopt, {}},
            {QStringLiteral("reopened tools"), std::nullopt, {}},
            {QStringLiteral("打开"), std::nullopt, {}},
            {QStringLiteral("打开，然后"), std::nullopt, {}},
            {QStringLiteral("打开Nimbra里的设置"), std::nullopt, {}},
            {QStringLiteral("在应用内打开 safari"), std::nullopt, {}},
            {QStringLiteral("打开 ") + QString(121, u'a'), std::nullopt, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request.toStdString());
        expectLaunch(c.token, [&] {
            EXPECT_EQ(LocalIntegrationService::launchRequestedApplication(c.request), c.sentence);
        });
    }
    expectNothingElseLaunched();
}

TEST_F(ApplicationLaunchingTest, ReportsApplicationsThatDoNotStart)
{
    // Three routes reach the refused start, each with its own sentence: by id, by name with .app
    // taken off, and by a chat request for a well-known application.
    const RefusingCatalog catalog;
    EXPECT_EQ(LocalIntegrationService::openInstalledApplication(
                      QStringLiteral("org.gnome.Calculator"), catalog),
              QStringLiteral("电脑暂时无法打开 org.gnome.Calculator。"));
    EXPECT_EQ(LocalIntegrationService::openInstalledApplication(QStringLiteral("calculator.app"),
                                                                catalog),
              QStringLiteral("电脑暂时无法打开 calculator，请检查系统权限。"));
    EXPECT_EQ(LocalIntegrationService::launchRequestedApplication(QStringLiteral("打开备忘录"),
                                                                  catalog),
              QStringLiteral("暂时无法打开备忘录，请检查系统权限后重试。"));
}

TEST(XdgApplicationCatalogTest, FoldersFollowTheEnvironment)
{
    const ScratchHome home;
    struct Case {
        std::optional<QString> dataHome;
        std::optional<QString> dataFolders;
        QStringList folders;
    };
    const QString defaultHome = home.path() + QStringLiteral("/.local/share/applications");
    const QStringList systemDefaults = {QStringLiteral("/usr/local/share/applications"),
                                        QStringLiteral("/usr/share/applications")};
    // Unset, empty and relative values fall back to the defaults. In the last case the list splits
    // into relative, /a/, an empty part, /b// and /a; the relative and empty parts are dropped,
    // trailing slashes go, and the second /a is a duplicate, which leaves /a and /b after the
    // user's folder.
    const QList<Case> cases = {
            {std::nullopt, std::nullopt, QStringList{defaultHome} + systemDefaults},
            {QStringLiteral("relative"), QString(), QStringList{defaultHome} + systemDefaults},
            {QStringLiteral("/data/home/"),
             QStringLiteral("relative:/a/::/b//:/a"),
             {QStringLiteral("/data/home/applications"), QStringLiteral("/a/applications"),
              QStringLiteral("/b/applications")}},
    };
    for (const Case &c : cases) {
        // Created inside the loop so that each case starts from the original environment.
        EnvironmentOverride environment;
        environment.set("XDG_DATA_HOME", c.dataHome);
        environment.set("XDG_DATA_DIRS", c.dataFolders);
        EXPECT_EQ(XdgApplicationCatalog::environmentFolders(), c.folders);
    }
}

} // namespace

namespace {

// Knows the applications it was given by name and id, and records what it starts.
class RecordingCatalog final : public ApplicationCatalog {
public:
    explicit RecordingCatalog(QStringList known) : m_known(std::move(known)) { }

    std::optional<InstalledApplication> applicationWithId(const QString &id) const override
    {
        return find(id);
    }
    std::optional<InstalledApplication> applicationNamed(const QString &name) const override
    {
        return find(name);
    }
    bool launch(const InstalledApplication &application) const override
    {
        m_launched.append(application.name);
        return true;
    }

    // Mutable because launch() is const in the interface, yet has to note what it was given.
    mutable QStringList m_launched;

private:
    // Serves ids and names alike with an exact, case-sensitive match. The key becomes the
    // application's name, so m_launched shows which key led to the start.
    std::optional<InstalledApplication> find(const QString &key) const
    {
        if (!m_known.contains(key))
            return std::nullopt;
        InstalledApplication application;
        application.name = key;
        return application;
    }

    QStringList m_known;
};

} // namespace

TEST(OpenWeChat, StartsTheFirstOfItsNamesThenItsId)
{
    const QString id = QStringLiteral("com.tencent.WeChat.desktop");
    struct Case {
        const char *name;
        QStringList installed;
        QStringList launched;
    };
    // The first case lists 微信 ahead of WeChat and still expects WeChat, so the order of preference
    // is the service's and not the catalog's. In the second the id is present too, but the name
    // wins. With nothing installed nothing may be started.
    const Case cases[] = {
            {"both names",
             {QStringLiteral("微信"), QStringLiteral("WeChat"), id},
             {QStringLiteral("WeChat")}},
            {"the Chinese name", {QStringLiteral("微信"), id}, {QStringLiteral("微信")}},
            {"only the id", {id}, {id}},
            {"not installed", {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const RecordingCatalog catalog(c.installed);
        LocalIntegrationService::openWeChat(catalog);
        EXPECT_EQ(catalog.m_launched, c.launched);
    }
}
