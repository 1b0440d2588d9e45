/*
 * Runs the file helpers and the lookup of the private temporary folder against a real file system,
 * and judges them by modes, directory listings and file contents afterwards. The tests work in the
 * fixture's scratch home and build their paths through it. Failure cases usually check two things:
 * the reported errno, and that whatever stood there before is unchanged. The temporary folder
 * tests walk through its candidates in order: the runtime folder, then a folder named after the
 * user id under TMPDIR, then one in the cache. Steps that depend on permissions behave differently
 * for root, so they are guarded or skipped.
 */
#include "platform/FileOps.h"
#include "platform/Paths.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbra {
namespace {

using test::fileMode;
using test::readAll;
using test::ScopedEnvironmentVariable;
using test::writeAll;

// Hidden and System are asked for because QDir otherwise leaves out dot files and dangling links,
// and a leftover temporary file could go unnoticed. Sorting by name lets callers compare with a
// literal list. A folder that does not exist also gives an empty list.
QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// symlink() does not look at the target, so this can also make dangling links. It fails if the
// link's own name is taken, so callers must clear that path first.
bool makeLink(const QString &target, const QString &link)
{
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData())
            == 0;
}

class FileOps : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so no files carry over from one test
    // to the next.
    test::ScratchHome home;
    QString path(const QString &relative) const { return home.filePath(relative); }
};

TEST_F(FileOps, EnsureFolderCreatesParentsAndSetsTheMode)
{
    ASSERT_TRUE(files::ensureFolder(path(u"a/b/c"_qs), 0700));
    // The parents are checked too, because the mode has to apply to each level created on the way
    // and not just to the last one.
    for (const QString &folder : {u"a"_qs, u"a/b"_qs, u"a/b/c"_qs})
        EXPECT_EQ(fileMode(path(folder)), 0700) << folder.toStdString();

    ASSERT_TRUE(QDir().mkdir(path(u"open"_qs)));
    ::chmod(QFile::encodeName(path(u"open"_qs)).constData(), 0755);
    // An existing folder is accepted, but its mode is tightened from 0755 to 0700. The chmod above
    // sets the starting mode explicitly, since what mkdir gives depends on the umask.
    ASSERT_TRUE(files::ensureFolder(path(u"open"_qs), 0700));
    EXPECT_EQ(fileMode(path(u"open"_qs)), 0700);

    writeAll(path(u"file"_qs), "x");
    // An existing item counts as success only if it is a folder; a regular file in its place gives
    // ENOTDIR.
    const auto onFile = files::ensureFolder(path(u"file"_qs), 0700);
    ASSERT_FALSE(onFile);
    EXPECT_EQ(onFile.error().code, ENOTDIR);
    EXPECT_FALSE(files::ensureFolder(path(u"file/below"_qs), 0700));
}

TEST_F(FileOps, AtomicWriteReplacesTheWholeFileAndLeavesNothingElse)
{
    const QString folder = path(u"store"_qs);
    ASSERT_TRUE(QDir().mkdir(folder));
    const QString file = folder + u"/state.json"_qs;
    struct Step {
        QByteArray bytes;
        mode_t mode;
    };
    // The large content goes first so that later writes are shorter: if the file were overwritten
    // in place without truncation, "short" would read back as 100000 bytes instead of 5. The modes
    // change from step to step to show that the new mode wins over that of the replaced file. The
    // length 3 is passed explicitly because the bytes contain a NUL, where a plain literal would
    // end.
    const QByteArray large(100000, 'x');
    for (const Step &step : {Step{large, 0600}, Step{"short", 0644}, Step{"", 0600},
                             Step{QByteArray("a\0b", 3), 0640}}) {
        ASSERT_TRUE(files::atomicWrite(file, step.bytes, step.mode));
        EXPECT_EQ(readAll(file), step.bytes);
        EXPECT_EQ(fileMode(file), int(step.mode));
        // A listing with a second entry would mean that a temporary file was left beside the
        // target.
        EXPECT_EQ(entries(folder), QStringList{u"state.json"_qs});
    }
}

TEST_F(FileOps, AtomicWriteFailsCleanlyWhenTheFolderCannotBeWritten)
{
    const QString folder = path(u"store"_qs);
    ASSERT_TRUE(QDir().mkdir(folder));
    const QString file = folder + u"/state.json"_qs;
    ASSERT_TRUE(files::atomicWrite(file, "old", 0600));

    // Root ignores permission bits, so the write would succeed there. Mode 0500 still allows
    // looking up and listing entries but not creating them.
    if (::geteuid() != 0) {
        ::chmod(QFile::encodeName(folder).constData(), 0500);
        const auto written = files::atomicWrite(file, "new", 0600);
        ::chmod(QFile::encodeName(folder).constData(), 0700);
        // The folder is writable again before this point, since a failing ASSERT leaves the test
        // at once and would otherwise leave a folder that cannot be cleaned up.
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().code, EACCES);
        EXPECT_EQ(readAll(file), "old");
        EXPECT_EQ(entries(folder), QStringList{u"state.json"_qs});
    }
    // Root writes anywhere; a parent that is a regular file fails for everyone.
    const auto below = files::atomicWrite(file + u"/inner.json"_qs, "new", 0600);
    ASSERT_FALSE(below);
    EXPECT_EQ(below.error().code, ENOTDIR);
    EXPECT_FALSE(below.error().message().isEmpty());
    EXPECT_EQ(readAll(file), "old");
    EXPECT_EQ(entries(folder), QStringList{u"state.json"_qs});

    // A folder in the file's place is not replaced.
    ASSERT_TRUE(QDir().mkdir(folder + u"/taken"_qs));
    EXPECT_FALSE(files::atomicWrite(folder + u"/taken"_qs, "new", 0600));
    // The listing shows both that the folder survived and that the failed write left no temporary
    // file behind.
    EXPECT_EQ(entries(folder), (QStringList{u"state.json"_qs, u"taken"_qs}));
}

TEST_F(FileOps, CreateExclusiveRefusesExistingFilesAndLinks)
{
    const QString fresh = path(u"fresh"_qs);
    {
        // The inner scope ends the life of the created file object before the content is read back
        // by path.
        auto created = files::createExclusive(fresh, 0600);
        ASSERT_TRUE(created);
        EXPECT_TRUE(created->fd);
        EXPECT_EQ(created->path, fresh);
        ASSERT_TRUE(files::writeAll(created->fd.get(), "abc", 3, fresh));
    }
    EXPECT_EQ(readAll(fresh), "abc");
    EXPECT_EQ(fileMode(fresh), 0600);

    // A second attempt must neither open nor truncate the file, hence the check that "abc" is
    // still there.
    const auto again = files::createExclusive(fresh, 0600);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, EEXIST);
    EXPECT_EQ(readAll(fresh), "abc");

    // Neither a link to an existing file nor a dangling link is followed.
    ASSERT_TRUE(makeLink(fresh, path(u"link"_qs)));
    ASSERT_TRUE(makeLink(path(u"missing"_qs), path(u"dangling"_qs)));
    EXPECT_FALSE(files::createExclusive(path(u"link"_qs), 0600));
    EXPECT_FALSE(files::createExclusive(path(u"dangling"_qs), 0600));
    EXPECT_EQ(readAll(fresh), "abc");
    // Following the dangling link would have created its target, so "missing" must still be
    // absent. The next two lines show how the queries differ: linkOrItemExists sees the link
    // itself, itemExists looks at what it points to.
    EXPECT_FALSE(files::linkOrItemExists(path(u"missing"_qs)));
    EXPECT_TRUE(files::linkOrItemExists(path(u"dangling"_qs)));
    EXPECT_FALSE(files::itemExists(path(u"dangling"_qs)));
}

TEST_F(FileOps, PrivateTempFolderIsOursAndPrivate)
{
    const QString expected = path(u"run/nimbra"_qs);
    const auto folder = paths::privateTempFolder();
    ASSERT_TRUE(folder) << folder.error().message().toStdString();
    EXPECT_EQ(*folder, expected);
    EXPECT_EQ(fileMode(expected), 0700);

    // A folder left readable by others is repaired.
    ::chmod(QFile::encodeName(expected).constData(), 0755);
    // The folder exists by now, so this call takes the path for an existing folder and has to
    // narrow 0755 back to 0700.
    EXPECT_EQ(paths::privateTempFolder(), expected);
    EXPECT_EQ(fileMode(expected), 0700);

    // A link in its place is refused and left alone, wherever it points.
    ASSERT_TRUE(QDir().rmdir(expected));
    ASSERT_TRUE(QDir().mkdir(path(u"elsewhere"_qs)));
    ::chmod(QFile::encodeName(path(u"elsewhere"_qs)).constData(), 0755);
    ASSERT_TRUE(makeLink(path(u"elsewhere"_qs), expected));
    // An error would also differ from the expected path. The temporary file created next proves
    // that another folder was really found.
    EXPECT_NE(paths::privateTempFolder(), expected);
    const auto file = files::createPrivateTempFile(u"x-"_qs, u""_qs);
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->path.startsWith(expected));
    // Mode 0755 and an empty listing show that the link was not followed, neither to change
    // permissions nor to create files.
    EXPECT_EQ(fileMode(path(u"elsewhere"_qs)), 0755);
    EXPECT_TRUE(entries(path(u"elsewhere"_qs)).isEmpty());
}

TEST_F(FileOps, PrivateTempFolderTakenBySomeoneElseGivesWayToOneInTheCache)
{
    struct Case {
        const char *name;
        std::function<bool(const QString &taken)> take; // false: cannot be set up here
    };
    // Each entry puts a different obstacle at the path it is given. Without root the chown fails
    // and the last case is skipped; the folder it leaves behind goes when tmp is removed after the
    // loop.
    const Case cases[] = {
            {"a link to a folder",
             [this](const QString &taken) {
                 QDir().mkdir(path(u"elsewhere"_qs));
                 return makeLink(path(u"elsewhere"_qs), taken);
             }},
            {"a file",
             [](const QString &taken) {
                 writeAll(taken, "x");
                 return true;
             }},
            {"another user's folder",
             [](const QString &taken) {
                 // Only the superuser can give a folder away.
                 return QDir().mkdir(taken)
                         && ::chown(QFile::encodeName(taken).constData(), 65534, 65534) == 0;
             }},
    };
    const QString tmp = path(u"tmp"_qs);
    const QString taken = tmp + u"/nimbra-"_qs + QString::number(::getuid());
    const QString fallback = path(u".cache/nimbra-tmp"_qs);
    // Without a runtime folder the candidate under TMPDIR comes first, for example tmp/nimbra-1000
    // for user id 1000. That is the name each case occupies.
    ScopedEnvironmentVariable runtime("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnvironmentVariable tmpdir("TMPDIR", QFile::encodeName(tmp));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both places are cleared so that an earlier obstacle cannot block the next one and the
        // fallback has to be created anew each time.
        ASSERT_TRUE(files::removeTree(tmp));
        ASSERT_TRUE(files::removeTree(path(u".cache"_qs)));
        ASSERT_TRUE(QDir().mkpath(tmp));
        if (!c.take(taken))
            continue;
        struct stat before { };
        // lstat describes a link itself; stat would report the folder behind it and miss a
        // replaced link.
        ASSERT_EQ(::lstat(QFile::encodeName(taken).constData(), &before), 0);

        const auto folder = paths::privateTempFolder();
        ASSERT_TRUE(folder) << folder.error().message().toStdString();
        EXPECT_EQ(*folder, fallback);
        EXPECT_EQ(fileMode(fallback), 0700);
        const auto file = files::createPrivateTempFile(u"nimbra-doctor-"_qs, u".json"_qs);
        ASSERT_TRUE(file);
        EXPECT_TRUE(file->path.startsWith(fallback + u'/'));
        // What stands in the way is left as it was.
        struct stat after { };
        ASSERT_EQ(::lstat(QFile::encodeName(taken).constData(), &after), 0);
        // Comparing inode, mode and owner catches an obstacle that was replaced, had its
        // permissions changed or was given to another user.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
    }

    // With the cache's folder taken as well, there is none.
    ASSERT_TRUE(files::removeTree(path(u".cache/nimbra-tmp"_qs)));
    ASSERT_TRUE(makeLink(path(u"elsewhere"_qs), path(u".cache/nimbra-tmp"_qs)));
    ASSERT_TRUE(files::removeTree(tmp));
    ASSERT_TRUE(QDir().mkpath(tmp));
    writeAll(taken, "x");
    EXPECT_FALSE(paths::privateTempFolder());
    EXPECT_TRUE(entries(path(u"elsewhere"_qs)).isEmpty());
}

TEST_F(FileOps, PrivateTempFolderFallsBackToTmpdir)
{
    const QString tmp = path(u"tmp"_qs);
    ASSERT_TRUE(QDir().mkdir(tmp));
    ScopedEnvironmentVariable runtime("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnvironmentVariable tmpdir("TMPDIR", QFile::encodeName(tmp));
    // With nothing in the way, the folder is created under TMPDIR with mode 0700, whatever mode
    // tmp itself has.
    const QString expected = tmp + u"/nimbra-"_qs + QString::number(::getuid());
    EXPECT_EQ(paths::privateTempFolder(), expected);
    EXPECT_EQ(fileMode(expected), 0700);
}

TEST_F(FileOps, PrivateTempFilesAndFolders)
{
    const QString folder = path(u"run/nimbra"_qs);
    auto first = files::createPrivateTempFile(u"nimbra-doctor-"_qs, u".json"_qs);
    auto second = files::createPrivateTempFile(u"nimbra-doctor-"_qs, u".json"_qs);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    // The name is prefix, upper-case UUID, suffix. The anchors make sure nothing else is added on
    // either side.
    const QRegularExpression name(
            u"^nimbra-doctor-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.json$"_qs);
    // The loop goes over pointers, so the two results stay where they are and are not copied.
    for (const auto *created : {&*first, &*second}) {
        EXPECT_TRUE(created->path.startsWith(folder + u'/')) << created->path.toStdString();
        EXPECT_TRUE(name.match(created->path.sliced(folder.size() + 1)).hasMatch())
                << created->path.toStdString();
        EXPECT_EQ(fileMode(created->path), 0600);
    }
    EXPECT_NE(first->path, second->path);

    const auto made = files::createPrivateTempFolder(u"nimbra-speech-"_qs);
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->startsWith(folder + u"/nimbra-speech-"_qs));
    EXPECT_EQ(fileMode(*made), 0700);
}

TEST_F(FileOps, RemoveTreeNeverFollowsLinks)
{
    const QString target = path(u"target"_qs);
    ASSERT_TRUE(QDir().mkpath(target + u"/inner"_qs));
    writeAll(target + u"/inner/keep.txt"_qs, "keep");

    const QString tree = path(u"tree"_qs);
    ASSERT_TRUE(QDir().mkpath(tree + u"/a/b"_qs));
    writeAll(tree + u"/a/b/file.txt"_qs, "x");
    // One link lies inside the tree and one is passed as the root itself. In both cases only the
    // link may go, while keep.txt behind it stays.
    ASSERT_TRUE(makeLink(target, tree + u"/a/link"_qs));
    ASSERT_TRUE(makeLink(target, path(u"top-link"_qs)));

    ASSERT_TRUE(files::removeTree(path(u"top-link"_qs)));
    EXPECT_FALSE(files::linkOrItemExists(path(u"top-link"_qs)));
    ASSERT_TRUE(files::removeTree(tree));
    EXPECT_FALSE(files::linkOrItemExists(tree));
    EXPECT_EQ(readAll(target + u"/inner/keep.txt"_qs), "keep");

    writeAll(path(u"single"_qs), "x");
    ASSERT_TRUE(files::removeTree(path(u"single"_qs)));
    EXPECT_FALSE(files::linkOrItemExists(path(u"single"_qs)));
}

TEST_F(FileOps, ReadFileAndSize)
{
    QByteArray bytes;
    // A period of 251 does not line up with block sizes that are powers of two: byte 4096 is 4096
    // % 251 = 80, not 0. A repeated or misplaced block would therefore show up in the comparison.
    for (int i = 0; i < 10000; ++i)
        bytes.append(char(i % 251));
    writeAll(path(u"data"_qs), bytes);
    EXPECT_EQ(files::readFile(path(u"data"_qs)), bytes);
    EXPECT_EQ(files::fileSize(path(u"data"_qs)), 10000);

    // A kernel file reports size 0 but has content.
    const auto status = files::readFile(u"/proc/self/status"_qs);
    // This works only if reading goes on until the end of the file instead of trusting the
    // reported size.
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->startsWith("Name:"));

    const auto missing = files::readFile(path(u"missing"_qs));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_EQ(missing.error().path, path(u"missing"_qs));
    EXPECT_FALSE(files::fileSize(path(u"missing"_qs)));
}

// What is not a regular file is refused at once: a named pipe would otherwise hold the read in
// open() until some writer came, and a device or a folder has no content to read whole.
TEST_F(FileOps, ReadingRefusesWhatIsNotARegularFile)
{
    ASSERT_EQ(::mkfifo(QFile::encodeName(path(u"pipe"_qs)).constData(), 0600), 0);
    ASSERT_TRUE(makeLink(path(u"pipe"_qs), path(u"link-to-pipe"_qs)));
    QDir().mkpath(path(u"folder"_qs));
    writeAll(path(u"data"_qs), "bytes");
    ASSERT_TRUE(makeLink(path(u"data"_qs), path(u"link-to-data"_qs)));
    struct Case {
        QString path;
        int error; // 0: read
    };
    // Links are judged by what they lead to: the one to the pipe is refused like the pipe, the one
    // to the data file is read. Reading /dev/zero would never reach an end.
    const Case cases[] = {
            {path(u"pipe"_qs), EINVAL},    {path(u"link-to-pipe"_qs), EINVAL},
            {u"/dev/zero"_qs, EINVAL},     {path(u"folder"_qs), EISDIR},
            {path(u"link-to-data"_qs), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const auto read = files::readFile(c.path);
        // Mapping has to apply the same rules as reading, so both are held to the same expected
        // code.
        const auto mapped = files::MappedFile::open(c.path, 16);
        if (c.error == 0) {
            EXPECT_EQ(read.value_or(QByteArray()), "bytes");
            ASSERT_TRUE(mapped);
            EXPECT_EQ(QByteArray((*mapped)->data(), (*mapped)->size()), "bytes");
            continue;
        }
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().code, c.error);
        ASSERT_FALSE(mapped);
        EXPECT_EQ(mapped.error().code, c.error);
    }
}

} // namespace
} // namespace nimbra
