// Backups: the three exports, reading a backup, the confirmation step and its limits.
#include "chat/ChatHarness.h"
#include "storage/ConversationExporter.h"
#include "storage/WorkspaceJson.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDesktopServices>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace nimbra {
namespace {

using test::ChatHarness;

// Wrong format, unsupported version, excess size, a folder and a missing path are expected to show
// this same text, so the reading test compares against one constant.
const QString unreadable = u"无法读取这个 Nimbra 备份；请选择有效的 .json 或 .md 文件。"_s;

// Roles alternate starting with the user, and texts are numbered from 1: two messages give a user
// "第 1 条" and an assistant "第 2 条". The id is left to the type's default, and the tests below rely
// on separate calls giving different ids.
ConversationThread conversation(const QString &title, int messages)
{
    ConversationThread result{.title = title};
    for (int i = 0; i < messages; ++i)
        result.messages.append(WorkspaceMessage{
                .role = i % 2 ? WorkspaceMessage::Role::assistant : WorkspaceMessage::Role::user,
                .text = title + u" 第 "_s + QString::number(i + 1) + u" 条"_s});
    return result;
}

// Titles count from 1, so the entry at index 0 is "已有 1".
QList<ConversationThread> conversations(int count, int messagesEach)
{
    QList<ConversationThread> list;
    for (int i = 0; i < count; ++i)
        list.append(conversation(u"已有 "_s + QString::number(i + 1), messagesEach));
    return list;
}

// Writes the workspace the controller will load.
void seed(ChatHarness &harness, const QList<ConversationThread> &list, bool memoryEnabled = false)
{
    // Call this before harness.make(), because the controller reads the saved state when it is
    // made. The list must not be empty, since its first entry becomes the selected conversation.
    WorkspacePreferences preferences;
    preferences.showTimestamps = true;
    ASSERT_TRUE(harness.store->save(WorkspaceState{.conversations = list,
                                                   .selectedConversationID = list.first().id,
                                                   .memoryEnabled = memoryEnabled,
                                                   .customMemory = u"喜欢简短的回答"_s,
                                                   .preferences = preferences}));
}

// Keeps the order of the list, so comparing two results checks both which conversations are
// present and where they stand.
QList<QUuid> ids(const QList<ConversationThread> &list)
{
    QList<QUuid> result;
    for (const auto &item : list)
        result.append(item.id);
    return result;
}

TEST(ChatBackups, ExportsWriteTheirFileOrSayTheyCouldNot)
{
    // One row per export. Each run goes through a failing write, a cancelled dialog and a
    // successful write on the same controller, and `check` sees the bytes of the last one.
    struct Case {
        const char *name;
        void (ConversationBackups::*run)();
        QString extension;
        QString prompt;
        // A function rather than a string, because the name for the current conversation depends
        // on the title the controller has loaded.
        std::function<QString(const ChatController &)> proposedName;
        QString failure;
        std::function<void(const ChatController &, const QByteArray &)> check;
    };
    // The expected text is built from the conversations the controller holds, so it covers what
    // was loaded and not merely what was seeded.
    const auto markdownOf = [](const ChatController &chat, int index) {
        return ConversationExporter::markdown(chat.conversationList().conversations()[index])
                .toUtf8();
    };
    const std::vector<Case> cases = {
            {"current conversation", &ConversationBackups::exportCurrentConversation, u".md"_s,
             u"导出"_s,
             [](const ChatController &chat) {
                 // The result already carries the ".md" ending, so it is compared with the
                 // proposed name as it stands.
                 return ConversationExporter::safeFilename(
                         chat.conversationList().activeConversation().title);
             },
             u"无法导出当前对话，请选择其他位置后重试。"_s,
             [&](const ChatController &chat, const QByteArray &bytes) {
                 EXPECT_EQ(bytes, markdownOf(chat, 0)); // the first one is selected
             }},
            {"ticked conversations", &ConversationBackups::exportSelectedConversations, u".md"_s,
             u"备份"_s, [](const ChatController &) { return u"Nimbra-批量备份.md"_s; },
             u"无法备份所选对话，请选择其他位置后重试。"_s,
             [&](const ChatController &chat, const QByteArray &bytes) {
                 // In list order, whatever order they were ticked in.
                 EXPECT_EQ(bytes, markdownOf(chat, 0) + "\n\n---\n\n" + markdownOf(chat, 2));
                 // A successful backup leaves selection mode and drops the ticks, whereas the
                 // failed attempt before it had to keep both of them.
                 EXPECT_FALSE(chat.conversationList().isSelectingConversations());
                 EXPECT_TRUE(chat.conversationList().selectedConversationIDs().isEmpty());
             }},
            {"all conversations", &ConversationBackups::exportConversations, u".json"_s, u"导出"_s,
             [](const ChatController &) { return u"Nimbra-对话导出.json"_s; },
             u"无法导出对话，请选择其他位置后重试。"_s,
             [](const ChatController &chat, const QByteArray &bytes) {
                 // Reads the export back through the decoder for imports, so the comparisons below
                 // prove a full round trip, including the conversation without messages and the
                 // text with special characters.
                 const auto state = WorkspacePersistenceStore::decodeImport(bytes);
                 ASSERT_TRUE(state);
                 EXPECT_EQ(state->conversations, chat.conversationList().conversations());
                 EXPECT_EQ(state->selectedConversationID,
                           chat.conversationList().selectedConversationID());
                 EXPECT_EQ(state->customMemory, chat.workspaceSettings().customMemory());
                 EXPECT_EQ(state->preferences, chat.workspaceSettings().preferences());
                 // Laid out for people, with the keys of each object sorted.
                 EXPECT_TRUE(bytes.startsWith(
                         "{\n  \"conversations\" : [\n    {\n      \"createdAt\" : "));
                 // Matches the second conversation, whose messages are cleared below: an empty
                 // array stays on one line.
                 EXPECT_TRUE(bytes.contains("\n      \"messages\" : [],\n"));
                 // The object ends the file, with no newline after the closing brace.
                 EXPECT_TRUE(bytes.endsWith("\n  \"version\" : 1\n}"));
                 QStringList keys;
                 const auto lines = QString::fromUtf8(bytes).split(u'\n');
                 // Exactly two spaces before the quote pick out the top-level keys, as nested ones
                 // are indented further. Line breaks inside message texts are escaped in JSON, so
                 // they cannot produce a line that matches by accident.
                 const QRegularExpression topLevel(u"^  \"(\\w+)\" : "_s);
                 for (const QString &line : lines) {
                     if (const auto match = topLevel.match(line); match.hasMatch())
                         keys.append(match.captured(1));
                 }
                 // The keys are collected in file order, so this checks the sorting as well as the
                 // set of names.
                 EXPECT_EQ(keys,
                           (QStringList{u"conversations"_s, u"customMemory"_s, u"memoryEnabled"_s,
                                        u"preferences"_s, u"selectedConversationID"_s,
                                        u"version"_s}));
             }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChatHarness harness;
        QList<ConversationThread> list = conversations(3, 2);
        // Gives the JSON check its empty array, and the conversation is also the one left
        // unticked.
        list[1].messages.clear();
        // Quote, backslash and line break need escaping in JSON, and the emoji lies outside the
        // 16-bit range and takes a surrogate pair in a QString.
        list[2].messages[0].text = u"引号 \" 斜杠 / 反斜杠 \\ 换行\n第二行 😀"_s;
        seed(harness, list);
        ChatController &chat = harness.make();
        // Ticks the third conversation before the first, the reverse of list order, so the backup
        // would come out wrong if it followed the order of ticking.
        chat.conversationList().beginConversationSelection(list[2].id);
        chat.conversationList().toggleConversationSelection(list[0].id);

        // The parent folder does not exist, so the write fails after the user has picked a place.
        harness.panels->saveLocation
                = harness.home.filePath(u"no such folder/backup"_s) + c.extension;
        (chat.backups().*c.run)();
        // The request is merely recorded until this call delivers the user's choice, so each run
        // of an export needs its own answer before the results are checked.
        harness.panels->answer();
        EXPECT_EQ(chat.generation().errorMessage(), c.failure);
        EXPECT_EQ(chat.conversationList().selectedConversationIDs().size(),
                  2); // kept for another try
        ASSERT_EQ(harness.panels->requests.size(), 1);
        EXPECT_EQ(harness.panels->requests[0].prompt, c.prompt);
        EXPECT_EQ(harness.panels->requests[0].proposedName, c.proposedName(chat));

        // With no location the dialog counts as cancelled. The error of the first attempt must
        // still be there afterwards: cancelling neither clears nor replaces it.
        harness.panels->saveLocation.reset(); // cancelled: nothing changes
        (chat.backups().*c.run)();
        harness.panels->answer();
        EXPECT_EQ(chat.generation().errorMessage(), c.failure);

        const QString path = harness.home.filePath(u"backup"_s) + c.extension;
        // The target already exists, so the export has to replace it completely: the bytes are
        // compared exactly, and leftovers of the old text would show. The mode must also end as
        // 0600, readable and writable by the owner alone.
        test::writeAll(path, "an older backup");
        harness.panels->saveLocation = path;
        (chat.backups().*c.run)();
        harness.panels->answer();
        // Success clears the message left by the failed attempt.
        EXPECT_FALSE(chat.generation().errorMessage());
        EXPECT_EQ(test::fileMode(path), 0600);
        c.check(chat, test::readAll(path));
    }
}

// The dialog answers later: what happens meanwhile never changes which conversation is written,
// and a title from elsewhere never steers the proposed name.
TEST(ChatBackups, ExportWritesTheConversationChosenUnderACleanName)
{
    ChatHarness harness;
    QList<ConversationThread> list = conversations(2, 2);
    // Has a path that climbs out of the folder, a colon, and more characters than the proposed
    // name will keep.
    list[0].title = u"../../.config/autostart/x:y"_s + QString(50, u'长');
    seed(harness, list);
    ChatController &chat = harness.make();
    ASSERT_EQ(chat.conversationList().selectedConversationID(), list[0].id);

    const QString path = harness.home.filePath(u"chosen.md"_s);
    harness.panels->saveLocation = path;
    chat.backups().exportCurrentConversation();
    ASSERT_EQ(harness.panels->requests.size(), 1);
    const QString proposed = harness.panels->requests[0].proposedName;
    // The leading dots and slashes disappear, and the inner "/" and ":" become "-".
    // "config-autostart-x-y" is 20 characters, so 40 of the 50 "长" fit into a stem of 60, and
    // ".md" comes on top.
    EXPECT_EQ(proposed, u"config-autostart-x-y"_s + QString(40, u'长') + u".md"_s);

    // While the dialog is open: another conversation is selected and a reply reaches the chosen
    // one.
    chat.conversationList().selectConversation(list[1].id);
    const WorkspaceMessage late{.role = WorkspaceMessage::Role::assistant, .text = u"迟到的回答"_s};
    chat.conversationList().appendMessage(late, list[0].id);
    harness.panels->answer();

    EXPECT_FALSE(chat.generation().errorMessage());
    // Looked up by id, so the check does not depend on where the conversation stands after the new
    // message.
    const int row = chat.conversationList().rowOf(list[0].id);
    ASSERT_GE(row, 0);
    const ConversationThread written = chat.conversationList().conversations().at(row);
    // Two seeded messages plus the late one. The export fixes which conversation is written when
    // it is requested, but takes its content when the dialog answers, so the late reply is in the
    // file.
    ASSERT_EQ(written.messages.size(), 3);
    EXPECT_EQ(test::readAll(path), ConversationExporter::markdown(written).toUtf8());
}

TEST(ChatBackups, ChoosingABackupReadsItOrShowsOneFixedText)
{
    // Kept outside the cases because its id is compared later: reading the markdown back must give
    // the same id, not a new one.
    const ConversationThread single = conversation(u"备份的对话"_s, 2);
    const QByteArray markdown = ConversationExporter::markdown(single).toUtf8();
    // One message in the first conversation and two in the second give the "2 段对话，3 条消息" of the
    // readable case. The version is the one thing the refused case changes on purpose.
    const auto workspace = [](qint64 version) {
        QList<ConversationThread> list = {conversation(u"甲"_s, 1), conversation(u"乙"_s, 2)};
        return encodeJson(WorkspaceState{
                .version = version, .conversations = list, .selectedConversationID = list[0].id});
    };
    struct Case {
        const char *name;
        QString file;
        std::function<void(const QString &path)> write;
        std::optional<QString> summary; // none: unreadable
    };
    // The returned function holds its own copy of the content, as it runs later, when the case's
    // turn comes.
    const auto bytes = [](const QByteArray &content) {
        return [content](const QString &path) { test::writeAll(path, content); };
    };
    QByteArray notUtf8 = markdown;
    // The byte 0xff never occurs in valid UTF-8. The rest is the markdown that the first case
    // reads successfully, so the encoding alone makes this one unreadable.
    notUtf8.insert(notUtf8.indexOf("备份"), "\xff");
    const std::vector<Case> cases = {
            {"markdown", u"backup.md"_s, bytes(markdown), u"1 段对话，2 条消息"_s},
            {"markdown, capital extension", u"backup.MD"_s, bytes(markdown),
             u"1 段对话，2 条消息"_s},
            {"json", u"backup.json"_s, bytes(workspace(1)), u"2 段对话，3 条消息"_s},
            {"json of a newer version", u"backup.json"_s, bytes(workspace(2)), std::nullopt},
            {"corrupt json", u"backup.json"_s, bytes(R"({"version":1,"conversations":[)"),
             std::nullopt},
            {"markdown that is not UTF-8", u"backup.md"_s, bytes(notUtf8), std::nullopt},
            {"markdown without a conversation", u"backup.md"_s, bytes("随便写的一段话\n"),
             std::nullopt},
            {"over 64 MiB", u"backup.json"_s,
             [](const QString &path) {
                 QFile file(path);
                 ASSERT_TRUE(file.open(QIODevice::WriteOnly));
                 // One byte above the limit. Resizing sets the length without the test having to
                 // build that much content in memory.
                 ASSERT_TRUE(file.resize(WorkspacePersistenceStore::maximumFileBytes + 1));
             },
             std::nullopt},
            {"a folder", u"folder.json"_s, [](const QString &path) { QDir().mkpath(path); },
             std::nullopt},
            {"missing", u"gone.json"_s, [](const QString &) {}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChatHarness harness;
        // Memory is switched on here so that the markdown cases can show that this setting is
        // carried into the pending state.
        seed(harness, conversations(1, 1), true);
        ChatController &chat = harness.make();
        EXPECT_EQ(chat.backups().pendingImportSummary(), u"没有可导入的对话。"_s);
        // A readable backup first, so that a failure has something to clear.
        test::writeAll(harness.home.filePath(u"earlier.md"_s), markdown);
        harness.panels->filesToOpen = {harness.home.filePath(u"earlier.md"_s)};
        chat.backups().chooseConversationBackup();
        harness.panels->answer();
        ASSERT_TRUE(chat.backups().isConfirmingImport());

        const QString path = harness.home.filePath(c.file);
        c.write(path);
        harness.panels->filesToOpen = {path};
        chat.backups().chooseConversationBackup();
        harness.panels->answer();
        // The last request is the one to look at, since the earlier backup already asked for a
        // file once.
        EXPECT_EQ(harness.panels->requests.last().prompt, u"选择备份"_s);
        EXPECT_FALSE(harness.panels->requests.last().multiple);
        // A failed read must also drop the backup that was waiting. Otherwise the user would see
        // an error and could still confirm the earlier file.
        if (!c.summary) {
            EXPECT_EQ(chat.generation().errorMessage(), unreadable);
            EXPECT_FALSE(chat.backups().pendingImportedState());
            EXPECT_FALSE(chat.backups().isConfirmingImport());
            EXPECT_EQ(chat.backups().pendingImportSummary(), u"没有可导入的对话。"_s);
            continue;
        }
        EXPECT_FALSE(chat.generation().errorMessage());
        EXPECT_TRUE(chat.backups().isConfirmingImport());
        EXPECT_EQ(chat.backups().pendingImportSummary(), *c.summary);
        ASSERT_TRUE(chat.backups().pendingImportedState());
        // Ignores case so that "backup.MD" goes through these checks too.
        if (c.file.endsWith(u".md"_s, Qt::CaseInsensitive)) {
            // One conversation; the memory and the settings stay the current ones.
            const WorkspaceState &pending = *chat.backups().pendingImportedState();
            EXPECT_EQ(ids(pending.conversations), QList<QUuid>{single.id});
            EXPECT_EQ(pending.selectedConversationID, single.id);
            EXPECT_TRUE(pending.memoryEnabled);
            EXPECT_EQ(pending.customMemory, chat.workspaceSettings().customMemory());
            EXPECT_EQ(pending.preferences, chat.workspaceSettings().preferences());
        }
    }
}

// A backup of `list`, chosen and waiting for confirmation.
void choose(ChatHarness &harness, const QList<ConversationThread> &list)
{
    // Needs a controller already made by harness.make() and a list that is not empty. The backup
    // names its first conversation as selected, which lets the tests show that an import does not
    // follow that choice.
    const QString path = harness.home.filePath(u"backup.json"_s);
    test::writeAll(path,
                   encodeJson(WorkspaceState{.conversations = list,
                                             .selectedConversationID = list.first().id}));
    harness.panels->filesToOpen = {path};
    harness.controller->backups().chooseConversationBackup();
    harness.panels->answer();
    ASSERT_TRUE(harness.controller->backups().isConfirmingImport());
}

TEST(ChatBackups, ConfirmAddsOnlyNewConversationsAndSelectsTheLastOne)
{
    ChatHarness harness;
    const QList<ConversationThread> existing = conversations(2, 2);
    seed(harness, existing, true);
    ChatController &chat = harness.make();

    // Same id, different title. Conversations are matched by id, so this one counts as known and
    // the title already in the workspace stays.
    ConversationThread copy = existing[1];
    copy.title = u"备份里的旧标题"_s;
    const ConversationThread c = conversation(u"丙"_s, 1), d = conversation(u"丁"_s, 3);
    // The backup holds one known conversation and lists `c` twice. `c` and `d` are each added
    // once, and the selection goes to `d`, the last one added, although the last entry is `c` and
    // the backup itself names `copy`.
    choose(harness, {copy, c, d, c});
    chat.backups().confirmConversationImport();
    EXPECT_EQ(ids(chat.conversationList().conversations()),
              (QList<QUuid>{existing[0].id, existing[1].id, c.id, d.id}));
    EXPECT_EQ(chat.conversationList().conversations()[1].title, existing[1].title);
    EXPECT_EQ(chat.conversationList().selectedConversationID(), d.id);
    EXPECT_FALSE(chat.backups().pendingImportedState());
    EXPECT_FALSE(chat.backups().isConfirmingImport());
    EXPECT_TRUE(chat.workspaceSettings().memoryEnabled());
    // The merge must reach the saved workspace too, not just the lists in memory.
    const WorkspaceState saved = harness.saved();
    EXPECT_EQ(saved.conversations, chat.conversationList().conversations());
    EXPECT_EQ(saved.selectedConversationID, d.id);

    // Nothing new: the selection stays.
    chat.conversationList().selectConversation(existing[0].id);
    // Both are known by now, `c` from the import above, so the count stays at four.
    choose(harness, {c, existing[1]});
    chat.backups().confirmConversationImport();
    EXPECT_EQ(chat.conversationList().conversations().size(), 4);
    EXPECT_EQ(chat.conversationList().selectedConversationID(), existing[0].id);

    // Cancelled: nothing comes in, and a later confirmation has nothing to add.
    choose(harness, {conversation(u"戊"_s, 1)});
    chat.backups().cancelConversationImport();
    EXPECT_FALSE(chat.backups().pendingImportedState());
    EXPECT_FALSE(chat.backups().isConfirmingImport());
    // With nothing pending, confirming leaves the list as it is.
    chat.backups().confirmConversationImport();
    EXPECT_EQ(chat.conversationList().conversations().size(), 4);
}

TEST(ChatBackups, ImportNeverPushesOutWhatIsThere)
{
    struct Case {
        const char *name;
        int existing;
        int existingMessages;
        QList<int> backupMessages; // per conversation of the backup
        QList<int> added; // indices into the backup
        QString summary; // what the confirmation says of the backup
    };
    // With 49 conversations one more fits, with 50 none. In the message case 1990 + 20 is too
    // many, 1990 + 5 = 1995 fits, 6 more would make 2001, and 4 more make 1999. So a conversation
    // that does not fit is left out whole, and smaller ones after it still get their chance. The
    // summary counts the entire backup, 20 + 5 + 6 + 4 = 35 messages, and then says how many
    // conversations stay out.
    const std::vector<Case> cases = {
            {"one place left",
             49,
             1,
             {1, 1, 1},
             {0},
             u"3 段对话，3 条消息，其中 2 段超出保存上限，不会导入"_s},
            {"no place left",
             50,
             1,
             {1},
             {},
             u"1 段对话，1 条消息，其中 1 段超出保存上限，不会导入"_s},
            {"message budget",
             1,
             1990,
             {20, 5, 6, 4},
             {1, 3},
             u"4 段对话，35 条消息，其中 2 段超出保存上限，不会导入"_s},
            {"everything fits", 3, 10, {10, 10}, {0, 1}, u"2 段对话，20 条消息"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChatHarness harness;
        const QList<ConversationThread> existing = conversations(c.existing, c.existingMessages);
        seed(harness, existing);
        ChatController &chat = harness.make();
        QList<ConversationThread> backup;
        for (int messages : c.backupMessages)
            backup.append(conversation(u"备份 "_s + QString::number(backup.size()), messages));
        choose(harness, backup);
        EXPECT_EQ(chat.backups().pendingImportSummary(), c.summary);
        // Remembered before confirming, because the selection must stay put when nothing can be
        // added.
        const QUuid selected = chat.conversationList().selectedConversationID();
        chat.backups().confirmConversationImport();

        // Existing conversations come first in their old order, followed by the added ones in the
        // order of the backup.
        QList<QUuid> expected = ids(existing);
        for (int index : c.added)
            expected.append(backup[index].id);
        EXPECT_EQ(ids(chat.conversationList().conversations()), expected);
        // No existing conversation may lose messages to make room for imported ones.
        for (qsizetype i = 0; i < existing.size(); ++i)
            EXPECT_EQ(chat.conversationList().conversations()[i].messages, existing[i].messages);
        EXPECT_EQ(chat.conversationList().selectedConversationID(),
                  c.added.isEmpty() ? selected : backup[c.added.last()].id);
        EXPECT_LE(chat.conversationList().messageCount(),
                  WorkspacePersistenceStore::maximumMessages);
    }
}

TEST(ChatBackups, RevealShowsTheWorkspaceFileOnceItIsWritten)
{
    ChatHarness harness;
    ChatController &chat = harness.make();
    // Changes the workspace right before the reveal, so there is something that still has to be
    // written.
    chat.conversationList().newConversation();
    chat.backups().revealDataFolder();
    EXPECT_EQ(harness.revealed, QStringList{harness.store->statePath()});
    // Read without waiting: the reveal itself waited for the write.
    const auto loaded = WorkspacePersistenceStore(harness.home.dataFolder()).load();
    // Both levels are checked, the result of loading and the state inside it, before the state is
    // used.
    ASSERT_TRUE(loaded && *loaded);
    // Nothing was seeded: one conversation is there from the start and newConversation() added the
    // other.
    EXPECT_EQ((*loaded)->conversations.size(), 2);
}

// A file manager on the session bus, on a connection of its own as the desktop's would be. Its
// answers come from this thread's event loop, so a caller that waits for them waits in vain.
class StandInFileManager : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    bool refuses = false;
    QStringList shown;

public slots:
    // The slot is exported under its own name, so the name and both parameter types have to match
    // the D-Bus call, even though the second argument is not used.
    void ShowItems(const QStringList &uris, const QString &)
    {
        // Recorded before the refusal, so the test can see the request in both cases.
        shown += uris;
        // The error takes the place of the normal empty reply that the bus connection sends when
        // the slot returns.
        if (refuses)
            sendErrorReply(QDBusError::Failed, u"cannot show"_s);
    }
};

// What the fallback opens, instead of a real application.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // Has to be a slot taking a QUrl, because QDesktopServices calls its handler by name.
    void open(const QUrl &url) { opened.append(url); }
};

TEST(ChatReveal, TheFileManagerIsAskedWithoutWaitingForItsAnswer)
{
    const QString service = u"org.freedesktop.FileManager1"_s;
    if (!QDBusConnection::sessionBus().isConnected())
        GTEST_SKIP() << "no session bus";
    if (QDBusConnection::sessionBus().interface()->isServiceRegistered(service))
        GTEST_SKIP() << "a real file manager runs on this bus";
    OpenedUrls fallback;
    // Catches file URLs for the whole process, so the fallback is recorded and no application
    // starts. It stays in place across both cases and is removed at the end.
    QDesktopServices::setUrlHandler(u"file"_s, &fallback, "open");
    struct Case {
        const char *name;
        bool refuses;
    } const cases[] = {{"shown", false}, {"refused: the folder opens", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The recorder is shared by both cases, while the file manager is created anew for each.
        fallback.opened.clear();
        StandInFileManager manager;
        manager.refuses = c.refuses;
        {
            // The inner scope drops this handle early. A named bus connection closes once the last
            // QDBusConnection referring to it is gone, so a handle still alive at the disconnect
            // below would keep it open.
            QDBusConnection own = QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                                                u"stand-in-file-manager"_s);
            // The object is registered before the service name, so whoever finds the name also
            // finds the object.
            ASSERT_TRUE(own.registerObject(u"/org/freedesktop/FileManager1"_s, &manager,
                                           QDBusConnection::ExportAllSlots));
            ASSERT_TRUE(own.registerService(service));
        }
        test::ScratchHome home;
        // The space and the Chinese characters make the encoding visible: the file manager must
        // receive a fully encoded URI, with the space as "%20".
        const QString file = home.filePath(u"Nimbra 对话.json"_s);
        ChatServices::revealInFileManager(file);
        // The call came back at once: the file manager answers from this thread's event loop,
        // and nothing gave up on it and opened the folder meanwhile.
        EXPECT_TRUE(manager.shown.isEmpty());
        EXPECT_TRUE(fallback.opened.isEmpty());
        ASSERT_TRUE(test::waitUntil([&] { return !manager.shown.isEmpty(); }));
        EXPECT_EQ(manager.shown,
                  QStringList{QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded)});
        if (c.refuses) {
            // The refusal travels back as a second message, so the fallback needs a wait of its
            // own. It opens the folder that holds the file, once.
            ASSERT_TRUE(test::waitUntil([&] { return !fallback.opened.isEmpty(); }));
            EXPECT_EQ(fallback.opened, QList<QUrl>{QUrl::fromLocalFile(home.path())});
        }
        // Gives up the service name, so that the next case can register it again.
        QDBusConnection::disconnectFromBus(u"stand-in-file-manager"_s);
    }
    QDesktopServices::unsetUrlHandler(u"file"_s);
}

} // namespace
} // namespace nimbra

#include "ChatBackupsTest.moc"
