// The composer's attachments and the tools under an answer's picture.
#include "chat/ChatHarness.h"
#include "messages/ImageEditAction.h"

#include <QImage>
#include <QImageReader>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace nimbra {
namespace {

using test::ChatHarness;

// Makes missing parent folders and writes a PNG. The path is returned so that the call can stand
// inside another one. The default of 40 by 30 matters: the image tool tests expect results of 80
// by 60 and 40 by 30 from it.
QString writePicture(const QString &path, QSize size = {40, 30})
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(200, 80, 40));
    EXPECT_TRUE(image.save(path, "PNG"));
    return path;
}

TEST(ChatAttachments, ImportedPhotoIsAPrivateCopyOrTheReasonItIsNot)
{
    // One row per kind of file. The make function puts the file at the given path, or does nothing
    // for the missing one.
    struct Case {
        const char *name;
        std::function<void(const QString &path)> make;
        std::optional<QString> error; // a prefix of the shown text; none: attached
    };
    // Shared start of the failure texts. The missing file is checked against this part alone, so
    // the reason that follows it is left open.
    const QString prefix = u"无法读取这张照片："_s;
    const std::vector<Case> cases = {
            {"a picture", [](const QString &path) { writePicture(path); }, std::nullopt},
            {"not a picture", [](const QString &path) { test::writeAll(path, "no pixels here"); },
             prefix + u"无法解码这张照片。"_s},
            {"over 30 MiB",
             [](const QString &path) {
                 // One byte over the limit: 30 * 1024 * 1024 + 1 = 31457281. The file holds no
                 // picture either, yet the size is the reason expected, so the size has to be
                 // checked before decoding is tried.
                 QFile file(path);
                 ASSERT_TRUE(file.open(QIODevice::WriteOnly));
                 ASSERT_TRUE(file.resize(30 * 1024 * 1024 + 1));
             },
             prefix + u"照片文件不能超过 30 MiB。"_s},
            {"missing", [](const QString &) {}, prefix},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChatHarness harness;
        ChatController &chat = harness.make();
        // The space and the Chinese characters check that such a name passes through unchanged to
        // the attachment.
        const QString path = harness.home.filePath(u"假期 照片.png"_s);
        c.make(path);
        chat.composer().attachImportedPhoto(path);
        if (c.error) {
            // Stops the test before the message is dereferenced below. A failed photo must also
            // leave nothing pending.
            ASSERT_TRUE(chat.generation().errorMessage());
            EXPECT_TRUE(chat.generation().errorMessage()->startsWith(*c.error))
                    << chat.generation().errorMessage()->toStdString();
            EXPECT_TRUE(chat.composer().pendingAttachments().isEmpty());
            continue;
        }
        EXPECT_FALSE(chat.generation().errorMessage());
        ASSERT_EQ(chat.composer().pendingAttachments().size(), 1);
        const PhotoAttachment attached = chat.composer().pendingAttachments().first();
        EXPECT_EQ(attached.filename, u"假期 照片.png"_s);
        EXPECT_TRUE(attached.isImage());
        // The attachment keeps the user's file name, ending in .png, while its path leads to a
        // separate copy that has been encoded as JPEG.
        EXPECT_NE(attached.path, path);
        EXPECT_EQ(QImageReader(attached.path).format(), "jpeg");
    }
}

TEST(ChatAttachments, SuccessfulPhotoClearsAnEarlierError)
{
    ChatHarness harness;
    ChatController &chat = harness.make();
    // No file was made under this name, so the import fails and sets the error that the next photo
    // has to clear.
    chat.composer().attachImportedPhoto(harness.home.filePath(u"missing.png"_s));
    ASSERT_TRUE(chat.generation().errorMessage());
    chat.composer().attachImportedPhoto(writePicture(harness.home.filePath(u"ok.png"_s)));
    EXPECT_FALSE(chat.generation().errorMessage());
    EXPECT_EQ(chat.composer().pendingAttachments().size(), 1);
}

TEST(ChatAttachments, DocumentsAreReadOrNamedAsUnreadable)
{
    struct Case {
        const char *name;
        QStringList files;
        bool hasProject;
        QStringList attached;
        std::optional<QString> error;
    };
    // In the mixed row the readable table is attached all the same, and the error names the other
    // two in the order they were chosen. Cancelling is an empty choice and no error.
    const std::vector<Case> cases = {
            {"a table", {u"表格.csv"_s}, true, {u"表格.csv"_s}, std::nullopt},
            {"a table and two unreadable files",
             {u"broken.pdf"_s, u"表格.csv"_s, u"empty.txt"_s},
             true,
             {u"表格.csv"_s},
             u"以下文件无法读取：broken.pdf、empty.txt"_s},
            {"no project", {u"表格.csv"_s}, false, {}, u"应用缺少项目路径，无法读取文件。"_s},
            {"cancelled", {}, true, {}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChatHarness harness;
        // Has to be set before make(), which creates the controller for this row.
        harness.hasProject = c.hasProject;
        test::writeAll(harness.home.filePath(u"表格.csv"_s), "名称,数量\n苹果,3\n");
        test::writeAll(harness.home.filePath(u"broken.pdf"_s), "%PDF-1.7\nnot really\n");
        // White space only: a file that can be opened but yields no text counts as unreadable.
        test::writeAll(harness.home.filePath(u"empty.txt"_s), " \n\t\n");
        for (const QString &file : c.files)
            harness.panels->filesToOpen.append(harness.home.filePath(file));
        ChatController &chat = harness.make();
        // Three steps: the composer asks for files, the panel double answers with filesToOpen, and
        // finishReading() waits for the reading. Checking earlier could miss the attachments or
        // the error.
        chat.composer().chooseDocument();
        harness.panels->answer();
        harness.finishReading();

        // Exactly one request in each row, also where the project is missing or the choice is
        // cancelled.
        ASSERT_EQ(harness.panels->requests.size(), 1);
        EXPECT_EQ(harness.panels->requests[0].prompt, u"添加文件"_s);
        EXPECT_TRUE(harness.panels->requests[0].multiple);
        // Compares two optionals, so a row without an error also demands that none is set.
        EXPECT_EQ(chat.generation().errorMessage(), c.error);
        QStringList names;
        for (const PhotoAttachment &attachment : chat.composer().pendingAttachments()) {
            names.append(attachment.filename);
            EXPECT_FALSE(attachment.isImage());
            // A document stays the user's own file.
            EXPECT_EQ(attachment.path, harness.home.filePath(attachment.filename));
            EXPECT_TRUE(attachment.documentText->contains(u"苹果"_s));
        }
        EXPECT_EQ(names, c.attached);
    }
}

TEST(ChatAttachments, AQuestionSentWithAPictureAndDocumentsKeepsThemAll)
{
    ChatHarness harness;
    ChatController &chat = harness.make();
    // Attached before the documents, because the checks below take the picture from position 0 and
    // the documents from 1 and 2.
    chat.composer().attachImportedPhoto(writePicture(harness.home.filePath(u"海边.png"_s)));
    test::writeAll(harness.home.filePath(u"清单.md"_s), "护照\n");
    test::writeAll(harness.home.filePath(u"行程.txt"_s), "周五出发\n");
    harness.panels->filesToOpen
            = {harness.home.filePath(u"清单.md"_s), harness.home.filePath(u"行程.txt"_s)};
    chat.composer().chooseDocument();
    harness.panels->answer();
    harness.finishReading();
    // A copy taken before sending, so that the question can be compared with what was pending.
    const QList<PhotoAttachment> pending = chat.composer().pendingAttachments();
    ASSERT_EQ(pending.size(), 3);

    chat.generation().send(u"看看这些"_s);
    ASSERT_TRUE(harness.waitForAnswer(60000));
    EXPECT_FALSE(chat.generation().errorMessage());
    const WorkspaceMessage asked = chat.conversationList().messages().first();
    EXPECT_EQ(asked.imageURL, pending[0].url());
    // What the bubble shows and a sync sends: the picture as a picture, each document by name.
    QList<std::tuple<QUrl, QString, bool>> listed;
    for (const WorkspaceAttachment &attachment : asked.attachments())
        listed.append({attachment.url, attachment.name, attachment.isImage});
    // The picture is listed under the file name of its private copy, not as 海边.png; the documents
    // keep the names the user knows.
    const QList<std::tuple<QUrl, QString, bool>> expected
            = {{pending[0].url(), QFileInfo(pending[0].path).fileName(), true},
               {pending[1].url(), u"清单.md"_s, false},
               {pending[2].url(), u"行程.txt"_s, false}};
    EXPECT_EQ(listed, expected);
    ASSERT_TRUE(asked.modelContext);
    // The documents' text travels in modelContext, apart from the text the user typed.
    EXPECT_TRUE(asked.modelContext->contains(u"护照"_s));
    EXPECT_TRUE(asked.modelContext->contains(u"周五出发"_s));
}

TEST(ChatAttachments, DocumentsAreReadWhileTheWindowGoesOn)
{
    ChatHarness harness;
    // The runtime's Python reads a workbook only once the test lets it; anything else it refuses.
    const QString gate = harness.home.filePath(u"gate"_s);
    // The interpreter is replaced by a shell script, so the test decides when the reading ends and
    // what it yields.
    const QString python = harness.runtime.root() + u"/.venv/bin/python"_s;
    ASSERT_TRUE(QFile::remove(python));
    // With exactly three arguments the script polls every 0.02 seconds until the gate file exists,
    // then prints a header and one row. Any other call ends with status 1.
    test::writeAll(python,
                   "#!/bin/sh\n[ $# -eq 3 ] || exit 1\nwhile [ ! -e '" + QFile::encodeName(gate)
                           + "' ]; do sleep 0.02; done\necho '城市,人口'\necho '杭州,1237'\n");
    // Without the execute permission the script could not be run in the interpreter's place.
    QFile::setPermissions(python, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    // The content does not matter, since the script never looks at the workbook.
    test::writeAll(harness.home.filePath(u"表格.xlsx"_s), "x");
    harness.panels->filesToOpen = {harness.home.filePath(u"表格.xlsx"_s)};
    ChatController &chat = harness.make();

    chat.composer().chooseDocument();
    harness.panels->answer();
    // The call came back while the workbook is still being read.
    EXPECT_TRUE(chat.composer().pendingAttachments().isEmpty());
    EXPECT_FALSE(chat.generation().errorMessage());
    // Written by the same thread that made the call above: had chooseDocument() or answer() waited
    // for the reading, the gate would never open and the test would hang.
    test::writeAll(gate, "");
    harness.finishReading();
    ASSERT_EQ(chat.composer().pendingAttachments().size(), 1);
    EXPECT_EQ(chat.composer().pendingAttachments()[0].filename, u"表格.xlsx"_s);
    EXPECT_TRUE(chat.composer().pendingAttachments()[0].documentText->contains(u"杭州"_s));
    EXPECT_FALSE(chat.generation().errorMessage());
}

// A workbook whose reading waits for the test's gate (the runtime's Python reads it).
struct GatedWorkbook {
    // Set up before the document is chosen: swaps the runtime's Python for a script that waits for
    // the gate, writes the workbook and puts it into the panel's next answer. The gate stays shut
    // until open() is called.
    explicit GatedWorkbook(ChatHarness &harness) : gate(harness.home.filePath(u"gate"_s))
    {
        const QString python = harness.runtime.root() + u"/.venv/bin/python"_s;
        // EXPECT and not ASSERT, because a fatal assertion returns a void value, which a
        // constructor does not allow.
        EXPECT_TRUE(QFile::remove(python));
        test::writeAll(python,
                       "#!/bin/sh\n[ $# -eq 3 ] || exit 1\nwhile [ ! -e '" + QFile::encodeName(gate)
                               + "' ]; do sleep 0.02; done\necho '城市,人口'\necho '杭州,1237'\n");
        QFile::setPermissions(python, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        test::writeAll(harness.home.filePath(u"表格.xlsx"_s), "x");
        harness.panels->filesToOpen = {harness.home.filePath(u"表格.xlsx"_s)};
    }
    // The gate file is not taken away again, so once opened, later readings in the same test pass
    // without waiting.
    void open() const { test::writeAll(gate, ""); }
    QString gate;
};

// A question sent while a chosen document is still being read waits for it and carries it.
TEST(ChatAttachments, AQuestionSentWhileADocumentIsReadCarriesIt)
{
    ChatHarness harness;
    const GatedWorkbook workbook(harness);
    ChatController &chat = harness.make();
    chat.composer().chooseDocument();
    harness.panels->answer();
    EXPECT_TRUE(chat.composer().isReadingDocuments());
    chat.composer().setDraft(u"总结这张表"_s);
    // Without an argument the draft is sent. As the document is still being read, the question is
    // held back: no message appears and no answer is being generated yet.
    chat.generation().send();
    EXPECT_FALSE(chat.generation().isGenerating());
    EXPECT_TRUE(chat.conversationList().messages().isEmpty());

    workbook.open();
    // Nobody calls send() again; the end of the reading has to release the held question by
    // itself.
    ASSERT_TRUE(
            test::waitUntil([&] { return !chat.conversationList().messages().isEmpty(); }, 60000));
    EXPECT_FALSE(chat.composer().isReadingDocuments());
    const WorkspaceMessage asked = chat.conversationList().messages().first();
    EXPECT_EQ(asked.text, u"总结这张表"_s);
    EXPECT_EQ(asked.attachmentName, u"表格.xlsx"_s);
    ASSERT_TRUE(asked.modelContext);
    EXPECT_TRUE(asked.modelContext->contains(u"杭州"_s));
    // Attachment and draft leave the composer with the message, so neither can go out twice.
    EXPECT_TRUE(chat.composer().pendingAttachments().isEmpty());
    EXPECT_TRUE(chat.composer().draft().isEmpty());
    // Lets the answer end before the harness is torn down.
    ASSERT_TRUE(harness.waitForAnswer(60000));
}

// The end of a reading takes back only a reading's own failure: a failed answer's error, with its
// retry, stays.
TEST(ChatAttachments, AReadsEndLeavesAnErrorItDidNotSet)
{
    ChatHarness harness;
    const GatedWorkbook workbook(harness);
    ChatController &chat = harness.make();
    qputenv("NIMBRA_STANDIN_EXIT", "1");
    chat.generation().send(u"会失败"_s);
    ASSERT_TRUE(harness.waitForAnswer());
    // Unset as soon as the answer is in, since the environment outlives this test and would reach
    // later ones.
    qunsetenv("NIMBRA_STANDIN_EXIT");
    // Kept to compare after the reading: the very same error has to remain, not just some error.
    const std::optional<QString> failed = chat.generation().errorMessage();
    ASSERT_TRUE(failed);
    ASSERT_TRUE(chat.generation().canRetryLastResponse());

    chat.composer().chooseDocument();
    harness.panels->answer();
    workbook.open();
    harness.finishReading();
    ASSERT_EQ(chat.composer().pendingAttachments().size(), 1);
    EXPECT_EQ(chat.generation().errorMessage(), failed);
    EXPECT_TRUE(chat.generation().canRetryLastResponse());

    // A reading's own failure is taken back by the next reading that succeeds.
    test::writeAll(harness.home.filePath(u"empty.txt"_s), " \n");
    harness.panels->filesToOpen = {harness.home.filePath(u"empty.txt"_s)};
    chat.composer().chooseDocument();
    harness.panels->answer();
    harness.finishReading();
    EXPECT_EQ(chat.generation().errorMessage(), u"以下文件无法读取：empty.txt"_s);
    // The gate is still open, so the workbook is read without a wait. Its success clears the
    // error, because this time a reading had set it.
    harness.panels->filesToOpen = {harness.home.filePath(u"表格.xlsx"_s)};
    chat.composer().chooseDocument();
    harness.panels->answer();
    harness.finishReading();
    EXPECT_FALSE(chat.generation().errorMessage());
}

TEST(ChatAttachments, RemovingDeletesAPictureCopyButNeverADocument)
{
    ChatHarness harness;
    const QString document = harness.home.filePath(u"notes.md"_s);
    test::writeAll(document, "# 笔记\n内容\n");
    harness.panels->filesToOpen = {document};
    ChatController &chat = harness.make();
    // Attached first, so the picture is at position 0 and the document at position 1.
    chat.composer().attachImportedPhoto(writePicture(harness.home.filePath(u"photo.png"_s)));
    chat.composer().chooseDocument();
    harness.panels->answer();
    harness.finishReading();
    ASSERT_EQ(chat.composer().pendingAttachments().size(), 2);
    const PhotoAttachment picture = chat.composer().pendingAttachments()[0];
    const PhotoAttachment text = chat.composer().pendingAttachments()[1];

    chat.composer().removePendingAttachment(codec::newUuid()); // unknown: nothing
    EXPECT_EQ(chat.composer().pendingAttachments().size(), 2);
    // The attachment's path is the user's own file, so removing it may only shorten the list.
    chat.composer().removePendingAttachment(text.id);
    EXPECT_TRUE(QFile::exists(document));
    chat.composer().removePendingAttachment(picture.id);
    // Only the private copy is deleted; the picture the user chose stays where it was.
    EXPECT_FALSE(QFile::exists(picture.path));
    EXPECT_TRUE(QFile::exists(harness.home.filePath(u"photo.png"_s)));
    EXPECT_TRUE(chat.composer().pendingAttachments().isEmpty());
}

TEST(ChatAttachments, SeveralChosenPhotosReportEveryFailure)
{
    struct Case {
        const char *name;
        QStringList files; // "ok" names are pictures, the others are not
        // How many attachments are left; for a row with both kinds, a failure must not stop the
        // good pictures.
        qsizetype attached;
        std::optional<QString> error;
    };
    // With several files chosen, the failures are gathered into one message, each with its name
    // and its reason, in the order chosen. A single file gets the wording used for one photo,
    // without a name.
    const std::vector<Case> cases = {
            {"a failure before a success",
             {u"坏的.png"_s, u"ok-1.png"_s},
             1,
             u"以下照片无法读取：坏的.png（无法解码这张照片。）"_s},
            {"two failures around a success",
             {u"a.png"_s, u"ok-1.png"_s, u"b.png"_s},
             1,
             u"以下照片无法读取：a.png（无法解码这张照片。）、b.png（无法解码这张照片。）"_s},
            {"all fine", {u"ok-1.png"_s, u"ok-2.png"_s}, 2, std::nullopt},
            {"one picture keeps its own words",
             {u"a.png"_s},
             0,
             u"无法读取这张照片：无法解码这张照片。"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChatHarness harness;
        for (const QString &file : c.files) {
            const QString path = harness.home.filePath(file);
            if (file.startsWith(u"ok"_s))
                writePicture(path);
            else
                test::writeAll(path, "no pixels here");
            harness.panels->filesToOpen.append(path);
        }
        ChatController &chat = harness.make();
        // An earlier error is planted so that the row without failures proves it is cleared, and
        // the other rows prove it is replaced.
        chat.generation().setErrorMessage(u"之前的错误"_s);
        chat.composer().choosePhoto();
        harness.panels->answer();
        // No finishReading() comes before this: photos, unlike documents, are dealt with by the
        // time answer() returns.
        EXPECT_EQ(chat.composer().pendingAttachments().size(), c.attached);
        EXPECT_EQ(chat.generation().errorMessage(), c.error);
    }
}

TEST(ChatAttachments, RemovingDeletesOnlyFilesInsideThisRunsPhotoFolder)
{
    ChatHarness harness;
    ChatController &chat = harness.make();
    // The folder has to exist first, because the link is made inside it.
    ASSERT_TRUE(harness.photos.prepareSession());
    const QString folder = harness.photos.directory();
    // Pictures that reach the list by other roads than the normaliser: each is the user's file.
    const QString outside = writePicture(harness.home.filePath(u"mine.png"_s));
    // Starts with the folder's path but ends two levels above it, so a plain comparison of the
    // beginning would wrongly take it for a file of this run.
    const QString climbing = folder + u"/../../mine-too.png"_s;
    writePicture(climbing);
    // The link lies inside the folder while its target does not; the target has to survive.
    const QString linked = folder + u"/link.png"_s;
    const QString target = writePicture(harness.home.filePath(u"target.png"_s));
    ASSERT_TRUE(QFile::link(target, linked));
    // Gives a path such as "session-X-other/x.png", which shares the folder's whole name as its
    // beginning. Only a comparison that includes the separator tells the two apart.
    const QString sibling = writePicture(folder + u"-other/x.png"_s); // a folder named like ours
    const QString own = writePicture(folder + u"/own.png"_s);
    // attachCapturedPhoto() takes each path as it is, which is what brings files from outside into
    // the list.
    for (const QString &path : {outside, climbing, linked, sibling, own})
        chat.composer().attachCapturedPhoto(path);
    ASSERT_EQ(chat.composer().pendingAttachments().size(), 5);

    // The loop runs over a copy, since each removal changes the composer's own list.
    const QList<PhotoAttachment> pending = chat.composer().pendingAttachments();
    for (const PhotoAttachment &attachment : pending)
        chat.composer().removePendingAttachment(attachment.id);
    EXPECT_TRUE(chat.composer().pendingAttachments().isEmpty());
    EXPECT_TRUE(QFile::exists(outside));
    EXPECT_TRUE(QFile::exists(climbing));
    EXPECT_TRUE(QFile::exists(target));
    EXPECT_TRUE(QFile::exists(sibling));
    EXPECT_FALSE(QFile::exists(own)) << "this run's own copy goes";
}

// An answer with a picture in the data folder, as the image model leaves it.
class ChatImageTools : public ::testing::Test {
protected:
    // Leaves the selected conversation with exactly one message, the answer with its picture. The
    // counts in the tests below start from there: an added reply makes two, a request and its
    // reply make three.
    void SetUp() override
    {
        picture = writePicture(harness.home.dataFolder()
                               + u"/Generated Images/Nimbra-图片-A.png"_s);
        answer.role = WorkspaceMessage::Role::assistant;
        answer.text = u"已生成图片。"_s;
        answer.attachmentURL = QUrl::fromLocalFile(picture);
        answer.attachmentName = u"Nimbra-图片-A.png"_s;
        answer.attachmentIsImage = true;
        chat.conversationList().appendMessage(answer,
                                              chat.conversationList().selectedConversationID());
    }

    // Declared before chat, which make() takes from it. The harness owns the controller, so chat
    // is valid as long as the harness keeps it.
    ChatHarness harness;
    ChatController &chat = harness.make();
    QString picture;
    WorkspaceMessage answer;
};

TEST_F(ChatImageTools, UpscaleAddsATwiceAsLargeCopyToTheConversation)
{
    chat.generation().handleImageEdit(answer, ImageEditAction::upscale);
    // The enlarging runs as a job, so the reply turns up some time after the call.
    ASSERT_TRUE(
            test::waitUntil([&] { return chat.conversationList().messages().size() == 2; }, 20000));
    const WorkspaceMessage reply = chat.conversationList().messages().last();
    EXPECT_EQ(reply.role, WorkspaceMessage::Role::assistant);
    EXPECT_EQ(reply.text, u"已生成 2 倍高清图片。"_s);
    EXPECT_EQ(reply.attachmentIsImage, true);
    ASSERT_TRUE(reply.attachmentURL);
    const QString path = reply.attachmentURL->toLocalFile();
    EXPECT_EQ(QFileInfo(path).absolutePath(), harness.home.dataFolder() + u"/Generated Images"_s);
    // A fresh UUID in the name gives each result its own file, so the original beside it is not
    // overwritten.
    EXPECT_TRUE(
            QRegularExpression(u"^Nimbra-图片-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\.png$"_s)
                    .match(*reply.attachmentName)
                    .hasMatch())
            << reply.attachmentName->toStdString();
    // Twice the 40 by 30 pixels of the fixture's picture in each direction.
    EXPECT_EQ(QImage(path).size(), QSize(80, 60));
    // The reply has to be in the saved state too, not just in the conversation shown.
    EXPECT_EQ(harness.saved().conversations.last().messages.size(), 2);
}

TEST_F(ChatImageTools, UpscaleOfAnUnreadablePictureShowsTheError)
{
    // The file still exists, so the action is started and fails only on decoding. A file that is
    // gone is a different case, in which nothing happens at all.
    test::writeAll(picture, "not a picture any more");
    chat.generation().handleImageEdit(answer, ImageEditAction::upscale);
    ASSERT_TRUE(
            test::waitUntil([&] { return chat.generation().errorMessage().has_value(); }, 20000));
    EXPECT_EQ(*chat.generation().errorMessage(), u"无法处理这张图片，请重试。"_s);
    // Still the fixture's one message: a failure adds no reply.
    EXPECT_EQ(chat.conversationList().messages().size(), 1);
}

TEST_F(ChatImageTools, RemoveContentPreparesTheComposerWithAPrivateCopy)
{
    // The request is a counter, so the check compares it with its earlier value; one action must
    // add exactly one.
    const qint64 focus = chat.composer().composerFocusRequest();
    chat.generation().handleImageEdit(answer, ImageEditAction::removeContent);
    EXPECT_EQ(chat.composer().mode(), AnswerMode::image);
    // The draft is the beginning of a sentence which the user completes, so nothing is sent yet.
    EXPECT_EQ(chat.composer().draft(), u"删除图片中的："_s);
    EXPECT_EQ(chat.composer().composerFocusRequest(), focus + 1);
    ASSERT_EQ(chat.composer().pendingAttachments().size(), 1);
    const PhotoAttachment pending = chat.composer().pendingAttachments().first();
    EXPECT_EQ(pending.filename, u"Nimbra-图片-A.png"_s);
    EXPECT_TRUE(pending.isImage());
    // The composer deletes its own picture copies on removal, so it must not be handed the
    // conversation's file itself.
    EXPECT_NE(pending.path, picture);

    // Taking the picture off the composer must leave the conversation's picture alone.
    chat.composer().removePendingAttachment(pending.id);
    EXPECT_FALSE(QFile::exists(pending.path));
    EXPECT_TRUE(QFile::exists(picture));
}

TEST_F(ChatImageTools, RemoveWatermarkAsksTheImageModelWithThePicture)
{
    // The model has to be in place before the action asks for it.
    harness.placeImageModel();
    chat.generation().handleImageEdit(answer, ImageEditAction::removeWatermark);
    // Unlike removing content, this action sends at once: the request already stands at position
    // 1, behind the fixture's answer.
    EXPECT_TRUE(chat.generation().isGenerating());
    ASSERT_EQ(chat.conversationList().messages().size(), 2);
    const WorkspaceMessage request = chat.conversationList().messages()[1];
    EXPECT_EQ(request.role, WorkspaceMessage::Role::user);
    EXPECT_EQ(request.text, u"去除这张图片中的水印。"_s);
    // The request points to the conversation's picture itself, not to a copy.
    EXPECT_EQ(request.imageURL, QUrl::fromLocalFile(picture));

    ASSERT_TRUE(harness.waitForAnswer(60000));
    EXPECT_FALSE(chat.generation().errorMessage())
            << chat.generation().errorMessage()->toStdString();
    ASSERT_EQ(chat.conversationList().messages().size(), 3);
    const WorkspaceMessage reply = chat.conversationList().messages()[2];
    ASSERT_TRUE(reply.attachmentURL);
    // The stand-in image script edits the input picture and keeps the prompt in the result.
    const QImage result(reply.attachmentURL->toLocalFile());
    EXPECT_EQ(result.size(), QSize(40, 30));
    // The prompt is longer than the text in the bubble: it also asks to leave everything else
    // unchanged. It is read back from the text stored in the picture under "Description".
    EXPECT_EQ(result.text(u"Description"_s), u"去除这张图片中的水印，保持其他内容不变。"_s);
}

TEST_F(ChatImageTools, NothingHappensWithoutAPictureOrWhileAnswering)
{
    // The same answer, except that its URL names a file which was never made.
    WorkspaceMessage gone = answer;
    gone.attachmentURL = QUrl::fromLocalFile(harness.home.filePath(u"gone.png"_s));
    // Runs through all values of the enum, so an action added later is covered as well.
    for (ImageEditAction action : allCases<ImageEditAction>()) {
        SCOPED_TRACE(toRaw(action).toStdString());
        chat.generation().handleImageEdit(gone, action);
        EXPECT_EQ(chat.composer().mode(), AnswerMode::assistant);
        EXPECT_TRUE(chat.composer().draft().isEmpty());
        EXPECT_TRUE(chat.composer().pendingAttachments().isEmpty());
        EXPECT_FALSE(chat.generation().isGenerating());
    }

    // An answer that hangs keeps the controller generating.
    qputenv("NIMBRA_STANDIN_HANG", "1");
    chat.generation().send(u"你好"_s);
    ASSERT_TRUE(chat.generation().isGenerating());
    // Counted after send(), so the question is included and any message beyond this would come
    // from an action.
    const auto messages = chat.conversationList().messages().size();
    // This answer has its picture, so only the running generation can be what holds the actions
    // back.
    for (ImageEditAction action : allCases<ImageEditAction>())
        chat.generation().handleImageEdit(answer, action);
    EXPECT_EQ(chat.composer().mode(), AnswerMode::assistant);
    EXPECT_TRUE(chat.composer().pendingAttachments().isEmpty());
    chat.generation().cancelGeneration();
    // Taken back for the tests that follow in this process.
    qunsetenv("NIMBRA_STANDIN_HANG");
    // Once every job has ended and posted its result, an upscale would have added its answer.
    ASSERT_TRUE(harness.jobs.waitForAll(std::chrono::milliseconds(20000)));
    // The jobs have ended by now, but what they posted to this thread is delivered only here.
    QCoreApplication::processEvents();
    EXPECT_EQ(chat.conversationList().messages().size(), messages);
}

} // namespace
TEST(ChatAttachments, ADialogAnsweredAfterTheControllerWentDoesNothing)
{
    ChatHarness harness;
    const QString notes = harness.home.filePath(u"notes.md"_s);
    test::writeAll(notes, "# 笔记\n内容\n");
    // Both choosers share this list, so the late answer offers a real picture and a readable
    // document: a controller that still reacted would have something to work on.
    harness.panels->filesToOpen = {writePicture(harness.home.filePath(u"photo.png"_s)), notes};
    ChatController &chat = harness.make();
    chat.composer().choosePhoto();
    chat.composer().chooseDocument();
    chat.backups().exportConversations();
    chat.backups().chooseConversationBackup();
    // Nothing has been answered yet, so all four dialogs still hold their callbacks when the
    // controller goes.
    EXPECT_EQ(harness.panels->waiting(), 4);

    // Destroys the controller, so the reference chat must not be used after this line.
    harness.controller.reset();
    const QString late = harness.home.filePath(u"late.json"_s);
    harness.panels->saveLocation = late;
    // All four callbacks run now, without their controller. Only the export leaves a trace to look
    // for: it would have written the file at saveLocation.
    harness.panels->answer();
    harness.finishReading();
    EXPECT_FALSE(QFile::exists(late));
}

} // namespace nimbra
