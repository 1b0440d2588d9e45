// The whole road on a real display: the real window with its pane and sidebar, the stand-in
// runtime answering as a child process, and an owner signed in to a real account service. The
// prompt is typed and sent with the keyboard, as a person would.

#include "../app/shell/ShellHarness.h"

#include "chat/Composer.h"
#include "chat/ConversationListModel.h"
#include "chat/Generation.h"
#include "chat/WorkspaceSettings.h"
#include "platform/ClipboardText.h"
#include "sidebar/ui/ConversationListView.h"
#include "sidebar/ui/ConversationSidebar.h"
#include "sidebar/ui/SidebarDialogs.h"
#include "messages/ui/MessageAttachmentView.h"
#include "messages/ui/RichAssistantMessage.h"
#include "workspace/ComposerPanel.h"
#include "workspace/ConversationEmptyState.h"
#include "workspace/EnhancementButton.h"
#include "workspace/ErrorRecoveryBanner.h"
#include "workspace/GenerationStatusCard.h"
#include "workspace/MessageRow.h"
#include "workspace/MessageTimeline.h"
#include "workspace/PendingAttachmentsBar.h"
#include "workspace/WorkspacePane.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QInputMethodEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPdfWriter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>

namespace nimbra::test {
namespace {

constexpr auto standInReply = "这是离线替身运行时的固定回答";

// What the stand-in streams as its thinking when deep thinking is asked for.
constexpr auto standInThinking = "离线替身运行时没有模型可以思考";
// The local runtime's message for a run that failed.
constexpr auto runtimeFailure = "本地模型暂时无法完成请求，请重试。";

// Chinese text arrives as an input method's commit, as it does when a person types it.
void typeText(QWidget *widget, const QString &text)
{
    QInputMethodEvent commit;
    commit.setCommitString(text);
    QCoreApplication::sendEvent(widget, &commit);
}

QString accessibleText(QWidget *widget, QAccessible::Text kind)
{
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(widget);
    return accessible ? accessible->text(kind) : QString();
}

// A one-page PDF of `lines`, drawn in a CJK font so that its text reads back from the glyphs.
void writePdf(const QString &path, const QStringList &lines)
{
    QPdfWriter writer(path);
    QPainter painter(&writer);
    painter.setFont(QFont(QStringLiteral("Noto Sans CJK SC"), 14));
    for (qsizetype line = 0; line < lines.size(); ++line)
        painter.drawText(QPointF(200, 400 + 400 * line), lines[line]);
}

class ChatWindowE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness.defaults.setValue(RootWindow::firstRunSetupKey, true);
        // The app's own clipboard, as the composition root gives it.
        harness.customize = [](ChatServices &services) { services.copyText = &putTextOnClipboard; };
        window = harness.makeWindow();
        ASSERT_TRUE(harness.signIn(window));
        window->resize(1100, 760);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        window->activateWindow();
        ASSERT_TRUE(waitUntil([&] { return window->isActiveWindow(); }, 10000));
        ASSERT_TRUE(window->isShowingWorkspace());
        timeline = window->findChild<MessageTimeline *>();
        editor = window->findChild<QPlainTextEdit *>(QStringLiteral("messageEditor"));
        ASSERT_NE(timeline, nullptr);
        ASSERT_NE(editor, nullptr);
    }

    void TearDown() override
    {
        qputenv("NIMBRA_STANDIN_DELAY", "0");
        qunsetenv("NIMBRA_STANDIN_EXIT");
        qunsetenv("NIMBRA_STANDIN_GATE");
        // A run still held at the gate goes on, so that the window can end.
        openGate();
    }

    // The stand-in's next runs hold at a gate (after their thinking, else after their first
    // piece) until openGate().
    void closeGate()
    {
        QFile::remove(gatePath());
        qputenv("NIMBRA_STANDIN_GATE", QFile::encodeName(gatePath()));
    }
    void openGate() { writeAll(gatePath(), QByteArray()); }
    QString gatePath() const { return harness.home.filePath(QStringLiteral("gate")); }

    // From now on every command line the app gives the stand-in is logged with the message the
    // stand-in reads from its file, one JSON object a line, before the stand-in runs it. Returns
    // the log's path.
    QString recordRuntimeCommands()
    {
        const QString bin = harness.runtime.root() + QStringLiteral("/.venv/bin");
        const QString real = bin + QStringLiteral("/nimbra-stand-in");
        const QString log = harness.home.filePath(QStringLiteral("runtime-commands.jsonl"));
        const QString launcher = bin + QStringLiteral("/nimbra");
        EXPECT_TRUE(QFile::copy(launcher, real));
        const auto literal = [](const QString &text) {
            // A JSON string is a Python string literal too.
            const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
            return array.mid(1, array.size() - 2);
        };
        QByteArray script = R"(#!/usr/bin/python3
import json, os, sys
message = None
for argument in sys.argv[1:]:
    if argument.startswith("--message-file="):
        with open(argument[len("--message-file="):], encoding="utf-8") as file:
            message = file.read()
with open(@LOG@, "a", encoding="utf-8") as log:
    log.write(json.dumps({"arguments": sys.argv[1:], "message": message},
                         ensure_ascii=False) + "\n")
os.execv(@REAL@, [@REAL@] + sys.argv[1:])
)";
        // Put in place at once: a capability check may start the launcher meanwhile.
        const QString recording = launcher + QStringLiteral(".recording");
        writeAll(recording, script.replace("@LOG@", literal(log)).replace("@REAL@", literal(real)));
        QFile::setPermissions(recording,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                      | QFileDevice::ExeOwner);
        EXPECT_EQ(::rename(QFile::encodeName(recording).constData(),
                           QFile::encodeName(launcher).constData()),
                  0);
        return log;
    }

    struct RuntimeCommand {
        QStringList arguments;
        QString message; // what the stand-in read from its message file
    };
    QList<RuntimeCommand> runtimeCommands(const QString &log) const
    {
        QList<RuntimeCommand> commands;
        for (const QByteArray &line : readAll(log).split('\n')) {
            if (line.isEmpty())
                continue;
            const QJsonObject command = QJsonDocument::fromJson(line).object();
            commands.append({command.value(u"arguments").toVariant().toStringList(),
                             command.value(u"message").toString()});
        }
        return commands;
    }

    // Picks `path` in the file dialog the window shows, as a person does: the path typed into
    // the dialog's name field, then Return. False when no dialog came.
    bool pickInFileDialog(const QString &path)
    {
        QPointer<QFileDialog> dialog;
        waitUntil(
                [&] {
                    for (QFileDialog *shown :
                         window->findChildren<QFileDialog *>(QStringLiteral("filePanel"))) {
                        if (shown->isVisible())
                            dialog = shown;
                    }
                    return !dialog.isNull();
                },
                20000);
        if (!dialog)
            return false;
        EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
        auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        if (!name)
            return false;
        dialog->activateWindow();
        if (!QTest::qWaitForWindowActive(dialog))
            return false;
        name->setFocus();
        if (!waitUntil([&] { return name->hasFocus(); }, 10000))
            return false;
        name->clear();
        // Typed through the input method: the path holds Chinese.
        typeText(name, path);
        QTest::keyClick(name, Qt::Key_Return);
        // Gone once it has answered (its deletion is posted).
        if (!waitUntil(
                    [&] {
                        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                        return dialog.isNull();
                    },
                    20000))
            return false;
        // The display has no window manager to hand the window its focus back.
        window->activateWindow();
        return QTest::qWaitForWindowActive(window);
    }

    template<typename T = QAbstractButton>
    T *control(const char *name) const
    {
        auto *found = window->findChild<T *>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    MessageRow *lastRow() const
    {
        const QList<QUuid> ids = timeline->messageIDs();
        return ids.isEmpty() ? nullptr : timeline->rowFor(ids.last());
    }

    // With NIMBRA_E2E_SHOTS set to a folder, the window as it is now goes there as `name`.png.
    void shot(const QString &name)
    {
        const QString folder = qEnvironmentVariable("NIMBRA_E2E_SHOTS");
        if (folder.isEmpty())
            return;
        QDir().mkpath(folder);
        WorkspaceSettings &settings = window->controller()->workspaceSettings();
        const WorkspacePreferences chosen = settings.preferences();
        for (const auto &[appearance, suffix] :
             {std::pair(AppAppearance::light, "light"), std::pair(AppAppearance::dark, "dark")}) {
            WorkspacePreferences preferences = chosen;
            preferences.appearance = appearance;
            settings.setPreferences(preferences);
            QCoreApplication::processEvents();
            EXPECT_TRUE(window->grab().save(
                    QStringLiteral("%1/%2-%3.png").arg(folder, name, QLatin1String(suffix))));
        }
        settings.setPreferences(chosen);
    }

    Generation &generation() { return window->controller()->generation(); }
    ConversationListModel &conversations() { return window->controller()->conversationList(); }

    void typeAndSend(const QString &prompt)
    {
        editor->setFocus();
        ASSERT_TRUE(waitUntil([&] { return editor->hasFocus(); }, 10000));
        typeText(editor, prompt);
        ASSERT_EQ(editor->toPlainText(), prompt);
        QTest::keyClick(editor, Qt::Key_Return);
    }

    // The rows on screen, in order, as (role is assistant, text).
    QList<std::pair<bool, QString>> shownRows() const
    {
        QList<std::pair<bool, QString>> rows;
        for (const QUuid &id : timeline->messageIDs()) {
            MessageRow *row = timeline->rowFor(id);
            if (row && row->isVisible())
                rows.append({row->isAssistant(), row->message().text});
        }
        return rows;
    }

    ShellHarness harness;
    RootWindow *window = nullptr;
    MessageTimeline *timeline = nullptr;
    QPlainTextEdit *editor = nullptr;
};

TEST_F(ChatWindowE2E, APromptTypedAndSentShowsTheBubbleTheStatusCardAndTheStreamedReply)
{
    // Slow enough that the status card is seen before the reply ends.
    qputenv("NIMBRA_STANDIN_DELAY", "0.05");
    typeAndSend(QStringLiteral("你好，Nimbra"));

    // Return sends at once: the bubble and the card are there before any answer arrives.
    EXPECT_TRUE(generation().isGenerating());
    EXPECT_TRUE(editor->toPlainText().isEmpty());
    ASSERT_TRUE(waitUntil([&] { return timeline->showsStatusCard(); }, 10000));
    EXPECT_TRUE(timeline->statusCard()->isVisible());
    ASSERT_TRUE(waitUntil([&] { return !shownRows().isEmpty(); }, 10000));
    EXPECT_EQ(shownRows().first(), std::pair(false, QStringLiteral("你好，Nimbra")));

    ASSERT_TRUE(waitUntil([&] { return !generation().isGenerating(); }, 60000));
    ASSERT_TRUE(waitUntil([&] { return shownRows().size() == 2; }, 10000));
    const auto reply = shownRows().last();
    EXPECT_TRUE(reply.first);
    EXPECT_TRUE(reply.second.contains(QString::fromUtf8(standInReply)))
            << reply.second.toStdString();
    EXPECT_FALSE(timeline->showsStatusCard());
    EXPECT_FALSE(generation().errorMessage().has_value());
}

TEST_F(ChatWindowE2E, StopDuringASlowReplyLeavesNoLateText)
{
    // The stand-in writes one piece, then waits until it is ended.
    qputenv("NIMBRA_STANDIN_HANG", "1");
    typeAndSend(QStringLiteral("写一首很长的诗"));
    ASSERT_TRUE(generation().isGenerating());

    auto *stop = window->findChild<QAbstractButton *>(QStringLiteral("stopButton"));
    ASSERT_NE(stop, nullptr);
    ASSERT_TRUE(waitUntil([&] { return stop->isVisible() && stop->isEnabled(); }, 10000));
    QTest::mouseClick(stop, Qt::LeftButton);
    qunsetenv("NIMBRA_STANDIN_HANG");

    EXPECT_FALSE(generation().isGenerating());
    // Everything the stopped run still does has ended and reached the window.
    ASSERT_TRUE(harness.jobs.waitForAll(std::chrono::minutes(1)));
    QTest::qWait(0);
    QCoreApplication::processEvents();

    ASSERT_EQ(shownRows().size(), 1);
    EXPECT_FALSE(shownRows().first().first);
    EXPECT_EQ(conversations().activeConversation().messages.size(), 1);
    EXPECT_FALSE(timeline->showsStatusCard());
    EXPECT_TRUE(generation().streamingThinkingText().isEmpty());
    EXPECT_FALSE(generation().errorMessage().has_value());

    // The next prompt is answered as usual.
    typeAndSend(QStringLiteral("再来一次"));
    ASSERT_TRUE(waitUntil([&] { return !generation().isGenerating(); }, 60000));
    ASSERT_TRUE(waitUntil([&] { return shownRows().size() == 3; }, 10000));
    EXPECT_TRUE(shownRows().last().second.contains(QString::fromUtf8(standInReply)));
}

TEST_F(ChatWindowE2E, ASecondConversationIsMadeSelectedFromTheSidebarRenamedAndFound)
{
    typeAndSend(QStringLiteral("第一段对话"));
    ASSERT_TRUE(waitUntil([&] { return !generation().isGenerating(); }, 60000));
    const QUuid first = conversations().selectedConversationID();

    auto *sidebar = window->findChild<ConversationSidebar *>();
    ASSERT_NE(sidebar, nullptr);
    auto *newButton
            = sidebar->findChild<QAbstractButton *>(QStringLiteral("newConversationButton"));
    ASSERT_NE(newButton, nullptr);
    QTest::mouseClick(newButton, Qt::LeftButton);
    const QUuid second = conversations().selectedConversationID();
    ASSERT_NE(second, first);
    ASSERT_TRUE(waitUntil([&] { return shownRows().isEmpty(); }, 10000));

    // Back to the first from the sidebar's list.
    ConversationListView *list = sidebar->list();
    QModelIndex row = list->indexOf(first);
    ASSERT_TRUE(row.isValid());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->rowRect(row).center());
    ASSERT_TRUE(
            waitUntil([&] { return conversations().selectedConversationID() == first; }, 10000));
    ASSERT_TRUE(waitUntil([&] { return shownRows().size() == 2; }, 10000));

    // Renamed through the row's context menu and the sidebar's dialog.
    row = list->indexOf(first);
    QMenu *menu = list->showContextMenu(row,
                                        list->viewport()->mapToGlobal(list->rowRect(row).center()));
    ASSERT_NE(menu, nullptr);
    auto *rename = menu->findChild<QAction *>(QStringLiteral("renameAction"));
    ASSERT_NE(rename, nullptr);
    rename->trigger();
    menu->close();
    ASSERT_TRUE(waitUntil(
            [&] { return sidebar->renameDialog() && sidebar->renameDialog()->isVisible(); },
            10000));
    auto *field = sidebar->renameDialog()->findChild<QLineEdit *>(QStringLiteral("renameField"));
    ASSERT_NE(field, nullptr);
    field->selectAll();
    typeText(field, QStringLiteral("旅行计划"));
    auto *save = sidebar->renameDialog()->findChild<QAbstractButton *>(
            QStringLiteral("renameSaveButton"));
    ASSERT_NE(save, nullptr);
    QTest::mouseClick(save, Qt::LeftButton);
    ASSERT_TRUE(waitUntil(
            [&] {
                return conversations().activeConversation().title == QStringLiteral("旅行计划");
            },
            10000));

    // Found by search; the other conversation is not.
    QLineEdit *search = sidebar->searchField();
    search->setFocus();
    typeText(search, QStringLiteral("旅行"));
    ASSERT_TRUE(waitUntil([&] { return list->model()->rowCount() == 1; }, 10000));
    EXPECT_TRUE(list->indexOf(first).isValid());
    EXPECT_FALSE(list->indexOf(second).isValid());
}

TEST_F(ChatWindowE2E, DeepThinkingShowsTheStandInsThinkingInTheStatusCardThenTheReply)
{
    ASSERT_NE(window->findChild<ConversationEmptyState *>(), nullptr);
    ASSERT_TRUE(window->findChild<ConversationEmptyState *>()->isVisible());
    shot(QStringLiteral("empty-state"));

    // Switched on from the keyboard; screen readers hear the new state.
    auto *deepThinking = control<EnhancementButton>("deepThinkingButton");
    ASSERT_NE(deepThinking, nullptr);
    EXPECT_EQ(accessibleText(deepThinking, QAccessible::Name), QStringLiteral("深度思考"));
    EXPECT_EQ(accessibleText(deepThinking, QAccessible::Value), QStringLiteral("已关闭"));
    deepThinking->setFocus();
    ASSERT_TRUE(waitUntil([&] { return deepThinking->hasFocus(); }, 10000));
    QTest::keyClick(deepThinking, Qt::Key_Space);
    EXPECT_TRUE(window->controller()->composer().isDeepThinkingEnabled());
    EXPECT_EQ(accessibleText(deepThinking, QAccessible::Value), QStringLiteral("已开启"));

    closeGate();
    typeAndSend(QStringLiteral("为什么天空是蓝色的？"));

    // Held after its thinking: the card shows what the stand-in streamed, and no reply yet.
    GenerationStatusCard *card = timeline->statusCard();
    ASSERT_TRUE(waitUntil(
            [&] {
                return timeline->showsStatusCard() && card->isVisible() && card->showsLiveText()
                        && card->liveTextView()->isVisible()
                        && card->liveTextView()->text().contains(
                                QString::fromUtf8(standInThinking));
            },
            20000))
            << card->liveText().toStdString();
    EXPECT_FALSE(card->liveText().contains(QStringLiteral("<think>")));
    // The thinking speaks of a model, yet nothing is drawn: the card says the app thinks.
    EXPECT_EQ(card->title(), QStringLiteral("Nimbra 正在这台电脑上思考"));
    EXPECT_EQ(shownRows(), (QList{std::pair(false, QStringLiteral("为什么天空是蓝色的？"))}));
    shot(QStringLiteral("thinking"));

    openGate();
    ASSERT_TRUE(waitUntil([&] { return !generation().isGenerating(); }, 60000));
    ASSERT_TRUE(waitUntil([&] { return shownRows().size() == 2; }, 10000));
    const auto reply = shownRows().last();
    EXPECT_TRUE(reply.first);
    EXPECT_TRUE(reply.second.contains(QString::fromUtf8(standInReply)))
            << reply.second.toStdString();
    // The thinking stays out of the reply.
    EXPECT_FALSE(reply.second.contains(QString::fromUtf8(standInThinking)));
    EXPECT_FALSE(timeline->showsStatusCard());
}

TEST_F(ChatWindowE2E, RegenerateReplacesTheReplyInPlaceAndCopyPutsItOnTheClipboard)
{
    typeAndSend(QStringLiteral("给我讲个笑话"));
    ASSERT_TRUE(waitUntil([&] { return !generation().isGenerating(); }, 60000));
    ASSERT_TRUE(waitUntil([&] { return shownRows().size() == 2; }, 10000));
    const WorkspaceMessage first = lastRow()->message();
    shot(QStringLiteral("conversation"));

    // Asked again: the reply goes at once and the card takes its place until the new one comes.
    closeGate();
    auto *regenerate = lastRow()->findChild<QAbstractButton *>(QStringLiteral("regenerateButton"));
    ASSERT_NE(regenerate, nullptr);
    EXPECT_EQ(accessibleText(regenerate, QAccessible::Name), QStringLiteral("重新生成回答"));
    QTest::mouseClick(regenerate, Qt::LeftButton);
    ASSERT_TRUE(generation().isGenerating());
    ASSERT_TRUE(waitUntil([&] { return shownRows().size() == 1 && timeline->showsStatusCard(); },
                          20000));
    EXPECT_EQ(timeline->rowFor(first.id), nullptr);
    EXPECT_EQ(conversations().activeConversation().messages.size(), 1);

    openGate();
    ASSERT_TRUE(waitUntil([&] { return !generation().isGenerating(); }, 60000));
    ASSERT_TRUE(waitUntil([&] { return shownRows().size() == 2; }, 10000));
    const WorkspaceMessage second = lastRow()->message();
    EXPECT_NE(second.id, first.id);
    EXPECT_EQ(second.role, WorkspaceMessage::Role::assistant);
    EXPECT_TRUE(second.text.contains(QString::fromUtf8(standInReply)));
    EXPECT_EQ(shownRows().first(), std::pair(false, QStringLiteral("给我讲个笑话")));
    EXPECT_EQ(conversations().activeConversation().messages.size(), 2);
    EXPECT_FALSE(generation().errorMessage().has_value());

    // Copy: the reply's text, as text, on the desktop's clipboard.
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->setText(QStringLiteral("别的内容"));
    auto *copy = lastRow()->findChild<QAbstractButton *>(QStringLiteral("copyButton"));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(accessibleText(copy, QAccessible::Name), QStringLiteral("复制回答"));
    QTest::mouseClick(copy, Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return clipboard->text() == second.text; }, 10000))
            << clipboard->text().toStdString();
}

// Each finished answer ends at the bottom of the list with its action footer whole, once the
// scroll and the row's layout have settled: also after the list has begun to overflow.
TEST_F(ChatWindowE2E, EachFinishedAnswerEndsAtTheBottomWithItsFooterWhole)
{
    window->resize(1000, 640);
    ASSERT_TRUE(waitUntil([&] { return window->height() == 640; }, 10000));
    QScrollBar *scroll = timeline->verticalScrollBar();
    for (int turn = 1; turn <= 5; ++turn) {
        SCOPED_TRACE(turn);
        typeAndSend(QStringLiteral("第 %1 个问题：请详细回答。").arg(turn));
        ASSERT_TRUE(waitUntil([&] { return !generation().isGenerating(); }, 60000));
        ASSERT_TRUE(waitUntil([&] { return shownRows().size() == 2 * turn; }, 10000));
        MessageRow *row = lastRow();
        ASSERT_NE(row, nullptr);
        ASSERT_TRUE(row->isAssistant());
        QRect cut;
        const auto wholeAtTheBottom = [&] {
            cut = {};
            if (!row->footer()->isVisible())
                return false;
            const QRect view = timeline->viewport()->rect();
            for (QAbstractButton *button : row->footer()->findChildren<QAbstractButton *>()) {
                const QRect place(button->mapTo(timeline->viewport(), QPoint(0, 0)),
                                  button->size());
                if (button->isVisible() && !view.contains(place)) {
                    cut = place;
                    return false;
                }
            }
            // The row's bottom is the view's (the list's end margin stays below it).
            return scroll->maximum() == 0 || row->geometry().bottom() + 1 == view.height();
        };
        const auto where = [&] {
            return QStringLiteral("footer shown %1, scrolled %2 of %3, row's bottom %4, a footer "
                                  "button at %5 to %6, in a view %7 high")
                    .arg(row->footer()->isVisible())
                    .arg(scroll->value())
                    .arg(scroll->maximum())
                    .arg(row->geometry().bottom())
                    .arg(cut.top())
                    .arg(cut.bottom())
                    .arg(timeline->viewport()->height())
                    .toStdString();
        };
        EXPECT_TRUE(waitUntil(wholeAtTheBottom, 20000)) << where();
        // Long enough for any scroll still running to end.
        QTest::qWait(2 * MessageTimeline::newestMessageScrollMs);
        EXPECT_TRUE(wholeAtTheBottom()) << where();
    }
    EXPECT_GT(scroll->maximum(), 0) << "the list overflowed";
    shot(QStringLiteral("answers-at-the-bottom"));
}

TEST_F(ChatWindowE2E, AFailedAnswerShowsTheBannerAndItsRetryGetsTheAnswer)
{
    // The runtime fails as a broken installation does: an error on standard error, status 1.
    qputenv("NIMBRA_STANDIN_EXIT", "1");
    typeAndSend(QStringLiteral("今天的计划是什么？"));
    auto *banner = control<ErrorRecoveryBanner>("errorRecoveryBanner");
    ASSERT_NE(banner, nullptr);
    ASSERT_TRUE(waitUntil([&] { return banner->isVisible(); }, 60000));
    EXPECT_FALSE(generation().isGenerating());
    EXPECT_EQ(generation().errorMessage(), QString::fromUtf8(runtimeFailure));

    const QString failure = QString::fromUtf8(runtimeFailure);
    auto *message = banner->findChild<QLabel *>(QStringLiteral("bannerMessage"));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text(), failure);
    EXPECT_EQ(accessibleText(banner, QAccessible::Name), QStringLiteral("错误：") + failure);
    auto *retry = banner->findChild<QAbstractButton *>(QStringLiteral("bannerRetryButton"));
    ASSERT_NE(retry, nullptr);
    struct Shown {
        const char *name;
        bool visible;
    };
    for (const Shown &button :
         {Shown{"bannerRetryButton", true}, Shown{"bannerDiagnosticsButton", true},
          Shown{"bannerCloseButton", true}, Shown{"bannerInstallPhotosButton", false},
          Shown{"bannerDownloadButton", false}}) {
        auto *found = banner->findChild<QAbstractButton *>(QString::fromLatin1(button.name));
        ASSERT_NE(found, nullptr) << button.name;
        EXPECT_EQ(found->isVisible(), button.visible) << button.name;
    }
    // The question stays; no reply.
    EXPECT_EQ(shownRows(), (QList{std::pair(false, QStringLiteral("今天的计划是什么？"))}));
    shot(QStringLiteral("error-banner"));

    // Mended, then retried from the banner: the same question is answered, once.
    qunsetenv("NIMBRA_STANDIN_EXIT");
    QTest::mouseClick(retry, Qt::LeftButton);
    ASSERT_TRUE(
            waitUntil([&] { return !generation().isGenerating() && !banner->isVisible(); }, 60000));
    ASSERT_TRUE(waitUntil([&] { return shownRows().size() == 2; }, 10000));
    EXPECT_EQ(shownRows().first(), std::pair(false, QStringLiteral("今天的计划是什么？")));
    EXPECT_TRUE(shownRows().last().first);
    EXPECT_TRUE(shownRows().last().second.contains(QString::fromUtf8(standInReply)));
    EXPECT_FALSE(generation().errorMessage().has_value());
    EXPECT_FALSE(generation().canRetryLastResponse());
}

TEST_F(ChatWindowE2E, APdfAndAPhotoChosenInTheFileDialogAreSentToTheRuntime)
{
    const QString log = recordRuntimeCommands();
    const QString photo = harness.home.filePath(QStringLiteral("相片/海边.jpg"));
    QDir().mkpath(QFileInfo(photo).absolutePath());
    QImage picture(320, 240, QImage::Format_RGB32);
    picture.fill(QColor(40, 120, 200));
    ASSERT_TRUE(picture.save(photo, "JPEG"));
    const QString pdf = harness.home.filePath(QStringLiteral("资料/旅行清单.pdf"));
    QDir().mkpath(QFileInfo(pdf).absolutePath());
    writePdf(pdf,
             {QStringLiteral("Packing list for the trip"), QStringLiteral("带上护照和充电器")});

    // Each through its button and the real dialog over the window.
    auto *bar = control<PendingAttachmentsBar>("pendingAttachmentsBar");
    ASSERT_NE(bar, nullptr);
    struct Pick {
        const char *button;
        QString path;
        QString name;
        bool picture;
    };
    const Pick picks[] = {{"photoButton", photo, QStringLiteral("海边.jpg"), true},
                          {"documentButton", pdf, QStringLiteral("旅行清单.pdf"), false}};
    for (const Pick &pick : picks) {
        SCOPED_TRACE(pick.button);
        const qsizetype before = bar->chips().size();
        QTest::mouseClick(control(pick.button), Qt::LeftButton);
        ASSERT_TRUE(pickInFileDialog(pick.path));
        ASSERT_TRUE(waitUntil([&] { return bar->isVisible() && bar->chips().size() == before + 1; },
                              20000));
        AttachmentChip *chip = bar->chips().last();
        EXPECT_EQ(chip->hasThumbnail(), pick.picture);
        EXPECT_EQ(chip->hasDocumentSymbol(), !pick.picture);
        auto *name = chip->findChild<QLabel *>(QStringLiteral("attachmentName"));
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(accessibleText(name, QAccessible::Name), pick.name);
        EXPECT_FALSE(generation().errorMessage().has_value());
    }
    shot(QStringLiteral("attachments"));

    typeAndSend(QStringLiteral("照片和清单里有什么？"));
    EXPECT_TRUE(waitUntil([&] { return !bar->isVisible(); }, 10000)) << "the chips went with it";
    ASSERT_TRUE(waitUntil([&] { return !generation().isGenerating(); }, 60000));
    ASSERT_TRUE(waitUntil([&] { return shownRows().size() == 2; }, 10000));
    EXPECT_FALSE(generation().errorMessage().has_value());

    // The question's bubble shows both: the picture, then the document's card.
    const WorkspaceMessage question = conversations().activeConversation().messages.first();
    ASSERT_TRUE(question.imageURL.has_value());
    MessageRow *questionRow = timeline->rowFor(question.id);
    ASSERT_NE(questionRow, nullptr);
    MessageAttachmentView *attachments = nullptr;
    // A view the row has replaced is hidden until its deletion.
    for (auto *view :
         questionRow->findChildren<MessageAttachmentView *>(QStringLiteral("messageAttachments"))) {
        if (!view->isHidden())
            attachments = view;
    }
    ASSERT_NE(attachments, nullptr);
    EXPECT_TRUE(attachments->isVisible());
    EXPECT_EQ(attachments->rowCount(), 2);
    const QList<WorkspaceAttachment> listed = question.attachments();
    ASSERT_EQ(listed.size(), 2);
    EXPECT_TRUE(listed[0].isImage);
    EXPECT_EQ(listed[1].name, QStringLiteral("旅行清单.pdf"));
    EXPECT_FALSE(listed[1].isImage);
    shot(QStringLiteral("attachments-sent"));

    // The runtime was asked about the picture, with the document's text in the prompt.
    QStringList asked;
    QString message;
    for (const RuntimeCommand &command : runtimeCommands(log)) {
        if (command.arguments.value(0) == u"vision-generate") {
            asked = command.arguments;
            message = command.message;
        }
    }
    ASSERT_FALSE(asked.isEmpty()) << readAll(log).toStdString();
    const qsizetype image = asked.indexOf(QStringLiteral("--image"));
    ASSERT_GE(image, 0);
    const QString sentPicture = asked.value(image + 1);
    EXPECT_EQ(sentPicture, question.imageURL->toLocalFile());
    EXPECT_EQ(QImageReader(sentPicture).size(), picture.size());
    for (const QString &part :
         {QStringLiteral("照片和清单里有什么？"), QStringLiteral("旅行清单.pdf"),
          QStringLiteral("Packing list for the trip"), QStringLiteral("带上护照和充电器")}) {
        EXPECT_TRUE(message.contains(part))
                << part.toStdString() << " in " << message.toStdString();
        // The command line, which every local user can read, carries none of it.
        EXPECT_FALSE(asked.join(u' ').contains(part)) << asked.join(u' ').toStdString();
    }

    // The stand-in's answer reports the picture it read.
    const QString reply = shownRows().last().second;
    EXPECT_TRUE(reply.contains(QStringLiteral("模式：vision-generate"))) << reply.toStdString();
    EXPECT_TRUE(
            reply.contains(QStringLiteral("图片大小：%1 字节").arg(QFileInfo(sentPicture).size())))
            << reply.toStdString();
}

} // namespace
} // namespace nimbra::test
