/*
 * Checks how a RuntimeLocator picks the project folder to run from, how it copies the shipped
 * project into the data folder and refreshes that copy, and which folders a program in the build
 * tree is given. The fixture builds one locator over paths in a scratch home, and the tests put
 * files on disk with touch() and ask that same locator again. Its answers therefore have to follow
 * the disk from call to call, and the order of the touches is the order of the states under test.
 */
#include "runtime/RuntimeLocator.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include "BuildPaths.h"

using namespace nimbra;
using nimbra::test::ScratchHome;

namespace {

// The content is "x", which the refresh test later reads back to tell an old copy from a changed
// one. Touching a path again rewrites it, so a plain file can be made executable by a second call.
void touch(const QString &path, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).path());
    nimbra::test::writeAll(path, "x");
    // setPermissions replaces the whole set, so read and write have to be named along with execute
    // or the owner would lose them.
    if (executable)
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

class RuntimeLocatorTest : public ::testing::Test {
protected:
    // Declared first because the initialisers below it call filePath() and dataFolder() on it, and
    // members are initialised in the order of declaration.
    ScratchHome home;
    QString shipped = home.filePath(QStringLiteral("share/nimbra/RuntimeProject"));
    QString checkout = home.filePath(QStringLiteral("src/runtime-project"));
    // The checkout is handed over with "/sub/.." at its end while the tests expect the plain path
    // back. No "sub" folder is made, so the locator has to clean the path as text and not by
    // asking the disk.
    RuntimeLocator locator{RuntimeLocator::Layout{home.dataFolder(), shipped,
                                                  checkout + QStringLiteral("/sub/..")}};
};

} // namespace

TEST_F(RuntimeLocatorTest, ManagedCopyFirstThenTheDevelopmentCheckout)
{
    const QString managed = locator.managedProjectRoot();
    EXPECT_EQ(managed, home.dataFolder() + QStringLiteral("/RuntimeProject"));
    EXPECT_FALSE(locator.resolvedProjectRoot());
    EXPECT_FALSE(locator.adjacentDevelopmentProjectRoot());

    // A checkout needs both markers; then its entry point makes it usable.
    touch(checkout + QStringLiteral("/pyproject.toml"));
    EXPECT_FALSE(locator.adjacentDevelopmentProjectRoot());
    // This makes a plain file named src/nimbra, so the marker counts by existing, not by being a
    // folder.
    touch(checkout + QStringLiteral("/src/nimbra"));
    EXPECT_EQ(locator.adjacentDevelopmentProjectRoot(), checkout);
    touch(checkout + QStringLiteral("/.venv/bin/nimbra"));
    EXPECT_FALSE(locator.resolvedProjectRoot()) << "not executable";
    touch(checkout + QStringLiteral("/.venv/bin/nimbra"), true);
    EXPECT_EQ(locator.resolvedProjectRoot(), checkout);

    // The checkout is still usable here, so this shows the order of preference. The managed copy
    // has neither marker, just its executable entry point.
    touch(managed + QStringLiteral("/.venv/bin/nimbra"), true);
    EXPECT_EQ(locator.resolvedProjectRoot(), managed);

    // The account service needs only the environment's Python and its module.
    EXPECT_FALSE(locator.resolvedAccountHubProjectRoot());
    // Python alone is not enough: the folder counts for the account service once account_sync.py
    // is there too.
    touch(managed + QStringLiteral("/.venv/bin/python"), true);
    EXPECT_FALSE(locator.resolvedAccountHubProjectRoot());
    touch(managed + QStringLiteral("/src/nimbra/account_sync.py"));
    EXPECT_EQ(locator.resolvedAccountHubProjectRoot(), managed);
}

TEST_F(RuntimeLocatorTest, PreparingCopiesOnceThenRefreshesVisibleItemsOnly)
{
    const auto missing = locator.prepareManagedProject();
    ASSERT_FALSE(missing);
    EXPECT_EQ(describe(missing.error()), u"安装包缺少电脑助手组件，请重新下载最新版 Nimbra。"_qs);
    EXPECT_FALSE(QFileInfo::exists(home.dataFolder()))
            << "nothing is created without a shipped project";

    touch(shipped + QStringLiteral("/pyproject.toml"));
    touch(shipped + QStringLiteral("/src/nimbra/cli.py"));
    touch(shipped + QStringLiteral("/.hidden"));
    const auto first = locator.prepareManagedProject();
    ASSERT_TRUE(first);
    const QString managed = *first;
    EXPECT_TRUE(QFileInfo::exists(managed + QStringLiteral("/.hidden")))
            << "the first copy takes hidden items too";

    // An environment link, a file the new version dropped, a dangling link in the way.
    const QString environment = home.filePath(QStringLiteral("PythonEnvironment"));
    // The environment lies outside the managed copy and is reached through a link, so a refresh
    // that followed the link would touch files that are not its own.
    touch(environment + QStringLiteral("/bin/python"), true);
    QFile::link(environment, managed + QStringLiteral("/.venv"));
    touch(managed + QStringLiteral("/old.txt"));
    touch(shipped + QStringLiteral("/scripts/new.py"));
    QFile::link(home.filePath(QStringLiteral("gone")), managed + QStringLiteral("/scripts"));
    // Both shipped files change, but the refresh carries over the visible one alone: .hidden keeps
    // the "x" of the first copy.
    nimbra::test::writeAll(shipped + QStringLiteral("/pyproject.toml"), "version 2");
    nimbra::test::writeAll(shipped + QStringLiteral("/.hidden"), "changed");

    ASSERT_TRUE(locator.prepareManagedProject());
    EXPECT_EQ(nimbra::test::readAll(managed + QStringLiteral("/pyproject.toml")), "version 2");
    EXPECT_TRUE(QFileInfo::exists(managed + QStringLiteral("/scripts/new.py")));
    EXPECT_TRUE(QFileInfo(managed + QStringLiteral("/.venv")).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(environment + QStringLiteral("/bin/python")))
            << "the link was not followed";
    EXPECT_TRUE(QFileInfo::exists(managed + QStringLiteral("/old.txt")));
    EXPECT_EQ(nimbra::test::readAll(managed + QStringLiteral("/.hidden")), "x");
}

TEST_F(RuntimeLocatorTest, TheDataFolderIsMadePrivateAndItsFailuresInTheProductsWords)
{
    touch(shipped + QStringLiteral("/pyproject.toml"));
    // Under mask 022 a plainly made folder would get 0777 less 022, that is 0755, so 0700 can come
    // only from the locator. The mask belongs to the whole process and is put back before an
    // assertion can leave the test.
    const mode_t previousMask = ::umask(022);
    const auto prepared = locator.prepareManagedProject();
    ::umask(previousMask);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(nimbra::test::fileMode(home.dataFolder()), 0700);

    // The system's own text names the path and speaks another language: the user gets ours.
    ASSERT_TRUE(QDir(home.dataFolder()).removeRecursively());
    // A plain file under the folder's name makes creating the folder fail whatever rights the test
    // runs with.
    nimbra::test::writeAll(home.dataFolder(), "in the way");
    const auto blocked = locator.prepareManagedProject();
    ASSERT_FALSE(blocked);
    ASSERT_TRUE(std::holds_alternative<FileSystemError>(blocked.error()));
    EXPECT_EQ(describe(blocked.error()),
              u"电脑助手组件无法写入数据文件夹，请检查剩余磁盘空间和文件夹权限后重试。"_qs);
}

TEST(RuntimeLocatorLayout, BuildTreeExecutableUsesTheSourceTreesProject)
{
    // This test program lies in the build tree, so the source tree's project is both shipped and
    // offered as the development checkout.
    const auto layout = RuntimeLocator::applicationLayout();
    EXPECT_EQ(layout.bundledProject, QStringLiteral(NIMBRA_SOURCE_DIR "/runtime-project"));
    EXPECT_EQ(layout.developmentCheckout, layout.bundledProject);
}
