// The chat's pickers in the real window: each opens a window-modal file dialog and returns at once;
// a path typed into the dialog and Return bring the file in. The dialog speaks Chinese, shows its
// columns and starts in the folder last used.
#include "app/shell/AppShell.h"
#include "app/shell/FileDialogPanels.h"
#include "app/shell/ShellHarness.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeView>
#include <QImage>
#include <QLineEdit>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

using namespace nimbra;
using namespace Qt::StringLiterals;

namespace {

// Whether the dialog is gone; its deletion was posted when it answered.
bool deleted(const QPointer<QFileDialog> &dialog)
{
    return test::waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return dialog.isNull();
    });
}

QFileDialog *openPanel(RootWindow *window)
{
    QFileDialog *found = nullptr;
    test::waitUntil([&] {
        for (QFileDialog *dialog : window->findChildren<QFileDialog *>(u"filePanel"_s)) {
            if (dialog->isVisible())
                found = dialog;
        }
        return found != nullptr;
    });
    return found;
}

// Types `path` into the dialog's name field and presses Return, as the user would.
void pick(QFileDialog *dialog, const QString &path)
{
    auto *name = dialog->findChild<QLineEdit *>(u"fileNameEdit"_s);
    ASSERT_NE(name, nullptr);
    // The user works in the dialog: it is the active window, its name field has the focus.
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
    name->setFocus();
    ASSERT_TRUE(test::waitUntil([&] { return name->hasFocus(); }));
    name->clear();
    QTest::keyClicks(name, path);
    QTest::keyClick(name, Qt::Key_Return);
}

TEST(FileDialogPanelsX11Test, ThePickersOpenRealDialogsAndBringTheFileIn)
{
    test::ShellHarness harness;
    RootWindow *window = harness.makeWindow();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    ChatController *chat = window->controller();

    const QString photo = harness.home.filePath(u"photo.png"_s);
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    ASSERT_TRUE(picture.save(photo));
    const QString notes = harness.home.filePath(u"notes.md"_s);
    test::writeAll(notes, "# 笔记\n苹果三个\n");
    const QString exported = harness.home.filePath(u"export.json"_s);

    struct Case {
        const char *name;
        std::function<void()> ask;
        QString path;
        std::function<bool()> arrived;
    };
    const Case cases[] = {
            {"photo", [&] { chat->composer().choosePhoto(); }, photo,
             [&] {
                 const auto &pending = chat->composer().pendingAttachments();
                 return pending.size() == 1 && pending[0].filename == u"photo.png"_s;
             }},
            {"document", [&] { chat->composer().chooseDocument(); }, notes,
             [&] {
                 const auto &pending = chat->composer().pendingAttachments();
                 return pending.size() == 2 && pending[1].filename == u"notes.md"_s
                         && pending[1].documentText->contains(u"苹果"_s);
             }},
            {"export", [&] { chat->backups().exportConversations(); }, exported,
             [&] { return QFile::exists(exported); }},
            {"import", [&] { chat->backups().chooseConversationBackup(); }, exported,
             [&] { return chat->backups().isConfirmingImport(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.ask();
        // The request came back at once; the dialog waits over the window without a nested loop.
        EXPECT_FALSE(c.arrived());
        QPointer<QFileDialog> dialog = openPanel(window);
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
        pick(dialog, c.path);
        EXPECT_TRUE(test::waitUntil(c.arrived, 20000));
        EXPECT_TRUE(deleted(dialog)) << "deleted once answered";
        EXPECT_FALSE(chat->generation().errorMessage());
    }

    // Escape cancels: nothing is attached.
    chat->composer().choosePhoto();
    QPointer<QFileDialog> dialog = openPanel(window);
    ASSERT_TRUE(dialog);
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_TRUE(deleted(dialog));
    EXPECT_EQ(chat->composer().pendingAttachments().size(), 2);
}

} // namespace

TEST(FileDialogPanelsX11Test, TheDialogSpeaksChineseShowsEveryColumnAndStartsWhereTheLastOneEnded)
{
    ASSERT_TRUE(AppShell::loadQtTranslations()) << "Qt's translations are installed";
    test::ShellHarness harness;
    RootWindow *window = harness.makeWindow();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    ChatController *chat = window->controller();
    const QString folder = harness.home.filePath(u"pictures"_s); // typed: ASCII
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString photo = folder + u"/photo.png"_s;
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    ASSERT_TRUE(picture.save(photo));

    chat->composer().choosePhoto();
    QPointer<QFileDialog> dialog = openPanel(window);
    ASSERT_TRUE(dialog);
    // Qt's own words in Chinese.
    auto *buttons = dialog->findChild<QDialogButtonBox *>(u"buttonBox"_s);
    ASSERT_NE(buttons, nullptr);
    ASSERT_NE(buttons->button(QDialogButtonBox::Cancel), nullptr);
    EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), u"取消"_s);
    auto *lookIn = dialog->findChild<QLabel *>(u"lookInLabel"_s);
    ASSERT_NE(lookIn, nullptr);
    EXPECT_NE(lookIn->text(), u"Look in:"_s);
    // The detail view shows its last column, the date, whole.
    auto *list = dialog->findChild<QTreeView *>(u"treeView"_s);
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(list->isVisible());
    QHeaderView *header = list->header();
    const int last = header->logicalIndex(header->count() - 1);
    EXPECT_LE(header->sectionViewportPosition(last) + header->sectionSize(last),
              list->viewport()->width());
    EXPECT_GE(header->sectionSize(last), header->sectionSizeHint(last));
    EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(QDir::homePath()).canonicalPath())
            << "the first time";
    pick(dialog, photo);
    ASSERT_TRUE(test::waitUntil([&] { return chat->composer().pendingAttachments().size() == 1; }));
    ASSERT_TRUE(deleted(dialog));

    // The next dialog starts in the folder of the last pick, also in a window made anew.
    EXPECT_EQ(harness.defaults.string(FileDialogPanels::lastFolderKey), folder);
    chat->composer().chooseDocument();
    dialog = openPanel(window);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->directory().absolutePath(), folder);
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_TRUE(deleted(dialog));
}
