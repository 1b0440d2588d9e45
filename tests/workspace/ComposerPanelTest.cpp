// The composer against a real chat controller (stand-in runtime, scratch home): the editor's
// send keys, the controls row's rules, the banner's actions, the attachments and the drop rules.
#include "workspace/ComposerPanel.h"

#include "chat/ChatHarness.h"
#include "design/AccessibilitySettings.h"
#include "design/ColorRole.h"
#include "design/DisplayTexts.h"
#include "platform/RawEnum.h"
#include "messages/ui/MessageEditor.h"
#include "workspace/ComputerAssistantButton.h"

#include <QAccessible>
#include <QApplication>
#include <QDropEvent>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <sys/stat.h>

#include "settings/TextFit.h"
#include "design/ElidedLabel.h"

#include <gtest/gtest.h>

#include <optional>

using namespace Qt::StringLiterals;

namespace nimbra {
namespace {

using test::ChatHarness;

// Builds a fresh controller and a visible panel for each test. Tests act on one side and check the
// other: they click or type in the widgets and read the controller, or change the controller and
// read the widgets, which they find by object name. Since those names are the only link to the
// panel's inside, renaming a widget breaks the tests that look it up.
class ComposerPanelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Assigned before make(), so the counting callback is in the services when the controller
        // is built. Microphone requests then only raise a counter.
        harness.customize = [this](ChatServices &services) {
            services.requestMicrophoneAccess = [this] { ++microphoneRequests; };
        };
        chat = &harness.make();
        panel = std::make_unique<ComposerPanel>(*chat, accessibility, [this] { ++voiceCalls; });
        panel->resize(1000, 260);
        // isVisible() is true only when every ancestor is shown too, so without this each
        // visibility check in the tests would read false.
        panel->show();
        editor = panel->findChild<MessageEditor *>();
    }
    void TearDown() override
    {
        // A test may end with an answer still hanging. It is cancelled here, while the panel and
        // the controller both still exist.
        if (chat->generation().isGenerating())
            chat->generation().cancelGeneration();
        // Environment variables belong to the whole process, so one left set would reach the tests
        // that run after this one.
        qunsetenv("NIMBRA_STANDIN_HANG");
        qunsetenv("NIMBRA_STANDIN_EXIT");
    }

    template<typename T = QWidget>
    T *find(const char *name) const
    {
        // A missing name is reported with the name itself, but null is still returned. The default
        // T finds any widget; the tests name a more exact type when they need its own methods,
        // such as click() or text().
        auto *widget = panel->findChild<T *>(QString::fromLatin1(name));
        EXPECT_TRUE(widget) << name;
        return widget;
    }
    bool enabled(const char *name) const { return find(name)->isEnabled(); }
    QString accessibleText(const char *name, QAccessible::Text text) const
    {
        // Reads what assistive tools would be told, which can differ from the text the widget
        // draws.
        return QAccessible::queryAccessibleInterface(find(name))->text(text);
    }

    // Starts an answer that does not end until it is stopped.
    void startHangingAnswer()
    {
        qputenv("NIMBRA_STANDIN_HANG", "1");
        chat->generation().send(u"慢慢回答"_s);
        // In a helper, a failed ASSERT leaves only the helper; the calling test goes on.
        ASSERT_TRUE(chat->generation().isGenerating());
    }

    QString writePicture(const QString &name)
    {
        const QString path = harness.home.filePath(name);
        QImage image(64, 48, QImage::Format_RGB32);
        image.fill(Qt::darkGreen);
        // The format is given by name, so the file holds a real PNG whatever extension `name`
        // carries.
        EXPECT_TRUE(image.save(path, "PNG"));
        return path;
    }

    // Sends a drop of `urls` onto the glass panel; whether the panel took it.
    bool drop(const QList<QUrl> &urls)
    {
        QMimeData data;
        data.setUrls(urls);
        QWidget *target = find("composerGlassPanel");
        // The enter has to come first: QApplication delivers a drop to the widget that accepted
        // the drag's enter, so a drop alone would not reach the panel.
        QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &data, Qt::LeftButton,
                              Qt::NoModifier);
        QCoreApplication::sendEvent(target, &enter);
        QDropEvent dropEvent(QPointF(20, 20), Qt::CopyAction, &data, Qt::LeftButton,
                             Qt::NoModifier);
        // Cleared explicitly, so that a true result below was set while the drop was handled.
        dropEvent.setAccepted(false);
        QCoreApplication::sendEvent(target, &dropEvent);
        return dropEvent.isAccepted();
    }

    // Members are destroyed in reverse order, so the panel goes before the accessibility settings
    // and the harness whose controller it was given. Keep `panel` below them.
    ChatHarness harness;
    // Not owned here: it points at the controller that harness.make() returned.
    ChatController *chat = nullptr;
    AccessibilitySettings accessibility;
    int voiceCalls = 0;
    int microphoneRequests = 0;
    std::unique_ptr<ComposerPanel> panel;
    // A child of `panel`, so it dangles once the panel is replaced and has to be looked up again.
    MessageEditor *editor = nullptr;
};

// Follows the draft through typing, breaking the line and sending, first with the default send key
// and then with the other one. The editor and the controller's draft must agree at each step.
TEST_F(ComposerPanelTest, ReturnSendsAndShiftReturnBreaksTheLine)
{
    EXPECT_EQ(accessibleText("messageEditor", QAccessible::Name), u"给 Nimbra 发消息"_s);
    EXPECT_TRUE(find("composerPlaceholder")->isVisible());
    editor->setFocus();
    QTest::keyClick(editor, Qt::Key_Space);
    EXPECT_EQ(chat->composer().draft(), u" "_s);
    EXPECT_FALSE(find("composerPlaceholder")->isVisible()) << "a space already hides it";
    // A draft of blanks alone is not sent, although it is enough to hide the placeholder.
    QTest::keyClick(editor, Qt::Key_Return);
    EXPECT_TRUE(chat->conversationList().messages().isEmpty()) << "nothing to send";

    // Removes the space typed above, which would otherwise stand before "first".
    chat->composer().setDraft(QString());
    QTest::keyClicks(editor, u"first"_s);
    QTest::keyClick(editor, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(editor, u"second"_s);
    EXPECT_EQ(chat->composer().draft(), u"first\nsecond"_s);
    QTest::keyClick(editor, Qt::Key_Return);
    // Only the user's message is there yet; the answer is waited for below.
    ASSERT_EQ(chat->conversationList().messages().size(), 1);
    EXPECT_EQ(chat->conversationList().messages()[0].text, u"first\nsecond"_s);
    EXPECT_TRUE(chat->composer().draft().isEmpty());
    EXPECT_TRUE(editor->text().isEmpty());
    EXPECT_TRUE(find("composerPlaceholder")->isVisible());
    ASSERT_TRUE(harness.waitForAnswer());

    // With Ctrl-Return as the send key, Return breaks the line.
    WorkspacePreferences preferences = chat->workspaceSettings().preferences();
    // The preferences are copied, changed in one field and set back as a whole, so the other
    // settings keep their values.
    preferences.sendKeyBehavior = SendKeyBehavior::commandReturn;
    chat->workspaceSettings().setPreferences(preferences);
    QTest::keyClicks(editor, u"again"_s);
    QTest::keyClick(editor, Qt::Key_Return);
    EXPECT_EQ(chat->composer().draft(), u"again\n"_s);
    QTest::keyClick(editor, Qt::Key_Return, Qt::ControlModifier);
    // Three messages: the first question, its answer and this question. The count is read before
    // the second answer is waited for.
    EXPECT_EQ(chat->conversationList().messages().size(), 3);
    ASSERT_TRUE(harness.waitForAnswer());
}

// Switches the controller through the modes and compares the controls with one row for each.
// Camera and photo share the `pictures` column, web search and deep thinking the `enhancements`
// column. In the reasoning row, for example, only voice is true, so the picture, document and
// enhancement buttons must be disabled while the voice call stays enabled.
TEST_F(ComposerPanelTest, ControlsFollowTheModeTable)
{
    struct Case {
        AnswerMode mode;
        bool pictures, documents, voice, enhancements, assistantOn;
        QString hint;
    };
    const Case cases[] = {
            {AnswerMode::assistant, true, true, true, true, false, u"文字 2.2 GB · 照片 3.1 GB"_s},
            {AnswerMode::reasoning, false, false, true, false, false, u"首次约 4.3 GB"_s},
            {AnswerMode::native, false, false, true, false, false, u"约 61 MB"_s},
            {AnswerMode::image, true, false, false, false, false, u"首次约 1.1 GB"_s},
            {AnswerMode::agent, true, true, true, true, true, u"使用日常模型"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(toRaw(c.mode).toStdString());
        chat->composer().setMode(c.mode);
        EXPECT_EQ(enabled("cameraButton"), c.pictures);
        EXPECT_EQ(enabled("photoButton"), c.pictures);
        EXPECT_EQ(enabled("documentButton"), c.documents);
        EXPECT_EQ(enabled("voiceCallButton"), c.voice);
        EXPECT_EQ(enabled("webSearchButton"), c.enhancements);
        EXPECT_EQ(enabled("deepThinkingButton"), c.enhancements);
        // Enabled in every mode, since this button is also the way into the agent mode; only its
        // selected look depends on the mode.
        EXPECT_TRUE(enabled("computerAssistantButton"));
        EXPECT_EQ(find<ComposerToggle>("computerAssistantButton")->isSelected(), c.assistantOn);
        EXPECT_TRUE(enabled("modeMenuButton"));
        EXPECT_TRUE(enabled("skillsMenuButton"));
        EXPECT_EQ(accessibleText("modeMenuButton", QAccessible::Name),
                  answerMode::displayName(c.mode));
        EXPECT_EQ(find<QLabel>("downloadHint")->text(), c.hint);
        EXPECT_FALSE(enabled("sendButton")) << "a blank draft";
    }

    // A pending attachment disables the enhancements without changing their look.
    chat->composer().setMode(AnswerMode::assistant);
    // Switched on before the picture is attached, so the checks below can tell a disabled button
    // from one that was switched off.
    chat->composer().setIsWebSearchEnabled(true);
    chat->composer().attachImportedPhoto(writePicture(u"p.png"_s));
    EXPECT_FALSE(enabled("webSearchButton"));
    EXPECT_TRUE(find<ComposerToggle>("webSearchButton")->isSelected());
    EXPECT_TRUE(enabled("sendButton")) << "a picture alone may be sent in this mode";
    // With the attachment gone the button is enabled again, and the search is still on without
    // having been set a second time.
    chat->composer().removePendingAttachment(chat->composer().pendingAttachments()[0].id);
    EXPECT_TRUE(enabled("webSearchButton"));
    EXPECT_TRUE(chat->composer().isWebSearchEnabled());
}

// Checks both changes of state: the running answer locks the editor and the controls and swaps
// send for stop, and stopping undoes this.
TEST_F(ComposerPanelTest, WhileAnAnswerRunsOnlyStopWorks)
{
    startHangingAnswer();
    for (const char *name : {"cameraButton", "photoButton", "documentButton", "voiceCallButton",
                             "computerAssistantButton", "modeMenuButton", "skillsMenuButton",
                             "webSearchButton", "deepThinkingButton"})
        EXPECT_FALSE(enabled(name)) << name;
    EXPECT_FALSE(find("sendButton")->isVisible());
    EXPECT_TRUE(find("stopButton")->isVisible());
    EXPECT_TRUE(enabled("stopButton"));
    // The hint is not part of the swap and stays in view during the answer.
    EXPECT_TRUE(find("downloadHint")->isVisible());
    EXPECT_TRUE(editor->isReadOnly());
    EXPECT_EQ(accessibleText("stopButton", QAccessible::Name), u"停止生成"_s);

    // click() runs its handlers before it returns and no events are processed afterwards, so the
    // checks below require the stop and the panel's update to happen within the click itself.
    find<QAbstractButton>("stopButton")->click();
    EXPECT_FALSE(chat->generation().isGenerating());
    EXPECT_TRUE(find("sendButton")->isVisible());
    EXPECT_FALSE(find("stopButton")->isVisible());
    EXPECT_FALSE(editor->isReadOnly());
    EXPECT_TRUE(enabled("cameraButton"));
}

// The limit these numbers imply is 4000, and the counter appears once fewer than 500 characters
// remain. 3500 letters leave 500 and show nothing; 3501 leave 499 and show it.
TEST_F(ComposerPanelTest, CounterShowsNearTheLimitInScalars)
{
    struct Case {
        QString draft;
        bool shown;
        QString text;
    };
    // The flag tells the ways of counting apart. It is one visible character, two Unicode scalars
    // and four UTF-16 units, so 3998 letters and the flag leave 0 by scalars, but would leave 1 by
    // visible characters and exceed the limit by 2 in QString::size().
    const Case cases[] = {
            {QString(3500, u'a'), false, QString()},
            {QString(3501, u'a'), true, u"499"_s},
            {QString(3998, u'a') + u"🇨🇳"_s, true, u"0"_s},
    };
    for (const Case &c : cases) {
        chat->composer().setDraft(c.draft);
        auto *counter = find<QLabel>("remainingCounter");
        EXPECT_EQ(counter->isVisible(), c.shown);
        // A hidden counter's text and colour are of no interest, so they are not checked.
        if (!c.shown)
            continue;
        EXPECT_EQ(counter->text(), c.text);
        EXPECT_EQ(accessibleText("remainingCounter", QAccessible::Name),
                  u"还可输入 "_s + c.text + u" 个字符"_s);
        const QColor shown = counter->palette().color(QPalette::WindowText);
        // Comparing the two conditions checks both directions: red at 0, and not red at 499.
        EXPECT_EQ(shown == colorForRole(ColorRole::red), c.text == u"0"_s);
    }
}

// Uses the controls one after another in a single panel, so the mode and the counters carry over
// from step to step. The microphone count near the end depends on every earlier step.
TEST_F(ComposerPanelTest, EachControlIsOneCallToTheController)
{
    QSignalSpy camera(panel.get(), &ComposerPanel::cameraRequested);
    find<QAbstractButton>("cameraButton")->click();
    EXPECT_EQ(camera.size(), 1);
    find<QAbstractButton>("voiceCallButton")->click();
    EXPECT_EQ(voiceCalls, 1);
    find<QAbstractButton>("photoButton")->click();
    find<QAbstractButton>("documentButton")->click();
    // An assertion, because the two requests are indexed next. The clicks come in the order photo,
    // document, and the requests have to be recorded in that order.
    ASSERT_EQ(harness.panels->requests.size(), 2);
    EXPECT_EQ(harness.panels->requests[0].prompt, u"选择照片"_s);
    EXPECT_EQ(harness.panels->requests[1].prompt, u"添加文件"_s);

    // The switch goes to the agent from any mode, and back to the assistant.
    chat->composer().setMode(AnswerMode::image);
    // Starting from the image mode shows that the second click does not restore the earlier mode:
    // it goes image, agent, assistant.
    auto *assistant = find<QAbstractButton>("computerAssistantButton");
    assistant->click();
    EXPECT_EQ(chat->composer().mode(), AnswerMode::agent);
    EXPECT_EQ(accessibleText("computerAssistantButton", QAccessible::Value), u"已开启"_s);
    assistant->click();
    EXPECT_EQ(chat->composer().mode(), AnswerMode::assistant);

    find<QAbstractButton>("deepThinkingButton")->click();
    EXPECT_TRUE(chat->composer().isDeepThinkingEnabled());
    EXPECT_EQ(accessibleText("deepThinkingButton", QAccessible::Value), u"已开启"_s);
    find<QAbstractButton>("deepThinkingButton")->click();
    EXPECT_FALSE(chat->composer().isDeepThinkingEnabled());

    // The mode menu marks nothing and sets the mode again when it is chosen again.
    auto *modeMenu = find<QMenu>("modeMenu");
    // Taken by position: the fifth entry has to be the agent, so reordering the menu means
    // changing this index.
    QAction *agent = modeMenu->actions()[4];
    EXPECT_FALSE(agent->isCheckable());
    agent->trigger();
    // Triggered a second time while the agent mode is already set. The mode stays the same, but
    // the microphone is asked for again, which is what the count below depends on.
    agent->trigger();
    EXPECT_EQ(chat->composer().mode(), AnswerMode::agent);
    // Going back to the assistant and starting the voice call add nothing to this count.
    EXPECT_EQ(microphoneRequests, 3) << "once from the switch, twice from the menu";

    // The skills picker marks the chosen skill; the menu's label stays.
    auto *skills = find<QMenu>("skillsMenu");
    // Guards the indexing below; the entry at 2 has to be web research.
    ASSERT_EQ(skills->actions().size(), 5);
    skills->actions()[2]->trigger();
    EXPECT_EQ(chat->composer().selectedSkill(), AgentSkill::webResearch);
    EXPECT_TRUE(skills->actions()[2]->isChecked());
    // Entry 0 must be unmarked, so choosing a skill leaves one mark rather than adding a second.
    EXPECT_FALSE(skills->actions()[0]->isChecked());
    EXPECT_EQ(accessibleText("skillsMenuButton", QAccessible::Name), u"Skills"_s);
}

// The keys are sent to the editor, as they would arrive while someone types, and must still reach
// the camera and photo buttons. The panel has to be the active window first, because Qt matches a
// widget's shortcuts only there.
TEST_F(ComposerPanelTest, ShortcutsActLikeTheirButtonsOnlyWhileEnabled)
{
    panel->activateWindow();
    QApplication::setActiveWindow(panel.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get()));
    auto *cameraButton = find<QAbstractButton>("cameraButton");
    auto *photoButton = find<QAbstractButton>("photoButton");
    const auto chord = Qt::ControlModifier | Qt::ShiftModifier;
    // A shortcut clicks its button the way a click does: down at once, released a moment later.
    QSignalSpy camera(panel.get(), &ComposerPanel::cameraRequested);
    QTest::keyClick(editor, Qt::Key_C, chord);
    EXPECT_TRUE(cameraButton->isDown());
    // The signal comes with the delayed release, so the test has to let events run until then;
    // checked at once, the spy would still be empty.
    ASSERT_TRUE(test::waitUntil([&] { return camera.size() == 1; }));
    QTest::keyClick(editor, Qt::Key_P, chord);
    EXPECT_TRUE(photoButton->isDown());
    ASSERT_TRUE(test::waitUntil([&] { return harness.panels->requests.size() == 1; }));

    // This mode disables both picture buttons. As a working shortcut presses its button down at
    // once, finding neither down right after the keys is enough, with no wait.
    chat->composer().setMode(AnswerMode::reasoning);
    QTest::keyClick(editor, Qt::Key_C, chord);
    QTest::keyClick(editor, Qt::Key_P, chord);
    EXPECT_FALSE(cameraButton->isDown());
    EXPECT_FALSE(photoButton->isDown());
}

// Takes one panel through a failed answer, a missing capability, a retry and an error that cannot
// be retried, checking which of the banner's buttons appear and what they do.
TEST_F(ComposerPanelTest, BannerShowsTheErrorAndItsActionsReachTheController)
{
    auto *banner = find("errorRecoveryBanner");
    EXPECT_FALSE(banner->isVisible());
    qputenv("NIMBRA_STANDIN_EXIT", "1");
    chat->generation().send(u"会失败"_s);
    ASSERT_TRUE(harness.waitForAnswer());
    qunsetenv("NIMBRA_STANDIN_EXIT");
    ASSERT_TRUE(chat->generation().canRetryLastResponse());
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(QAccessible::queryAccessibleInterface(banner)->text(QAccessible::Name),
              u"错误："_s + *chat->generation().errorMessage());

    QSignalSpy settings(panel.get(), &ComposerPanel::settingsRequested);
    find<QAbstractButton>("bannerDiagnosticsButton")->click();
    // The signal carries the section to open, so the count is asserted before its argument is
    // read.
    ASSERT_EQ(settings.size(), 1);
    EXPECT_EQ(settings[0][0].value<SettingsSection>(), SettingsSection::answers);

    // The agent turns a capability error into the download group.
    chat->composer().setMode(AnswerMode::agent);
    // The message is set directly, without a failing request. In the agent mode this text must
    // bring up the download button in place of the diagnostics one.
    chat->generation().setErrorMessage(u"电脑助手能力尚未下载，请点击下方“下载电脑助手能力”。"_s);
    EXPECT_TRUE(find("bannerDownloadButton")->isVisible());
    EXPECT_FALSE(find("bannerDiagnosticsButton")->isVisible());
    // Back to the assistant before the retry, which repeats the request that failed in that mode.
    chat->composer().setMode(AnswerMode::assistant);

    find<QAbstractButton>("bannerRetryButton")->click();
    EXPECT_FALSE(banner->isVisible()) << "the retried request clears the error";
    ASSERT_TRUE(harness.waitForAnswer());
    // One question and one answer: the retry reuses the question already in the list instead of
    // adding it again, which would make three.
    EXPECT_EQ(chat->conversationList().messages().size(), 2);

    // An export failure has no request behind it to repeat, so the banner appears without its
    // retry button.
    chat->generation().setErrorMessage(u"无法导出当前对话，请选择其他位置后重试。"_s);
    EXPECT_TRUE(banner->isVisible());
    EXPECT_FALSE(find("bannerRetryButton")->isVisible());
    find<QAbstractButton>("bannerCloseButton")->click();
    // Closing clears the error in the controller; it does not merely hide the banner.
    EXPECT_FALSE(chat->generation().errorMessage());
    EXPECT_FALSE(banner->isVisible());
}

// Removes one attachment through its chip and the other through the controller. The bar must
// follow both ways and disappear with the last attachment.
TEST_F(ComposerPanelTest, ChipsFollowThePendingAttachmentsAndRemoveThroughTheController)
{
    auto *bar = find("pendingAttachmentsBar");
    EXPECT_FALSE(bar->isVisible());
    chat->composer().attachImportedPhoto(writePicture(u"一.png"_s));
    chat->composer().attachImportedPhoto(writePicture(u"二.png"_s));
    ASSERT_EQ(chat->composer().pendingAttachments().size(), 2);
    EXPECT_TRUE(bar->isVisible());
    // A copy, because its path is still needed after the attachment has left the list.
    const PhotoAttachment first = chat->composer().pendingAttachments()[0];
    auto *remove = bar->findChildren<QAbstractButton *>(u"removeAttachmentButton"_s)[0];
    QTest::mouseClick(remove, Qt::LeftButton);
    ASSERT_EQ(chat->composer().pendingAttachments().size(), 1);
    EXPECT_FALSE(QFile::exists(first.path)) << "the picture's own copy goes with it";
    // Carries out pending deleteLater() calls now. The test body runs outside an event loop, where
    // processEvents() leaves them waiting, so widgets of the removed chip could still be in the
    // bar.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    chat->composer().removePendingAttachment(chat->composer().pendingAttachments()[0].id);
    EXPECT_FALSE(bar->isVisible());
}

// Acceptance and attaching are separate steps. The drop is accepted or refused at once, by the
// mode and the kind of file; whether the file is a readable picture shows only later, as an
// attachment or an error. So the text file is accepted and then reported as unreadable, while the
// pipe and the folder are refused without an error.
TEST_F(ComposerPanelTest, DropsTakeOnlyTheFirstLocalRegularFileInTheAssistantMode)
{
    const QString picture = writePicture(u"拖入.png"_s);
    const QString second = writePicture(u"second.png"_s);
    const QString text = harness.home.filePath(u"notes.txt"_s);
    test::writeAll(text, "plain words");
    const QString fifo = harness.home.filePath(u"pipe"_s);
    // A named pipe is a local path but not a regular file, and opening one to read blocks until
    // somebody writes. Taking it for a picture could hang the panel.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString link = harness.home.filePath(u"link.png"_s);
    // A link counts as the file it leads to, yet the attachment keeps the link's own name.
    ASSERT_TRUE(QFile::link(picture, link));
    const QUrl remote(u"https://example.com/a.png"_s);

    struct Case {
        const char *name;
        AnswerMode mode;
        QList<QUrl> urls;
        bool accepted;
        QStringList attached;
        std::optional<QString> errorPrefix;
    };
    const Case cases[] = {
            {"a picture",
             AnswerMode::assistant,
             {QUrl::fromLocalFile(picture)},
             true,
             {u"拖入.png"_s},
             std::nullopt},
            {"three files: the first",
             AnswerMode::assistant,
             {QUrl::fromLocalFile(second), QUrl::fromLocalFile(picture), QUrl::fromLocalFile(text)},
             true,
             {u"second.png"_s},
             std::nullopt},
            {"a web address first",
             AnswerMode::assistant,
             {remote, QUrl::fromLocalFile(picture)},
             true,
             {u"拖入.png"_s},
             std::nullopt},
            {"a link to a picture",
             AnswerMode::assistant,
             {QUrl::fromLocalFile(link)},
             true,
             {u"link.png"_s},
             std::nullopt},
            {"a text file",
             AnswerMode::assistant,
             {QUrl::fromLocalFile(text)},
             true,
             {},
             u"无法读取这张照片："_s},
            {"only a web address", AnswerMode::assistant, {remote}, false, {}, std::nullopt},
            {"a pipe", AnswerMode::assistant, {QUrl::fromLocalFile(fifo)}, false, {}, std::nullopt},
            {"a folder",
             AnswerMode::assistant,
             {QUrl::fromLocalFile(harness.home.path())},
             false,
             {},
             std::nullopt},
            {"the reasoning mode",
             AnswerMode::reasoning,
             {QUrl::fromLocalFile(picture)},
             false,
             {},
             std::nullopt},
            {"the image mode",
             AnswerMode::image,
             {QUrl::fromLocalFile(picture)},
             false,
             {},
             std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the text file's case leaves behind; otherwise the cases after it would find
        // an error that is not theirs.
        chat->generation().dismissError();
        chat->composer().setMode(c.mode);
        EXPECT_EQ(drop(c.urls), c.accepted);
        EXPECT_FALSE(chat->composer().isComposerDropTargeted());
        EXPECT_TRUE(chat->composer().pendingAttachments().isEmpty())
                << "attached only after the drop has returned";
        // Runs the work that the drop queued. Both the attachment and the error message appear
        // only after this.
        QCoreApplication::processEvents();
        QStringList names;
        for (const PhotoAttachment &attachment : chat->composer().pendingAttachments())
            names.append(attachment.filename);
        EXPECT_EQ(names, c.attached);
        if (c.errorPrefix) {
            ASSERT_TRUE(chat->generation().errorMessage());
            // Only the start is compared; the rest of the message is left open.
            EXPECT_TRUE(chat->generation().errorMessage()->startsWith(*c.errorPrefix));
        } else {
            EXPECT_FALSE(chat->generation().errorMessage());
        }
        // The list is kept in a local while its entries are removed from the controller. Emptying
        // it here is what lets the next case expect nothing attached before its events run.
        const QList<PhotoAttachment> attached = chat->composer().pendingAttachments();
        for (const PhotoAttachment &attachment : attached)
            chat->composer().removePendingAttachment(attachment.id);
    }

    // While an answer runs a drop is refused, but the hover outline still shows.
    chat->composer().setMode(AnswerMode::assistant);
    startHangingAnswer();
    EXPECT_FALSE(drop({QUrl::fromLocalFile(picture)}));
    QCoreApplication::processEvents();
    EXPECT_TRUE(chat->composer().pendingAttachments().isEmpty());
}

// The reasoning mode is chosen because it refuses the drop itself: the outline depends on the drag
// carrying files, not on whether they would be taken. Leaving must clear the outline, and a drag
// of plain text must never set it.
TEST_F(ComposerPanelTest, AnyFileDragOutlinesThePanelWhileItHovers)
{
    chat->composer().setMode(AnswerMode::reasoning);
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(writePicture(u"x.png"_s))});
    QWidget *target = find("composerGlassPanel");
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_TRUE(chat->composer().isComposerDropTargeted());
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(target, &leave);
    EXPECT_FALSE(chat->composer().isComposerDropTargeted());

    QMimeData words;
    words.setText(u"只是文字"_s);
    QDragEnterEvent textEnter(QPoint(10, 10), Qt::CopyAction, &words, Qt::LeftButton,
                              Qt::NoModifier);
    QCoreApplication::sendEvent(target, &textEnter);
    EXPECT_FALSE(textEnter.isAccepted());
    EXPECT_FALSE(chat->composer().isComposerDropTargeted());
}

// A file dragged onto the editor's text is the panel's drop (outlined, attached by its rule),
// never its path typed into the draft.
TEST_F(ComposerPanelTest, AFileDroppedOnTheTextFollowsThePanelsRule)
{
    // The draft is filled first, so that a path inserted at any place in it would show in the
    // comparisons below.
    const QString picture = writePicture(u"拖到文字上.png"_s);
    chat->composer().setDraft(u"看看这个"_s);
    struct Case {
        AnswerMode mode;
        bool accepted;
        QStringList attached;
    };
    const Case cases[] = {
            {AnswerMode::assistant, true, {u"拖到文字上.png"_s}},
            {AnswerMode::reasoning, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(toRaw(c.mode).toStdString());
        chat->composer().setMode(c.mode);
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(picture)});
        // The text area's viewport is the widget under the pointer when something is dragged over
        // the text, so the events go there and not to the editor around it.
        QWidget *text = editor->viewport();
        QDragEnterEvent enter(QPoint(20, 10), Qt::CopyAction, &data, Qt::LeftButton,
                              Qt::NoModifier);
        QCoreApplication::sendEvent(text, &enter);
        // Accepted in both modes, so the refusal in the reasoning mode comes only with the drop.
        EXPECT_TRUE(enter.isAccepted());
        EXPECT_TRUE(chat->composer().isComposerDropTargeted());
        QDropEvent dropEvent(QPointF(20, 10), Qt::CopyAction, &data, Qt::LeftButton,
                             Qt::NoModifier);
        dropEvent.setAccepted(false);
        QCoreApplication::sendEvent(text, &dropEvent);
        EXPECT_EQ(dropEvent.isAccepted(), c.accepted);
        EXPECT_FALSE(chat->composer().isComposerDropTargeted());
        QCoreApplication::processEvents();
        QStringList names;
        for (const PhotoAttachment &attachment : chat->composer().pendingAttachments())
            names.append(attachment.filename);
        EXPECT_EQ(names, c.attached);
        // The controller's draft and the editor's own text are both compared, since an inserted
        // path could show in either.
        EXPECT_EQ(chat->composer().draft(), u"看看这个"_s);
        EXPECT_EQ(editor->toPlainText(), u"看看这个"_s);
        // Leaves nothing pending for the second mode, which expects an empty list.
        for (const PhotoAttachment &attachment : chat->composer().pendingAttachments())
            chat->composer().removePendingAttachment(attachment.id);
    }
}

// Tab and Shift-Tab leave the editor like any other control; no tab is typed.
TEST_F(ComposerPanelTest, TabAndShiftTabMoveTheFocusOutOfTheEditor)
{
    // Keyboard focus is only held in an active window, so hasFocus() below would be false without
    // this.
    panel->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get()));
    chat->composer().setDraft(u"草稿"_s);
    for (const Qt::KeyboardModifiers modifiers : {Qt::NoModifier, Qt::ShiftModifier}) {
        // Set again in each pass, because the pass before has moved the focus away.
        editor->setFocus(Qt::OtherFocusReason);
        ASSERT_TRUE(editor->hasFocus());
        // Shift-Tab is sent here as Key_Tab with Shift; Qt treats that like Key_Backtab and moves
        // the focus backwards.
        QTest::keyClick(editor, Qt::Key_Tab, modifiers);
        EXPECT_FALSE(editor->hasFocus()) << int(modifiers);
        // Some widget must have taken the focus; losing it altogether would also satisfy the check
        // above.
        EXPECT_TRUE(QApplication::focusWidget()) << int(modifiers);
        EXPECT_EQ(chat->composer().draft(), u"草稿"_s);
    }
}

// The controls keep their whole size at any width: the hint alone gives way, cut with "…", and a
// row too narrow for the controls goes on to a second line rather than squeezing any of them.
TEST_F(ComposerPanelTest, ControlsKeepTheirSizeAndOnlyTheHintGivesWay)
{
    QWidget *row = find("composerControlsRow");
    auto *hint = find<QLabel>("downloadHint");
    // Read while the panel still has the fixture's width of 1000, as the uncut text to compare
    // with later.
    const QString fullHint = hint->text();
    const QList<QWidget *> controls = {find("cameraButton"),
                                       find("photoButton"),
                                       find("documentButton"),
                                       find("voiceCallButton"),
                                       find("computerAssistantButton"),
                                       find("modeMenuButton"),
                                       find("skillsMenuButton"),
                                       find("webSearchButton"),
                                       find("deepThinkingButton"),
                                       find("sendButton")};
    // In a window that may be narrower than the composer would like (its own least size set).
    QWidget window;
    window.setMinimumSize(100, 100);
    auto *layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    // Adding the panel to the layout makes it a child of `window`, which is undone at the end of
    // the test.
    layout->addWidget(panel.get());
    window.show();
    for (const int width : {1000, 800, 700, 620, 560, 420}) {
        SCOPED_TRACE(width);
        window.resize(width, 420);
        // Handling one layout request can post another for a parent or a child, so a single pass
        // might leave the geometry unsettled.
        for (int i = 0; i < 4; ++i) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
        // Each control is compared with those before it, so every pair is checked once: 45 pairs
        // for the ten controls.
        QList<QRect> taken;
        for (QWidget *control : controls) {
            SCOPED_TRACE(control->objectName().toStdString());
            EXPECT_EQ(control->size(), control->sizeHint());
            // geometry() is in the parent's coordinates, so this comparison holds only while the
            // controls are direct children of the row.
            EXPECT_TRUE(row->rect().contains(control->geometry()))
                    << row->width() << "x" << row->height() << " " << control->x() << ","
                    << control->y() << " " << control->width() << "x" << control->height();
            for (const QRect &other : std::as_const(taken))
                EXPECT_FALSE(other.intersects(control->geometry()));
            taken.append(control->geometry());
        }
        // Send closes its line at the row's right end, the hint before it.
        QWidget *send = find("sendButton");
        // QRect::right() is the last column inside the rectangle, left + width - 1. In a row 420
        // wide the button therefore has to end at 419.
        EXPECT_EQ(send->geometry().right(), row->width() - 1);
        EXPECT_FALSE(hint->geometry().intersects(send->geometry()));
        EXPECT_TRUE(row->rect().contains(hint->geometry()));
        // Which branch applies depends on the width: a hint with all the room it asks for must be
        // whole, and a narrower one must end in the ellipsis.
        if (hint->width() >= hint->sizeHint().width())
            EXPECT_EQ(hint->text(), fullHint);
        else
            EXPECT_TRUE(hint->text().endsWith(u"…"_s)) << hint->text().toStdString();
        EXPECT_GE(editor->height(), 42);
        // The glass panel must end inside the composer even when the controls take a second line.
        EXPECT_LT(find("composerGlassPanel")->geometry().bottom(), panel->height());
    }
    // Takes the panel back from `window`, which would otherwise delete it at the end of this
    // scope, before the fixture's unique_ptr deletes it again. A failed EXPECT does not return, so
    // this line is still reached; an ASSERT added above could skip it.
    panel->setParent(nullptr);
}

// With a large desktop text (16 points) the editor's least and most heights grow with it: an
// empty composer shows its line whole, without a scroll bar.
TEST_F(ComposerPanelTest, TheEditorsHeightsGrowWithTheTextSize)
{
    const QFont usual = QApplication::font();
    QFont large = usual;
    large.setPointSizeF(16);
    // The font is application-wide, so it is changed only around the construction and put back
    // before any check. The larger heights expected below therefore have to come from the font in
    // force when the panel was built.
    QApplication::setFont(large);
    panel = std::make_unique<ComposerPanel>(*chat, accessibility, [] {});
    QApplication::setFont(usual);
    panel->resize(900, 400);
    panel->show();
    // The assignment above destroyed the fixture's first panel and its editor with it, so the
    // pointer has to be renewed.
    editor = panel->findChild<MessageEditor *>();
    QCoreApplication::processEvents();
    // 42 * 16 / 13 is 51.7, rounded to 52.
    EXPECT_GE(editor->height(), qRound(42 * 16 / 13.0));
    // A maximum of 0 means that there is nothing to scroll: the empty line fits whole.
    EXPECT_EQ(editor->verticalScrollBar()->maximum(), 0);
    EXPECT_FALSE(editor->verticalScrollBar()->isVisible());
    // 40 line breaks make 41 lines, far more than fit, so the editor grows to its greatest height:
    // 108 * 16 / 13 is 132.9, rounded to 133.
    chat->composer().setDraft(QString(40, u'\n'));
    QCoreApplication::processEvents();
    EXPECT_GE(editor->height(), qRound(108 * 16 / 13.0));
}

// At the desktop's text size, across the pane's widths, no text of the composer is cut: the
// download hint alone gives way, cut with "…"; the placeholder is shown whole.
TEST_F(ComposerPanelTest, AtLargeTextOnlyTheHintIsCutWithAnEllipsis)
{
    for (const qreal points : {0.0, 16.0}) {
        for (const int width : {656, 600, 460}) {
            SCOPED_TRACE(std::to_string(points) + " pt, " + std::to_string(width) + " px");
            // Empty for 0 points, which leaves the font as it is. Declared before the host, so it
            // outlives the composer built under it.
            std::optional<test::AppFontSize> size;
            if (points > 0)
                size.emplace(points);
            QWidget host;
            // Owned by `host`, which deletes it at the end of the pass. The fixture's own panel
            // stays as it was and plays no part here.
            auto *composer = new ComposerPanel(
                    *chat, accessibility, [] {}, &host);
            // Without a layout the host will not size its child, so the height is set here: the
            // one that suits this width, or the size hint's when heightForWidth() gives none.
            composer->setGeometry(0, 0, width,
                                  composer->heightForWidth(width) > 0
                                          ? composer->heightForWidth(width)
                                          : composer->sizeHint().height());
            host.resize(width, composer->height());
            host.show();
            for (int i = 0; i < 3; ++i) {
                QCoreApplication::sendPostedEvents();
                QCoreApplication::processEvents();
            }
            QStringList cut = test::cutTexts(composer);
            // The hint may be cut, so its entries are dropped by object name; whatever remains is
            // a text that should have been whole. The hint gets its own checks below.
            cut.removeIf([](const QString &entry) { return entry.contains(u"downloadHint"_s); });
            EXPECT_EQ(cut, QStringList());
            auto *hint = composer->findChild<ElidedLabel *>(u"downloadHint"_s);
            ASSERT_TRUE(hint);
            EXPECT_TRUE(hint->text() == hint->fullText() || hint->text().endsWith(u"…"_s))
                    << hint->text().toStdString();
            // The label must have room for what it shows, so the shortened text with its ellipsis
            // is not clipped in turn.
            EXPECT_GE(hint->width(), hint->fontMetrics().horizontalAdvance(hint->text()));
        }
    }
}

// A panel much wider than the column shows both limits: the column stays within 760 and centred,
// and the editor stays between its least and greatest height, first empty and then with more lines
// than it can show.
TEST_F(ComposerPanelTest, ColumnKeepsTo760AndTheEditorTo42Through108)
{
    panel->resize(1400, 400);
    QCoreApplication::processEvents();
    QWidget *column = find("composerColumn");
    EXPECT_LE(column->width(), 760);
    // The tolerance covers whole-pixel rounding. A column of 760 in a panel of 1400 runs from 320
    // to 1079, so its centre is 699, while half the panel is 700.
    EXPECT_NEAR(column->geometry().center().x(), panel->width() / 2, 2);
    EXPECT_GE(editor->height(), 42);
    chat->composer().setDraft(QString(40, u'\n'));
    QCoreApplication::processEvents();
    // Past this height the editor has to stop growing, however many lines the draft has.
    EXPECT_LE(editor->height(), 108);
    EXPECT_GE(editor->height(), 42);
}

} // namespace
} // namespace nimbra
