/*
 * Runs PhotoSessionStore against a real folder tree inside a scratch home and checks what is left
 * on disk after each step. The fixture supplies the base folder; each test constructs a store on
 * it, which clears leftovers of ended runs, then calls prepareSession() and removeCurrentSession()
 * as needed. Because the clearing happens during construction, leftovers have to be planted before
 * the store is built. The disk is the shared state: several stores on one base see each other's
 * folders, and the root goes only with the last session.
 */
#include "attachments/PhotoSessionStore.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbra {
namespace {

using test::writeAll;

// QFileInfo::exists() follows links, so a link whose target is gone counts as absent there. The
// second test makes such a link count as still present, which the removal checks need.
bool exists(const QString &path)
{
    return QFileInfo(path).exists() || QFileInfo(path).isSymLink();
}

void makeLink(const QString &target, const QString &link)
{
    // The ASSERT returns only from this helper: after a failed symlink the test is marked as
    // failed but still runs on.
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()),
              0);
}

class PhotoSessionStoreTest : public ::testing::Test {
protected:
    // Only the base is made here. The root and everything below it are left to the store or to the
    // single test.
    void SetUp() override { QDir().mkpath(base); }

    // Members are initialised in this order: base needs home, and root and sessions are built from
    // base.
    test::ScratchHome home;
    const QString base = home.filePath(QStringLiteral("tmp"));
    const QString root = base + QStringLiteral("/Nimbra");
    const QString sessions = root + QStringLiteral("/Sessions");
};

TEST_F(PhotoSessionStoreTest, ClearsLeftoversAndLivesForOneRun)
{
    QDir().mkpath(sessions + QStringLiteral("/session-OLD"));
    writeAll(sessions + QStringLiteral("/session-OLD/photo.jpg"), "old");
    writeAll(sessions + QStringLiteral("/.hidden"), "x");
    writeAll(root + QStringLiteral("/beside.txt"), "x");

    PhotoSessionStore store(base);
    EXPECT_FALSE(exists(root)) << "an ended run's leftovers stay";
    const QString directory = store.directory();
    // Cutting off the base leaves the part the store chose: an upper-case UUID without braces
    // after "session-". The name is already fixed although the root does not exist yet.
    EXPECT_TRUE(
            QRegularExpression(
                    QStringLiteral(
                            "^/Nimbra/Sessions/session-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$"))
                    .match(directory.sliced(base.size()))
                    .hasMatch())
            << directory.toStdString();

    ASSERT_TRUE(store.prepareSession());
    writeAll(directory + QStringLiteral("/photo.jpg"), "photo");
    ASSERT_TRUE(store.prepareSession()) << "a second call is no failure";
    EXPECT_EQ(test::readAll(directory + QStringLiteral("/photo.jpg")), "photo");

    // Files beside "Sessions" go with the root once no session remains.
    writeAll(root + QStringLiteral("/beside.txt"), "x");
    store.removeCurrentSession();
    EXPECT_FALSE(exists(root));
    store.removeCurrentSession(); // nothing left to remove: no failure

    ASSERT_TRUE(store.prepareSession());
    EXPECT_TRUE(QFileInfo(directory).isDir()) << "made again under the same name";
    EXPECT_EQ(store.directory(), directory);
}

TEST_F(PhotoSessionStoreTest, OnlyTheUserMayEnterTheFolders)
{
    // Whatever the umask lets through, another user sees nothing of the photos.
    const mode_t previous = ::umask(0);
    PhotoSessionStore store(base);
    // The umask belongs to the whole process, so the result is kept and the mask put back before
    // an assertion can leave the test.
    const auto prepared = store.prepareSession();
    ::umask(previous);
    ASSERT_TRUE(prepared);
    // With a umask of 0, a folder made with the usual 0777 would keep all those bits, so 0700 has
    // to come from the store itself.
    for (const QString &folder : {root, sessions, store.directory()})
        EXPECT_EQ(test::fileMode(folder), 0700) << folder.toStdString();
    store.removeCurrentSession();
}

TEST_F(PhotoSessionStoreTest, ASecondInstanceKeepsTheFirstsPhotosAndClearsEndedOnes)
{
    auto first = std::make_unique<PhotoSessionStore>(base);
    ASSERT_TRUE(first->prepareSession());
    writeAll(first->directory() + QStringLiteral("/photo.jpg"), "first");
    auto ended = std::make_unique<PhotoSessionStore>(base);
    ASSERT_TRUE(ended->prepareSession());
    const QString endedDirectory = ended->directory();
    // No removeCurrentSession() comes before this, so the folder is left for the next store to
    // clear.
    ended.reset(); // an instance that ended without tidying up

    PhotoSessionStore second(base);
    EXPECT_EQ(test::readAll(first->directory() + QStringLiteral("/photo.jpg")), "first");
    EXPECT_FALSE(exists(endedDirectory));
    ASSERT_TRUE(second.prepareSession());
    EXPECT_NE(second.directory(), first->directory());

    first->removeCurrentSession();
    EXPECT_FALSE(exists(first->directory()));
    EXPECT_TRUE(QFileInfo(second.directory()).isDir()) << "only the own folder goes";
    second.removeCurrentSession();
    EXPECT_FALSE(exists(root));
}

TEST_F(PhotoSessionStoreTest, RemovalNeverFollowsLinks)
{
    const QString outside = home.filePath(QStringLiteral("outside"));
    QDir().mkpath(outside);
    writeAll(outside + QStringLiteral("/keep.txt"), "keep");

    PhotoSessionStore store(base);
    ASSERT_TRUE(store.prepareSession());
    // One link lies in the session folder and one beside "Sessions", so both the removal of the
    // session and that of the root meet a link to a filled folder.
    makeLink(outside, store.directory() + QStringLiteral("/inside-link"));
    makeLink(outside, root + QStringLiteral("/beside-link"));
    store.removeCurrentSession();
    EXPECT_FALSE(exists(root));
    EXPECT_EQ(test::readAll(outside + QStringLiteral("/keep.txt")), "keep");

    // Links where the root, or a session folder, would be are removed at start, never entered.
    QDir().mkpath(sessions);
    makeLink(outside, sessions + QStringLiteral("/session-LINK"));
    {
        // Construction alone does the clearing, so the store can go again at once.
        PhotoSessionStore again(base);
    }
    EXPECT_FALSE(exists(root));
    makeLink(outside, root);
    {
        PhotoSessionStore again(base);
    }
    EXPECT_FALSE(exists(root));
    EXPECT_EQ(test::readAll(outside + QStringLiteral("/keep.txt")), "keep");
}

TEST_F(PhotoSessionStoreTest, PrepareReportsWhyTheFolderCannotBeMade)
{
    writeAll(root, "a file where the root folder belongs");
    PhotoSessionStore store(base);
    // The constructor removes the first file, so the obstacle has to be put back for
    // prepareSession() to meet it.
    writeAll(root, "a file where the root folder belongs"); // made again after the clearing
    const auto prepared = store.prepareSession();
    ASSERT_FALSE(prepared);
    // ENOTDIR is the system's error for a path that runs through something other than a folder,
    // here the plain file at root.
    EXPECT_EQ(prepared.error().code, ENOTDIR);
}

} // namespace
} // namespace nimbra
