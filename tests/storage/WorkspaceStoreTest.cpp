/*
 * Runs the workspace store against real files in scratch folders and checks both what it returns
 * and what it leaves on disk. A load yields an error, nothing, or a normalised state, and migrates
 * a legacy chat when there is no workspace file. A failed load is remembered by that store object,
 * so its next successful save keeps the unreadable file under another name and reports where; a
 * later successful load or save ends this. Separate child processes serve the tests that kill a
 * save midway or measure peak memory.
 */
#include "SaveLoopState.h"
#include "StoreTestSupport.h"
#include "storage/WorkspaceJson.h"
#include "storage/WorkspacePersistenceStore.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace nimbra {
namespace {

using test::errorText;
using test::failedWithDecodingError;
using test::readAll;
using test::writeAll;
using Role = WorkspaceMessage::Role;

// errorText gives "ok" for a success, so the tables below can express success and a particular
// error in the same string column.
const std::string tooLarge = errorText(StoreError(WorkspacePersistenceError::fileTooLarge));
const std::string unsupportedVersion
        = errorText(StoreError(WorkspacePersistenceError::unsupportedVersion));

// A state that normalisation leaves as it is, with a slash to escape and non-default preferences.
WorkspaceState sampleState(const QString &memory = QStringLiteral("likes tea"))
{
    const auto first = test::conversation(
            QStringLiteral("First"),
            {test::message(Role::user, QStringLiteral("hello"), 1000),
             test::message(Role::assistant, QStringLiteral("see a/b"), 1001.25)});
    const auto second = test::conversation(
            QStringLiteral("第二"), {test::message(Role::user, QStringLiteral("你好"), 1002)});
    // The selected conversation is one the state holds. Normalisation would replace a selection
    // that names a missing conversation, and the comparisons with the loaded state would then
    // fail.
    WorkspaceState state{
            .version = 1,
            .conversations = {first, second},
            .selectedConversationID = first.id,
            .memoryEnabled = true,
            .customMemory = memory,
    };
    state.preferences.accent = BrandAccent::orange;
    state.preferences.showTimestamps = true;
    state.preferences.agentWorkspacePath = QStringLiteral("/home/me/agent");
    return state;
}

// Legacy messages carry just a role and a text, with no ids or dates, so migration has to make
// those up. The version is a parameter so that a test can write one that is refused.
QByteArray legacyJson(const QList<QPair<QString, QString>> &messages, bool memoryEnabled,
                      const QString &memory, int version = 1)
{
    QJsonArray list;
    for (const auto &[role, text] : messages)
        list.append(QJsonObject{{QStringLiteral("role"), role}, {QStringLiteral("text"), text}});
    return QJsonDocument(QJsonObject{{QStringLiteral("version"), version},
                                     {QStringLiteral("messages"), list},
                                     {QStringLiteral("memoryEnabled"), memoryEnabled},
                                     {QStringLiteral("customMemory"), memory}})
            .toJson();
}

class WorkspaceStoreTest : public ::testing::Test {
protected:
    // Puts exact bytes in place without going through save, so the store knows nothing of them
    // until it loads. The folder is made first because neither the store's constructor nor load
    // creates it.
    void writeWorkspaceFile(const QByteArray &bytes)
    {
        QDir().mkpath(m_folder);
        writeAll(m_store.statePath(), bytes);
    }

    // The order of these members matters: the folder comes from the scratch home and the store
    // from the folder, and members are initialised in the order they are declared. GoogleTest
    // builds a new fixture for each test, so the tests share no files.
    test::ScratchHome m_home;
    QString m_folder = m_home.dataFolder();
    WorkspacePersistenceStore m_store{m_folder};
};

TEST_F(WorkspaceStoreTest, LoadsNothingAndCreatesNothingWithoutFiles)
{
    const auto loaded = m_store.load();
    // Having no file is a success that holds an empty optional, not an error. Callers therefore
    // have two things to check: whether the load worked and whether it found anything.
    ASSERT_TRUE(loaded) << errorText(loaded);
    EXPECT_FALSE(loaded->has_value());
    EXPECT_FALSE(QFileInfo::exists(m_folder));
}

TEST_F(WorkspaceStoreTest, SavedWorkspaceLoadsBackAndIsWrittenCompactlyWithSortedKeys)
{
    const WorkspaceState state = sampleState();
    const auto saved = m_store.save(state);
    ASSERT_TRUE(saved) << errorText(saved);
    // The path is set when a save had to keep an unreadable file. Here no load failed before the
    // save, so it is empty.
    EXPECT_FALSE(saved->unreadableFileKeptAs);

    const QByteArray bytes = readAll(m_store.statePath());
    EXPECT_TRUE(bytes.startsWith(R"({"conversations")")) << bytes.left(40).toStdString();
    EXPECT_TRUE(bytes.endsWith(R"("version":1})")) << bytes.right(40).toStdString();
    EXPECT_TRUE(bytes.contains(R"(see a\/b)"));
    EXPECT_FALSE(bytes.contains('\n'));
    EXPECT_FALSE(bytes.contains(": "));

    // A new store object does the reading, so the state must come from the disk and not from
    // anything the saving object still holds.
    const auto loaded = WorkspacePersistenceStore(m_folder).load();
    ASSERT_TRUE(loaded) << errorText(loaded);
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ(**loaded, state);
}

TEST_F(WorkspaceStoreTest, SaveMakesTheFolderOwnerOnlyAndTheFilePrivate)
{
    struct Case {
        const char *name;
        QString folder;
        int existingMode; // -1: the folder does not exist yet
    };
    const QString root = m_home.path();
    const QList<Case> cases = {
            {"missing folder", root + QStringLiteral("/one/Nimbra"), -1},
            {"missing parents", root + QStringLiteral("/two/deep/Nimbra"), -1},
            {"existing 0755 folder", root + QStringLiteral("/three/Nimbra"), 0755},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.existingMode >= 0) {
            QDir().mkpath(c.folder);
            // The mode that mkpath gives depends on the umask of the process, so chmod sets 0755
            // explicitly. Otherwise the folder might already be private and the test would not
            // show that save tightens it.
            ASSERT_EQ(::chmod(QFile::encodeName(c.folder).constData(), 0755), 0);
            ASSERT_EQ(test::fileMode(c.folder), 0755);
        }
        WorkspacePersistenceStore store(c.folder);
        const auto saved = store.save(sampleState());
        ASSERT_TRUE(saved) << errorText(saved);
        EXPECT_EQ(test::fileMode(c.folder), 0700);
        EXPECT_EQ(test::fileMode(store.statePath()), 0600);
        // Applies to the "missing parents" row: the parent that save had to create must be as
        // private as the data folder itself.
        if (c.folder.contains(QStringLiteral("/deep/"))) {
            EXPECT_EQ(test::fileMode(QFileInfo(c.folder).path()), 0700);
        }
        // The listing must hold the workspace file alone, so a temporary file left in the folder
        // by the save fails the test.
        EXPECT_EQ(test::entriesOf(c.folder),
                  QStringList{QStringLiteral("workspace-state-v1.json")});
    }
}

// The limit is inclusive. The padding brings the file to the wanted size without changing what it
// decodes to, so the first row must give back the whole state and the second must fail on size
// alone.
TEST_F(WorkspaceStoreTest, ReadsAFileOfExactlyTheLimitAndRefusesOneByteMore)
{
    const WorkspaceState state = sampleState();
    const QByteArray json = encodeJson(state);
    struct Case {
        qint64 size;
        std::string expected;
    };
    for (const Case &c : {Case{WorkspacePersistenceStore::maximumFileBytes, "ok"},
                          Case{WorkspacePersistenceStore::maximumFileBytes + 1, tooLarge}}) {
        SCOPED_TRACE(c.size);
        writeWorkspaceFile(test::paddedTo(json, c.size));
        const auto loaded = WorkspacePersistenceStore(m_folder).load();
        EXPECT_EQ(errorText(loaded), c.expected);
        if (loaded) {
            ASSERT_TRUE(loaded->has_value());
            EXPECT_EQ(**loaded, state);
        }
    }
}

TEST_F(WorkspaceStoreTest, UnreadableFileFailsToLoadAndIsKeptAsideByTheNextSave)
{
    const QByteArray good = encodeJson(sampleState());
    QByteArray badRole = good;
    badRole.replace(R"("role":"assistant")", R"("role":"system")");
    QByteArray version2 = good;
    // The closing brace in the pattern ties the replacement to the end of the document, where the
    // sorted keys put "version".
    version2.replace(R"("version":1})", R"("version":2})");
    struct Case {
        const char *name;
        QByteArray bytes;
        std::optional<std::string> expected; // absent: a decoding error
    };
    // Version 2 and the oversized file hold well-formed JSON, but a load that refuses them counts
    // as failed too, so they are kept aside just like damaged bytes.
    const QList<Case> cases = {
            {"not JSON", QByteArrayLiteral("{\"conversations\": [oops"), std::nullopt},
            {"value starting with n", QByteArrayLiteral("{\"x\":n}"), std::nullopt},
            {"crossed brackets", QByteArrayLiteral("{\"x\":\"a\":[\"b\"}]}"), std::nullopt},
            {"deep nesting", "{\"x\":" + QByteArray(31000, '[') + QByteArray(31000, ']') + "}",
             std::nullopt},
            {"unknown role", badRole, std::nullopt},
            {"version 2", version2, unsupportedVersion},
            {"over the limit",
             test::paddedTo(good, WorkspacePersistenceStore::maximumFileBytes + 1), tooLarge},
    };
    // The name keeps the stem of the workspace file and adds two groups of eight and six digits,
    // so the copy cannot be taken for the workspace file itself.
    const QRegularExpression asideName(
            QStringLiteral(R"(^workspace-state-v1\.unreadable-\d{8}-\d{6}\.json$)"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::ScratchHome home;
        const QString folder = home.dataFolder();
        WorkspacePersistenceStore store(folder);
        QDir().mkpath(folder);
        writeAll(store.statePath(), c.bytes);

        const auto loaded = store.load();
        if (c.expected)
            EXPECT_EQ(errorText(loaded), *c.expected);
        else
            EXPECT_TRUE(failedWithDecodingError(loaded)) << errorText(loaded);
        // A failed load must leave the file as it was; moving it is the business of the next save.
        EXPECT_EQ(readAll(store.statePath()), c.bytes);

        const WorkspaceState replacement = sampleState(QStringLiteral("after the failure"));
        // The save goes through the same store object that failed to load, because the need to
        // keep the file is remembered there.
        const auto saved = store.save(replacement);
        ASSERT_TRUE(saved) << errorText(saved);
        ASSERT_TRUE(saved->unreadableFileKeptAs);
        const QString aside = *saved->unreadableFileKeptAs;
        EXPECT_EQ(QFileInfo(aside).absolutePath(), QFileInfo(folder).absoluteFilePath());
        EXPECT_TRUE(asideName.match(QFileInfo(aside).fileName()).hasMatch()) << aside.toStdString();
        EXPECT_EQ(test::fileMode(aside), 0600);
        // Comparing to a bool keeps a mismatch from printing both contents, one of which is larger
        // than the file limit.
        EXPECT_TRUE(readAll(aside) == c.bytes);
        // If the file does not decode, value_or supplies a default state, which differs from the
        // replacement, so the check fails instead of reading a missing value.
        EXPECT_EQ(decodeWorkspaceState(readAll(store.statePath())).value_or(WorkspaceState{}),
                  replacement);

        // The first save settled the matter, so the second overwrites a good file in the ordinary
        // way. Keeping that one aside as well would make the count three.
        const auto second = store.save(sampleState(QStringLiteral("second save")));
        ASSERT_TRUE(second) << errorText(second);
        EXPECT_FALSE(second->unreadableFileKeptAs);
        EXPECT_EQ(test::entriesOf(folder).size(), 2); // the workspace file and the one aside
        EXPECT_TRUE(readAll(aside) == c.bytes);
    }
}

// A named pipe (or a link to one) in the file's place fails the load at once instead of waiting
// in open() for a writer before any window shows; the first save keeps it aside, as it keeps any
// unreadable file, and writes a regular file in its place.
TEST_F(WorkspaceStoreTest, NamedPipeFailsTheLoadAtOnceAndIsKeptAside)
{
    struct Case {
        const char *name;
        bool throughLink;
    };
    const Case cases[] = {{"named pipe", false}, {"link to a named pipe", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::ScratchHome home;
        const QString folder = home.dataFolder();
        WorkspacePersistenceStore store(folder);
        QDir().mkpath(folder);
        // In the linked case the pipe has a path of its own and the workspace path is a symbolic
        // link to it, so the store must look at what the link leads to before it opens it for
        // reading.
        const QString pipe
                = c.throughLink ? home.filePath(QStringLiteral("pipe")) : store.statePath();
        ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
        if (c.throughLink) {
            ASSERT_TRUE(QFile::link(pipe, store.statePath()));
        }

        const auto loaded = store.load();
        ASSERT_FALSE(loaded);

        const WorkspaceState replacement = sampleState(QStringLiteral("after the pipe"));
        const auto saved = store.save(replacement);
        ASSERT_TRUE(saved) << errorText(saved);
        ASSERT_TRUE(saved->unreadableFileKeptAs);
        struct stat aside { };
        // lstat describes the entry itself, where stat would follow the link and report a pipe in
        // both cases. It shows that the link was kept as a link.
        ASSERT_EQ(::lstat(QFile::encodeName(*saved->unreadableFileKeptAs).constData(), &aside), 0);
        EXPECT_TRUE(c.throughLink ? S_ISLNK(aside.st_mode) : S_ISFIFO(aside.st_mode));
        const auto again = WorkspacePersistenceStore(folder).load();
        ASSERT_TRUE(again) << errorText(again);
        ASSERT_TRUE(again->has_value());
        EXPECT_EQ(**again, replacement);
    }
}

TEST_F(WorkspaceStoreTest, UnreadableFileIsKeptAsideOnlyWhenASaveReallyReplacesIt)
{
    const QByteArray bad = QByteArrayLiteral("not json");
    writeWorkspaceFile(bad);
    ASSERT_FALSE(m_store.load());

    // A save that fails before writing leaves the bad file where it is, still to be kept aside.
    WorkspaceState huge = sampleState();
    // The text alone is as long as the limit, so with the JSON around it the encoded state is too
    // large. Such a save fails without using up the memory of the failed load: the next save still
    // keeps the bad file.
    huge.conversations[0].messages[0].modelContext
            = QString(WorkspacePersistenceStore::maximumFileBytes, u'a');
    EXPECT_EQ(errorText(m_store.save(huge)), tooLarge);
    EXPECT_EQ(readAll(m_store.statePath()), bad);
    const auto saved = m_store.save(sampleState());
    ASSERT_TRUE(saved) << errorText(saved);
    ASSERT_TRUE(saved->unreadableFileKeptAs);
    EXPECT_EQ(readAll(*saved->unreadableFileKeptAs), bad);

    // Once a load succeeds again, the file is an ordinary one that the next save replaces.
    writeAll(m_store.statePath(), bad);
    ASSERT_FALSE(m_store.load());
    // The good file is written behind the store's back, between two loads. The second load must
    // therefore clear what the first one remembered, or the save below would put a good file
    // aside.
    writeAll(m_store.statePath(), encodeJson(sampleState()));
    ASSERT_TRUE(m_store.load());
    const auto replaced = m_store.save(sampleState(QStringLiteral("new")));
    ASSERT_TRUE(replaced) << errorText(replaced);
    EXPECT_FALSE(replaced->unreadableFileKeptAs);
    // The two entries are the workspace file and the copy from the first half of the test; the
    // second half must add none.
    EXPECT_EQ(test::entriesOf(m_folder).size(), 2);
}

TEST_F(WorkspaceStoreTest, FailedWriteLeavesTheUnreadableFileForTheNextSave)
{
    // An empty array is valid JSON, but a workspace must be an object, so the load fails.
    const QByteArray bad = QByteArrayLiteral("[]");
    writeWorkspaceFile(bad);
    ASSERT_FALSE(m_store.load());

    // A file size limit makes the write of the new content fail.
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &original), 0);
    rlimit limited = original;
    // The encoded state is longer than 64 bytes, so its write cannot finish. Lowering the soft
    // limit alone leaves the hard limit in place, which allows the original value to be restored
    // without privileges.
    limited.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The limit holds for the whole process, so it and the signal handler are restored before the
    // first check of the result. A failing ASSERT returns from the test at once and would
    // otherwise leave both changed for later tests.
    const auto failed = m_store.save(sampleState());
    ::setrlimit(RLIMIT_FSIZE, &original);
    ::signal(SIGXFSZ, oldHandler);
    ASSERT_FALSE(failed);
    EXPECT_EQ(readAll(m_store.statePath()), bad)
            << "nothing moves before the new content is complete";

    const auto saved = m_store.save(sampleState());
    ASSERT_TRUE(saved) << errorText(saved);
    ASSERT_TRUE(saved->unreadableFileKeptAs);
    EXPECT_EQ(readAll(*saved->unreadableFileKeptAs), bad);
    const auto again = m_store.save(sampleState());
    ASSERT_TRUE(again) << errorText(again);
    EXPECT_FALSE(again->unreadableFileKeptAs);
}

TEST_F(WorkspaceStoreTest, LoadKeepsTheLastFiftyConversationsButLeavesTheFileAlone)
{
    WorkspaceState state = sampleState();
    state.conversations.clear();
    for (int i = 0; i < 60; ++i)
        state.conversations.append(test::conversation(QStringLiteral("c%1").arg(i)));
    // The selection names the last conversation, which survives the cut, so trimming gives no
    // reason to change it.
    state.selectedConversationID = state.conversations.last().id;
    const QByteArray bytes = encodeJson(state);
    writeWorkspaceFile(bytes);

    const auto loaded = m_store.load();
    ASSERT_TRUE(loaded) << errorText(loaded);
    ASSERT_TRUE(loaded->has_value());
    const auto &kept = (*loaded)->conversations;
    ASSERT_EQ(kept.size(), WorkspacePersistenceStore::maximumConversations);
    // Of 60 conversations the last 50 stay, those with index 10 to 59, in their old order. The
    // file still holds all 60 afterwards, because load does not write the shortened list back.
    EXPECT_EQ(kept.first().id, state.conversations[10].id);
    EXPECT_EQ(kept.last().id, state.conversations[59].id);
    EXPECT_EQ(readAll(m_store.statePath()), bytes);
}

TEST_F(WorkspaceStoreTest, MigratesTheLegacyChatOnceAndLeavesItsFileUnchanged)
{
    QDir().mkpath(m_folder);
    const QString legacyPath = m_folder + QStringLiteral("/chat-state-v1.json");
    const QByteArray legacy
            = legacyJson({{QStringLiteral("user"), QStringLiteral("  Plan   a trip ")},
                          {QStringLiteral("assistant"), QStringLiteral("Sure.")},
                          {QStringLiteral("user"), QStringLiteral("To Kyoto")}},
                         true, QStringLiteral(" likes tea\n"));
    writeAll(legacyPath, legacy);

    // Migration stamps the conversation with the current time. Reading the clock on both sides of
    // the load gives bounds for that time without fixing its exact value.
    const Date before = codec::now();
    const auto loaded = m_store.load();
    const Date after = codec::now();
    ASSERT_TRUE(loaded) << errorText(loaded);
    ASSERT_TRUE(loaded->has_value());
    const WorkspaceState &state = **loaded;

    EXPECT_EQ(state.version, 1);
    ASSERT_EQ(state.conversations.size(), 1);
    const ConversationThread &thread = state.conversations[0];
    EXPECT_EQ(state.selectedConversationID, thread.id);
    // The title comes from the first user message with its runs of spaces collapsed, while the
    // message itself is only trimmed. "  Plan   a trip " thus gives the title "Plan a trip" and
    // the text "Plan   a trip".
    EXPECT_EQ(thread.title, QStringLiteral("Plan a trip"));
    EXPECT_EQ(test::texts(thread.messages),
              (QStringList{QStringLiteral("Plan   a trip"), QStringLiteral("Sure."),
                           QStringLiteral("To Kyoto")}));
    ASSERT_EQ(thread.messages.size(), 3);
    const Date t = thread.createdAt;
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    EXPECT_EQ(thread.updatedAt, t);
    const QList<Role> roles = {Role::user, Role::assistant, Role::user};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(thread.messages[i].role, roles[i]);
        // The legacy file has no dates, so the messages get t, t + 1 and t + 2, which keeps their
        // order visible in the dates. updatedAt stays at t, earlier than the date of the last
        // message.
        EXPECT_EQ(thread.messages[i].createdAt, t + i);
        EXPECT_FALSE(thread.messages[i].attachmentURL || thread.messages[i].modelContext
                     || thread.messages[i].syncedAttachmentNames);
    }
    // Ids are made up as well, and two messages from the same role must not share one.
    EXPECT_NE(thread.messages[0].id, thread.messages[2].id);
    EXPECT_TRUE(state.memoryEnabled);
    EXPECT_EQ(state.customMemory, QStringLiteral("likes tea"));
    EXPECT_EQ(state.preferences, WorkspacePreferences::defaults());

    EXPECT_EQ(readAll(legacyPath), legacy);
    // No save was called: the load wrote the workspace file itself, with the same private modes
    // that a save gives.
    EXPECT_EQ(test::fileMode(m_store.statePath()), 0600);
    EXPECT_EQ(test::fileMode(m_folder), 0700);

    // The workspace file now wins: a second migration would have made new identities.
    const auto again = WorkspacePersistenceStore(m_folder).load();
    ASSERT_TRUE(again) << errorText(again);
    ASSERT_TRUE(again->has_value());
    EXPECT_EQ(**again, state);
}

TEST_F(WorkspaceStoreTest, MigrationTitlesAndEmptyLegacyChats)
{
    struct Case {
        const char *name;
        QList<QPair<QString, QString>> messages;
        QString title;
        qsizetype count;
    };
    // A title needs a user message with visible text. An assistant message is kept but does not
    // lend its words to the title, and a blank message is dropped altogether. Even a chat with
    // nothing left in it becomes one conversation and is written to disk.
    const QList<Case> cases = {
            {"no user message",
             {{QStringLiteral("assistant"), QStringLiteral("Welcome")}},
             QStringLiteral("新对话"),
             1},
            {"no messages", {}, QStringLiteral("新对话"), 0},
            {"only blank messages",
             {{QStringLiteral("user"), QStringLiteral(" \n ")}},
             QStringLiteral("新对话"),
             0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::ScratchHome home;
        QDir().mkpath(home.dataFolder());
        writeAll(home.dataFolder() + QStringLiteral("/chat-state-v1.json"),
                 legacyJson(c.messages, false, QString()));
        const auto loaded = WorkspacePersistenceStore(home.dataFolder()).load();
        ASSERT_TRUE(loaded) << errorText(loaded);
        ASSERT_TRUE(loaded->has_value());
        ASSERT_EQ((*loaded)->conversations.size(), 1);
        EXPECT_EQ((*loaded)->conversations[0].title, c.title);
        EXPECT_EQ((*loaded)->conversations[0].messages.size(), c.count);
        EXPECT_TRUE(
                QFileInfo::exists(home.dataFolder() + QStringLiteral("/workspace-state-v1.json")));
    }
}

TEST_F(WorkspaceStoreTest, UnreadableLegacyFileFailsTheLoadAndWritesNothing)
{
    QDir().mkpath(m_folder);
    // Version 0 is refused with the legacy format's own error. No workspace file may appear, since
    // it would win over the legacy chat at the next load and hide it.
    writeAll(m_folder + QStringLiteral("/chat-state-v1.json"), legacyJson({}, false, QString(), 0));
    const auto loaded = m_store.load();
    EXPECT_EQ(errorText(loaded), errorText(StoreError(ChatPersistenceError::unsupportedVersion)));
    EXPECT_EQ(test::entriesOf(m_folder), QStringList{QStringLiteral("chat-state-v1.json")});
}

TEST_F(WorkspaceStoreTest, EncodedStateAtTheLimitIsWrittenAndOneByteMoreLeavesThePreviousFile)
{
    ASSERT_TRUE(m_store.save(sampleState()));
    const QByteArray previous = readAll(m_store.statePath());

    // The model context is plain ASCII, so each of its characters adds exactly one byte.
    WorkspaceState state = sampleState();
    // The text is present but empty, so its key and quotes are already counted in the base size
    // below, and what is added later is the text alone.
    state.conversations[0].messages[0].modelContext = QString();
    // The base is measured on the normalised state, the form whose size save compares with the
    // limit. With a base of 1000 and a target of 5000 bytes, for example, 4000 characters are
    // added.
    const qint64 base = encodeJson(WorkspacePersistenceStore::normalized(state)).size();
    struct Case {
        qint64 size;
        std::string expected;
    };
    // The oversized row has to come first: its failure is checked against the bytes of the first
    // save, which the row at the limit then overwrites.
    for (const Case &c : {Case{WorkspacePersistenceStore::maximumFileBytes + 1, tooLarge},
                          Case{WorkspacePersistenceStore::maximumFileBytes, "ok"}}) {
        SCOPED_TRACE(c.size);
        state.conversations[0].messages[0].modelContext = QString(c.size - base, u'c');
        const auto saved = m_store.save(state);
        EXPECT_EQ(errorText(saved), c.expected);
        const QByteArray now = readAll(m_store.statePath());
        if (saved)
            EXPECT_EQ(now.size(), c.size);
        else
            EXPECT_TRUE(now == previous);
        // A refused save must leave nothing behind, neither a temporary file nor a copy kept
        // aside.
        EXPECT_EQ(test::entriesOf(m_folder),
                  QStringList{QStringLiteral("workspace-state-v1.json")});
    }
}

TEST(WorkspaceImportTest, DecodesBackupsWithinTheLimitAndNormalisesThem)
{
    test::ScratchHome home;
    const QByteArray json = encodeJson(sampleState());
    QByteArray version2 = json;
    version2.replace(R"("version":1})", R"("version":2})");
    struct Case {
        const char *name;
        QByteArray bytes;
        std::optional<std::string> expected; // absent: a decoding error
    };
    // Imports follow the same rules as load but take the bytes directly: the limit is inclusive,
    // version 2 has its own error and malformed JSON is a decoding error. The truncated row loses
    // one byte, the closing brace of the document.
    const QList<Case> cases = {
            {"at the limit", test::paddedTo(json, WorkspacePersistenceStore::maximumFileBytes),
             "ok"},
            {"one byte over", test::paddedTo(json, WorkspacePersistenceStore::maximumFileBytes + 1),
             tooLarge},
            {"version 2", version2, unsupportedVersion},
            {"truncated", json.left(json.size() - 1), std::nullopt},
            {"value starting with n",
             QByteArray(json).replace(R"("version":1)", R"("x":n,"version":1)"), std::nullopt},
            {"crossed brackets",
             QByteArray(json).replace(R"("version":1)", R"("x":"a":["b"}],"version":1)"),
             std::nullopt},
            {"deep nesting",
             QByteArray(json).replace(R"("version":1)",
                                      QByteArray("\"x\":" + QByteArray(31000, '[')
                                                 + QByteArray(31000, ']') + ",\"version\":1")),
             std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = WorkspacePersistenceStore::decodeImport(c.bytes);
        if (c.expected)
            EXPECT_EQ(errorText(decoded), *c.expected);
        else
            EXPECT_TRUE(failedWithDecodingError(decoded)) << errorText(decoded);
    }

    WorkspaceState backup = sampleState();
    // Replacing the conversations leaves the old selection pointing at one that is gone.
    // Normalisation trims the title to "big", drops the first 1000 of the 3000 messages so that
    // the newest 2000 remain, and selects the conversation that is there.
    backup.conversations = {test::conversation(
            QStringLiteral("  big  "), test::numberedMessages(QStringLiteral("m"), 0, 3000))};
    const auto decoded = WorkspacePersistenceStore::decodeImport(encodeJson(backup));
    ASSERT_TRUE(decoded) << errorText(decoded);
    ASSERT_EQ(decoded->conversations.size(), 1);
    EXPECT_EQ(decoded->conversations[0].title, QStringLiteral("big"));
    EXPECT_EQ(decoded->conversations[0].messages, backup.conversations[0].messages.sliced(1000));
    // The backup's own selection named a conversation it does not hold.
    EXPECT_EQ(decoded->selectedConversationID, decoded->conversations[0].id);
    // Decoding a backup has no effect on disk: the data folder must still not exist after the
    // imports above.
    EXPECT_FALSE(QFileInfo::exists(home.dataFolder()));
}

// A save killed at any moment leaves either the previous file or the new one, whole.
TEST(WorkspaceStoreCrashTest, KilledSavesNeverLeaveAPartialFile)
{
    test::ScratchHome home;
    const QString folder = home.dataFolder();
    const QString statePath = folder + QStringLiteral("/workspace-state-v1.json");
    const QRegularExpression memoryPattern(QStringLiteral(R"(^state (\d+)$)"));
    qint64 lastState = 0;
    const int rounds = 30;
    for (int round = 1; round <= rounds; ++round) {
        // Each round hands its child a higher starting number, 2000000 in round 2 and 3000000 in
        // round 3, so a state from a later round compares greater than one from an earlier round.
        const qint64 firstState = qint64(round) * 1000000;
        // Odd rounds may kill the child before its first save; even ones wait for that save.
        const bool afterFirstSave = round % 2 == 0;
        // The delay is 0 to 39 ms after the first save in even rounds and 0 to 149 ms after the
        // start in odd ones. Being random, it is put in the trace so that a failure shows when the
        // kill came.
        const int delayMs = int(QRandomGenerator::global()->bounded(afterFirstSave ? 40 : 150));
        SCOPED_TRACE(::testing::Message()
                     << "round " << round << ", killed " << delayMs << " ms after "
                     << (afterFirstSave ? "its first save" : "the start"));

        QProcess child;
        // Errors go straight to the test's own output, while standard output stays readable here,
        // because its first bytes are the sign that even rounds wait for.
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QStringLiteral(NIMBRA_SAVE_LOOP_CHILD), {folder, QString::number(firstState)});
        ASSERT_TRUE(child.waitForStarted(10000));
        if (afterFirstSave) {
            ASSERT_TRUE(child.waitForReadyRead(10000));
        }
        QThread::msleep(delayMs);
        child.kill();
        ASSERT_TRUE(child.waitForFinished(10000));
        // A killed process counts as a crash exit. A normal exit would mean that the child ended
        // before the kill, so the round would have tested no interrupted save.
        ASSERT_EQ(child.exitStatus(), QProcess::CrashExit) << "the child stopped on its own";

        // A missing file is acceptable as long as no earlier round has seen one, since the child
        // may die before its first save is complete. Once a state has been read, the file must be
        // there in each later round.
        if (!QFileInfo::exists(statePath)) {
            ASSERT_EQ(lastState, 0) << "a written workspace file disappeared";
            continue;
        }
        const auto decoded = decodeWorkspaceState(readAll(statePath));
        ASSERT_TRUE(decoded) << decoded.error().reason.toStdString();
        const auto match = memoryPattern.match(decoded->customMemory);
        ASSERT_TRUE(match.hasMatch()) << decoded->customMemory.toStdString();
        const qint64 n = match.captured(1).toLongLong();
        // Equal numbers are fine: the child was then killed before it replaced the file from an
        // earlier round.
        EXPECT_GE(n, lastState);
        // The contents are rebuilt from the number found in the file. A file that mixed the memory
        // of one save with the messages of another would not match.
        const WorkspaceState expected = test::saveLoopState(n);
        ASSERT_EQ(decoded->conversations.size(), 1);
        EXPECT_EQ(test::texts(decoded->conversations[0].messages),
                  test::texts(expected.conversations[0].messages));
        EXPECT_EQ(test::fileMode(statePath), 0600);
        lastState = n;

        // At most the temporary file of the write that was cut short stays behind.
        QStringList others = test::entriesOf(folder);
        others.removeAll(QStringLiteral("workspace-state-v1.json"));
        // The bound is the same in round 30 as in round 1, so leftovers must not pile up: a later
        // save has to clear what an earlier kill left behind.
        EXPECT_LE(others.size(), 1) << others.join(u' ').toStdString();
    }
    // Guards against a run in which no child ever wrote a file, where the checks above would have
    // been skipped each time.
    EXPECT_GT(lastState, 0) << "no round got as far as a complete save";
}

} // namespace
} // namespace nimbra

namespace nimbra {
namespace {

// A save that stops at a step (killed there, or failing there) after a load that found the file
// unreadable: some workspace file exists at every step, the unreadable bytes are never lost, and
// the next save (in a fresh process for a kill) completes the keeping aside.
TEST(WorkspaceStoreKeepAsideTest, ASaveStoppedAtAnyStepLeavesAWorkspaceFile)
{
    const QByteArray bad = QByteArrayLiteral("{\"x\":n}");
    const QString stateName = QStringLiteral("workspace-state-v1.json");
    struct Case {
        const char *name;
        const char *step;
        bool kill; // else the step fails the save
        int asideAfterStop; // aside copies right after the stop
    };
    // The second row is the telling one: with the copy aside already made, the workspace file is
    // still in place, so the old bytes exist under both names until the new content replaces them.
    // A step that fails instead of being killed lets save tidy up, so no copy remains.
    const Case cases[] = {
            {"killed with the content written", "contentWritten", true, 0},
            {"killed with the old file kept aside", "unreadableFileKeptAside", true, 1},
            {"failing with the content written", "contentWritten", false, 0},
            {"failing with the old file kept aside", "unreadableFileKeptAside", false, 0},
    };
    auto asides = [](const QString &folder) {
        return QDir(folder).entryList({QStringLiteral("workspace-state-v1.unreadable-*.json")},
                                      QDir::Files | QDir::Hidden);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::ScratchHome home;
        const QString folder = home.dataFolder();
        QDir().mkpath(folder);
        const QString statePath = folder + u'/' + stateName;
        writeAll(statePath, bad);

        if (c.kill) {
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedChannels);
            child.start(QStringLiteral(NIMBRA_SAVE_STEP_CHILD),
                        {folder, QString::fromLatin1(c.step)});
            ASSERT_TRUE(child.waitForFinished(60000));
            // The test sends no kill here; the child is given the name of the step and must die
            // there by itself. A normal exit means that it was not stopped as planned, and the
            // exit code is printed to help find out why.
            ASSERT_EQ(child.exitStatus(), QProcess::CrashExit) << "exit code " << child.exitCode();
        } else {
            const SaveStep failAt = qstrcmp(c.step, "contentWritten") == 0
                    ? SaveStep::contentWritten
                    : SaveStep::unreadableFileKeptAside;
            // Declared before the store because the callback holds a reference to it, so it must
            // outlive the store.
            bool failed = false;
            WorkspacePersistenceStore store(folder, [&](SaveStep step) -> files::Result {
                // exchange runs only when the step matches, and it returns the old value. The
                // first arrival at the step therefore fails with EIO, and later ones pass, which
                // lets the second save through the same store succeed.
                if (step == failAt && !std::exchange(failed, true))
                    return tl::unexpected(fileSystemError("write", statePath, EIO));
                return {};
            });
            ASSERT_FALSE(store.load());
            ASSERT_FALSE(store.save(test::saveLoopState(7)));
            QStringList left = test::entriesOf(folder);
            // The full listing is compared, so neither the temporary file nor a half-finished copy
            // aside may remain after the failure.
            EXPECT_EQ(left, QStringList{stateName}) << "nothing else is left by a failed save";
            // The same store keeps the file aside with its next save.
            const auto saved = store.save(test::saveLoopState(8));
            ASSERT_TRUE(saved) << errorText(saved);
            ASSERT_TRUE(saved->unreadableFileKeptAs);
            EXPECT_EQ(readAll(*saved->unreadableFileKeptAs), bad);
            continue;
        }

        // Right after the kill the old file is still the workspace file.
        EXPECT_EQ(readAll(statePath), bad);
        const QStringList kept = asides(folder);
        ASSERT_EQ(kept.size(), c.asideAfterStop) << kept.join(u' ').toStdString();
        for (const QString &name : kept)
            EXPECT_EQ(readAll(folder + u'/' + name), bad);

        // The next start finds it unreadable again; its first save keeps it aside and replaces
        // it, and nothing of the interrupted save is left.
        WorkspacePersistenceStore store(folder);
        ASSERT_FALSE(store.load());
        const auto saved = store.save(test::saveLoopState(8));
        ASSERT_TRUE(saved) << errorText(saved);
        ASSERT_TRUE(saved->unreadableFileKeptAs);
        EXPECT_EQ(readAll(*saved->unreadableFileKeptAs), bad);
        const auto loaded = WorkspacePersistenceStore(folder).load();
        ASSERT_TRUE(loaded) << errorText(loaded);
        ASSERT_TRUE(loaded->has_value());
        EXPECT_EQ((*loaded)->customMemory, QStringLiteral("state 8"));
        QStringList others = test::entriesOf(folder);
        others.removeAll(stateName);
        // Apart from the workspace file, what is left must be copies kept aside, so the temporary
        // file of the killed save has to be gone. The number of copies is left open here.
        EXPECT_EQ(others, asides(folder));
    }
}

// Peak memory of decoding a file of many tiny conversations, in a child process per thread count:
// threads share the work, they do not each hold a copy of the document's bookkeeping.
TEST(WorkspaceDecodeMemoryTest, ThreadsDoNotMultiplyTheMemoryOfALoad)
{
    test::ScratchHome home;
    const QString path = home.path() + QStringLiteral("/tiny.json");
    QByteArray json = R"({"conversations":[)";
    const int count = 150000;
    // An entry with its comma takes 100 bytes, so reserving 110 for each covers the list and the
    // closing part without growing the buffer. The file comes to about 15 MB, over the size at
    // which several threads share the work.
    json.reserve(count * 110);
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            json += ',';
        // Counting up from 0x10000000 keeps the first group at eight hex digits, from 10000000 to
        // 100249EF, so the ids are distinct and valid. The selection in the closing part names the
        // first of them.
        json += R"({"createdAt":1,"id":")" + QByteArray::number(0x10000000 + i, 16).toUpper()
                + R"(-0000-4000-8000-000000000000","messages":[],"title":"t","updatedAt":2})";
    }
    json += R"(],"customMemory":"","memoryEnabled":false,"preferences":{"accent":"teal",)"
            R"("appearance":"system","defaultMode":"assistant","responseLanguageCode":"system",)"
            R"("sendKeyBehavior":"returnKey","showTimestamps":false},)"
            R"("selectedConversationID":"10000000-0000-4000-8000-000000000000","version":1})";
    writeAll(path, json);

    // Peak memory is a high-water mark that does not fall again within a process, so two runs in
    // one process could not be told apart. A timeout, a crash or a non-zero exit code gives -1,
    // which the checks for a positive number below turn into a failure.
    auto peakGrowth = [&](int threads) -> qint64 {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QStringLiteral(NIMBRA_DECODE_MEMORY_CHILD), {path, QString::number(threads)});
        if (!child.waitForFinished(120000) || child.exitStatus() != QProcess::NormalExit
            || child.exitCode() != 0)
            return -1;
        return child.readAllStandardOutput().trimmed().toLongLong();
    };
    const qint64 one = peakGrowth(1);
    const qint64 eight = peakGrowth(8);
    ASSERT_GT(one, 0);
    ASSERT_GT(eight, 0);
    // If one thread needs 100 MB, eight may use up to 158 MB. The fixed 8 MB leaves room for what
    // threads cost by themselves, while a full copy of the bookkeeping in each thread would go far
    // beyond the bound.
    EXPECT_LT(double(eight), 1.5 * double(one) + 8e6)
            << "one thread: " << one << " bytes, eight threads: " << eight << " bytes";
}

} // namespace
} // namespace nimbra
