/*
 * Builds attachment views from messages that point at files in a scratch folder, and checks which
 * rows appear, how large the pictures are, what the buttons report and which files may be opened.
 * The fixture writes programs and launchers under both plain and misleading names. Rows are read
 * back through object names in the layout, buttons are found by those names and clicked, and
 * callbacks collect the outcome in lists to compare.
 */
#include "messages/ui/MessageAttachmentView.h"

#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLayout>
#include <QTest>

#include <gtest/gtest.h>

using namespace nimbra;

namespace {

class MessageAttachmentViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The two shapes meet different limits when scaled down: this one is bound by its width,
        // the tall one by its height.
        QImage wide(1600, 1000, QImage::Format_RGB32);
        wide.fill(Qt::darkCyan);
        ASSERT_TRUE(wide.save(path("wide.png")));
        QImage tall(300, 900, QImage::Format_RGB32);
        tall.fill(Qt::darkYellow);
        ASSERT_TRUE(tall.save(path("tall.jpg")));
        test::writeAll(path("notes.txt"), "plain notes\n");
        test::writeAll(path("tool.sh"), "#!/bin/sh\necho hi\n");
        QFile::setPermissions(path("tool.sh"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                      | QFileDevice::ExeOwner);
        // The suffix says text, so only the permission bits or the content can tell that this is a
        // program.
        test::writeAll(path("run.txt"), "#!/bin/sh\necho hi\n");
        QFile::setPermissions(path("run.txt"), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        const QByteArray entry = "[Desktop Entry]\nType=Application\nName=x\nExec=sh -c true\n";
        test::writeAll(path("launcher.desktop"), entry);
        test::writeAll(path("photo.txt.desktop.bak"), entry);
        test::writeAll(path("disguised"), entry);
        // report.pdf becomes the link and run.txt its target, so a check that stops at the link's
        // own name would take it for a document.
        QFile::link(path("run.txt"), path("report.pdf"));
        QDir(m_home.path()).mkdir(QStringLiteral("folder"));
    }

    QString path(const char *name) const { return m_home.filePath(QString::fromLatin1(name)); }
    QUrl url(const char *name) const { return QUrl::fromLocalFile(path(name)); }
    static WorkspaceAttachment attachment(const QUrl &url, const char *name, bool image)
    {
        WorkspaceAttachment a;
        a.url = url;
        a.name = QString::fromUtf8(name);
        a.isImage = image;
        return a;
    }
    // Lists the object names of the rows in layout order. Each layout item must hold a widget,
    // because a spacer or nested layout would give a null pointer here.
    static QStringList rows(const MessageAttachmentView &view)
    {
        QStringList names;
        for (int i = 0; i < view.layout()->count(); ++i)
            names << view.layout()->itemAt(i)->widget()->objectName();
        return names;
    }

    test::ScratchHome m_home;
};

} // namespace

TEST_F(MessageAttachmentViewTest, RowsFollowTheAttachmentsThenTheSyncedNames)
{
    // The first attachment sits in the message's own fields; the additional ones follow in list
    // order, then the synced names.
    WorkspaceMessage message;
    message.role = WorkspaceMessage::Role::assistant;
    message.attachmentURL = url("wide.png");
    message.attachmentName = QStringLiteral("wide.png");
    message.attachmentIsImage = true;
    message.additionalAttachments = QList<WorkspaceAttachment>{
            attachment(url("gone.txt"), "已删除的文件.txt", false),
            attachment(url("tall.jpg"), "tall.jpg", true),
            attachment(url("gone.png"), "gone.png", true),
            attachment(url("notes.txt"), "notes.txt", true), // marked a picture, not one
            attachment(QUrl(QStringLiteral("https://example.com/x.png")), "x.png", true),
    };
    message.syncedAttachmentNames
            = QStringList{QStringLiteral("<b>手机.heic</b>"), QStringLiteral("b.pdf")};
    QList<ImageEditAction> chosen;
    MessageAttachmentView view(message, [&](ImageEditAction action) { chosen << action; });
    // wide.png gives a picture row plus tools, gone.txt a file card although it is missing, and
    // tall.jpg a picture row plus tools. The other three are marked as pictures but are a missing
    // file, a text file and a web address, so they give no row. The two synced names become the
    // placeholders.
    EXPECT_EQ(rows(view),
              (QStringList{QStringLiteral("pictureRow"), QStringLiteral("imageTools"),
                           QStringLiteral("fileCard"), QStringLiteral("pictureRow"),
                           QStringLiteral("imageTools"), QStringLiteral("syncedPlaceholder"),
                           QStringLiteral("syncedPlaceholder")}));

    const auto pictures = view.findChildren<QAbstractButton *>(QStringLiteral("pictureRow"));
    ASSERT_EQ(pictures.size(), 2);
    // Both fit in 360 by 260 with their proportions kept: 1600x1000 at width 360 is 360 * 1000 /
    // 1600 = 225 high, and 300x900 at height 260 is 260 * 300 / 900 = 86.67, cut to 86 wide.
    EXPECT_EQ(pictures[0]->sizeHint(), QSize(360, 225));
    EXPECT_EQ(pictures[1]->sizeHint(), QSize(86, 260));
    EXPECT_EQ(pictures[0]->accessibleName(), u"打开已发送的照片");

    const auto tools
            = view.findChildren<QAbstractButton *>(QStringLiteral("imageTool-removeWatermark"));
    ASSERT_EQ(tools.size(), 2);
    // The callback receives just the action, so clicks under different pictures land in the one
    // list in click order.
    tools[1]->click();
    view.findChildren<QAbstractButton *>(QStringLiteral("imageTool-upscale"))[0]->click();
    EXPECT_EQ(chosen,
              (QList<ImageEditAction>{ImageEditAction::removeWatermark, ImageEditAction::upscale}));

    const auto placeholders = view.findChildren<QWidget *>(QStringLiteral("syncedPlaceholder"));
    EXPECT_EQ(placeholders[0]->accessibleName(),
              u"<b>手机.heic</b>，来自另一台设备 · 文件内容未同步");

    message.role = WorkspaceMessage::Role::user;
    MessageAttachmentView userView(message, [&](ImageEditAction action) { chosen << action; });
    EXPECT_FALSE(rows(userView).contains(QStringLiteral("imageTools"))) << "no tools for a user";
    message.role = WorkspaceMessage::Role::assistant;
    // Again an assistant's message, but with no callback to receive an action the tools are left
    // out.
    MessageAttachmentView withoutAction(message);
    EXPECT_FALSE(rows(withoutAction).contains(QStringLiteral("imageTools")));

    MessageAttachmentView empty(WorkspaceMessage{});
    EXPECT_EQ(empty.rowCount(), 0);
    EXPECT_TRUE(empty.isHidden()) << "no rows and no space";
}

TEST_F(MessageAttachmentViewTest, OpensOnlyLocalFilesThatAreNeitherProgramsNorLaunchers)
{
    struct Case {
        const char *what;
        QUrl url;
        bool opens;
    };
    const Case cases[] = {
            {"a local document", url("notes.txt"), true},
            {"a local picture", url("wide.png"), true},
            {"a missing file", url("gone.txt"), false},
            {"a web address", QUrl(QStringLiteral("https://example.com/notes.txt")), false},
            {"a file on another host", QUrl(QStringLiteral("file://server/share/notes.txt")),
             false},
            {"an executable", url("tool.sh"), false},
            {"an executable named like text", url("run.txt"), false},
            {"a link to an executable", url("report.pdf"), false},
            {"a desktop entry", url("launcher.desktop"), false},
            {"a desktop entry by content", url("disguised"), false},
            {"a folder", url("folder"), false},
            {"nimbra's own link", QUrl(QStringLiteral("nimbra://wechat-analyze")), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(MessageAttachmentView::canOpen(c.url), c.opens) << c.what;

    WorkspaceMessage message;
    message.attachmentURL = url("notes.txt");
    message.attachmentName = QStringLiteral("notes.txt");
    message.attachmentIsImage = false;
    message.additionalAttachments = QList<WorkspaceAttachment>{
            attachment(url("run.txt"), "run.txt", false),
            attachment(url("launcher.desktop"), "launcher.desktop", false),
            attachment(url("gone.txt"), "gone.txt", false)};
    MessageAttachmentView view(message);
    QList<QUrl> opened;
    // Records the targets instead of handing them to the desktop, and has to be set before the
    // first click.
    view.setUrlOpener([&](const QUrl &target) { opened << target; });
    const auto cards = view.findChildren<QAbstractButton *>(QStringLiteral("fileCard"));
    ASSERT_EQ(cards.size(), 4) << "every file gets its card, a missing one too";
    for (QAbstractButton *card : cards) {
        EXPECT_EQ(card->accessibleName(), u"打开文件");
        card->click();
    }
    // Four cards were clicked but one URL arrives: the executable, the launcher and the missing
    // file never reach the opener.
    EXPECT_EQ(opened, QList<QUrl>{url("notes.txt")});
}
