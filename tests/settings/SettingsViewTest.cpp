// The settings window over a real chat controller: its section list, header and routing, the
// close that saves once, the two confirmations and the way from the answers section to the cloud
// API page.
#include "chat/ChatHarness.h"
#include "design/TextStyle.h"
#include "design/Theme.h"
#include "settings/ui/CloudAPISettingsView.h"
#include "settings/ui/SettingsView.h"
#include "settings/SettingsFakes.h"
#include "settings/TextFit.h"
#include "voice/LocalSpeechController.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QTest>

#include <gtest/gtest.h>

using namespace nimbra;
using namespace Qt::StringLiterals;

namespace {

// Returns the name a screen reader would be given. An object without an accessible interface gives
// an empty string, so the isEmpty() checks in the tests report it in the same way as a control
// whose name was left blank.
QString accessibleName(QObject *object)
{
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(object);
    return face ? face->text(QAccessible::Name) : QString();
}

// m_section plays the host's part: open() sets it and sectionChosen writes back to it, so a test
// can tell a choice that was reported from one that only changed the window. The window holds
// pointers to the controller and the fakes here, so it has to go before they do. QPointer does not
// own it; TearDown() or the test deletes it.
class SettingsViewTest : public ::testing::Test {
protected:
    // The theme is shared by the whole process, so appearance and accent are both set again before
    // each test, whatever the one before it left behind.
    void SetUp() override { Theme::shared().apply(AppAppearance::light, BrandAccent::teal); }
    void TearDown() override
    {
        // Runs while the controller and the fakes still exist. If a test has already deleted the
        // window, the QPointer is null and the delete does nothing. The next line carries out any
        // deleteLater() still pending, since no event loop runs between tests to do it.
        delete m_view.data();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The window as the root window presents it: the section comes from (and goes back to) a
    // state the test holds.
    SettingsView &open(SettingsSection section = SettingsSection::general)
    {
        // The controller is made on the first call and kept, so a second open() shows the same
        // settings and conversations. A test that needs data in place before the window exists
        // assigns m_controller itself, and this line then uses that one.
        ChatController &controller
                = m_controller ? *m_controller : *(m_controller = &m_harness.make());
        m_section = section;
        SettingsViewParts parts;
        parts.voice = &m_voice;
        parts.speech = &m_speech;
        parts.weChat = &m_weChat;
        parts.dataFolder = m_harness.home.dataFolder();
        // The label takes the parent it is handed, so it is destroyed with that parent and the
        // fixture has nothing to release.
        parts.makeAccountPage = [](QWidget *parent) {
            auto *page = new QLabel(u"账户"_s, parent);
            page->setObjectName(u"accountPage"_s);
            return page;
        };
        m_view = new SettingsView(&controller, parts, section);
        // With the window as context object the connection ends when the window is deleted, so
        // opening several windows in one test does not leave old connections writing to m_section.
        QObject::connect(m_view, &SettingsView::sectionChosen, m_view,
                         [this](SettingsSection chosen) { m_section = chosen; });
        m_view->open();
        // The tests send real mouse and key events and read geometry, so the window has to be on
        // screen first. This is an EXPECT because GoogleTest's ASSERT macros need a function that
        // returns void.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(m_view));
        return *m_view;
    }

    template<typename T = QWidget>
    T *child(const QString &name) const
    {
        // The search goes through all descendants and matches both name and type. A miss records a
        // failure but still returns null, so callers that go on to use the result at length check
        // it again with ASSERT_NE.
        T *found = m_view->findChild<T *>(name);
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }

    QString headerTitle() const { return child<QLabel>(u"headerTitle"_s)->text(); }
    QString headerSubtitle() const { return child<QLabel>(u"headerSubtitle"_s)->text(); }
    QListWidget *list() const { return child<QListWidget>(u"sectionList"_s); }
    void clickRow(int row, Qt::KeyboardModifiers modifiers = {})
    {
        // visualItemRect() is in viewport coordinates, and an item view takes its mouse events on
        // the viewport, so the click is sent there and not to the list itself. The row must exist
        // and be scrolled into view.
        QListWidget *sections = list();
        const QRect rect = sections->visualItemRect(sections->item(row));
        QTest::mouseClick(sections->viewport(), Qt::LeftButton, modifiers, rect.center());
    }

    test::ChatHarness m_harness;
    ChatController *m_controller = nullptr;
    test::FakeVoiceSettings m_voice;
    LocalSpeechController m_speech{LocalSpeechServices{.projectRoot = [] { return std::nullopt; }}};
    test::FakeWeChatAnalysis m_weChat;
    QPointer<SettingsView> m_view;
    SettingsSection m_section = SettingsSection::general;
};

} // namespace

TEST_F(SettingsViewTest, ListHeaderAndContentMoveTogetherAndARowStaysSelected)
{
    SettingsView &view = open();
    EXPECT_EQ(view.size(), QSize(760, 540));
    EXPECT_EQ(view.minimumSize(), view.maximumSize()) << "fixed size";
    EXPECT_TRUE(view.isModal());
    EXPECT_EQ(view.windowModality(), Qt::WindowModal);
    // An ASSERT, because rows 3 and 6 are used further down and item() returns null for a row that
    // does not exist.
    ASSERT_EQ(list()->count(), 8);
    EXPECT_EQ(list()->item(3)->text(), u"在线 API"_s);
    EXPECT_EQ(headerTitle(), u"通用"_s);
    EXPECT_EQ(headerSubtitle(), u"让 Nimbra 更符合你的使用习惯"_s);

    clickRow(3);
    EXPECT_EQ(m_section, SettingsSection::cloudAPI) << "the choice goes back to the window state";
    EXPECT_EQ(headerTitle(), u"在线 API"_s);
    EXPECT_EQ(headerSubtitle(), u"安全连接在线模型服务"_s);
    EXPECT_NE(qobject_cast<CloudAPISettingsView *>(view.content()), nullptr);

    // Ctrl+click on the selected row would deselect it: it stays selected.
    clickRow(3, Qt::ControlModifier);
    // Selection and current row are separate in Qt: a Ctrl+click can clear the selection and leave
    // the current row at 3. Checking currentRow() alone would miss a row that lost its highlight.
    EXPECT_EQ(list()->selectedItems().size(), 1);
    EXPECT_EQ(list()->currentRow(), 3);
    EXPECT_EQ(view.section(), SettingsSection::cloudAPI);

    // A section opened from outside while the window shows: in place, all three together.
    view.showSection(SettingsSection::data);
    EXPECT_EQ(list()->currentRow(), 6);
    EXPECT_EQ(list()->selectedItems().value(0), list()->item(6));
    EXPECT_EQ(headerTitle(), u"数据与隐私"_s);
    EXPECT_EQ(headerSubtitle(), u"管理保存在这台电脑上并在重启后保留的内容"_s);
    EXPECT_NE(view.findChild<QWidget *>(u"archiveCard"_s), nullptr);
}

// Qt turns autoDefault on for push buttons inside a dialog, and such a button becomes the default
// once it has focus, so Return would press it instead of Done. Both flags are therefore checked on
// each button, in every section.
TEST_F(SettingsViewTest, OnlyDoneIsTheDefaultButtonInEverySection)
{
    SettingsView &view = open();
    EXPECT_TRUE(view.doneButton()->isDefault());
    for (SettingsSection section : allCases<SettingsSection>()) {
        view.showSection(section);
        // Widgets of the section just left may still be waiting for deletion. Flushing them keeps
        // findChildren() from returning buttons that no longer belong to the page being checked.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        for (QPushButton *button : view.findChildren<QPushButton *>()) {
            if (button == view.doneButton())
                continue;
            EXPECT_FALSE(button->isDefault() || button->autoDefault())
                    << toRaw(section).toStdString() << ": " << button->text().toStdString();
        }
    }
}

TEST_F(SettingsViewTest, ClosingByAnyWaySavesMemoryAndVoiceOnce)
{
    struct Case {
        const char *name;
        std::function<void(SettingsView &)> close;
    };
    // These routes do not share one Qt event: hide() sends a hide event but no close event, while
    // close() leads to both. Saving in one handler could miss a route, and saving in two could
    // count twice, which is why the checks below ask for exactly one.
    const Case cases[] = {
            {"完成",
             [](SettingsView &view) { QTest::mouseClick(view.doneButton(), Qt::LeftButton); }},
            {"Return outside a field",
             [](SettingsView &view) {
                 auto *list = view.findChild<QListWidget *>(u"sectionList"_s);
                 // Return is sent from the list so that it comes from a widget that is not a text
                 // field; ReturnInAFieldDoesNotCloseTheWindow covers the other case.
                 list->setFocus();
                 QTest::keyClick(list, Qt::Key_Return);
             }},
            {"Escape", [](SettingsView &view) { QTest::keyClick(&view, Qt::Key_Escape); }},
            {"window close", [](SettingsView &view) { view.close(); }},
            // The window state turned the flag off (the WeChat hand-over): the host hides it.
            {"hidden by the host", [](SettingsView &view) { view.hide(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The fake and the controller are shared by all the cases, so the counter starts from zero
        // for each one.
        m_voice.saves = 0;
        open(SettingsSection::memory);
        WorkspaceSettings &settings = m_controller->workspaceSettings();
        settings.setMemoryEnabled(true);
        settings.updateCustomMemory(u"  喜欢简短的回答\n"_s);
        // The spy is created after the two edits, so the signals they may send are not counted.
        // What remains is the signal from the save on closing.
        QSignalSpy saves(&settings, &WorkspaceSettings::workspaceChanged);
        c.close(*m_view);
        EXPECT_FALSE(m_view->isVisible());
        EXPECT_EQ(settings.customMemory(), u"喜欢简短的回答"_s) << "trimmed when saved";
        EXPECT_EQ(saves.count(), 1);
        EXPECT_EQ(m_voice.saves, 1);
        // open() overwrites m_view, so the hidden window has to be deleted here or it would live
        // on with nothing pointing to it.
        delete m_view.data();
    }
}

TEST_F(SettingsViewTest, ReturnInAFieldDoesNotCloseTheWindow)
{
    SettingsView &view = open(SettingsSection::cloudAPI);
    QTest::mouseClick(child<QAbstractButton>(u"kimi"_s), Qt::LeftButton);
    auto *field = child<QLineEdit>(u"modelNameField"_s);
    field->setFocus();
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_TRUE(view.isVisible());
    // Visibility alone would not show a save made while the window stays open; the counter does.
    EXPECT_EQ(m_voice.saves, 0);
}

TEST_F(SettingsViewTest, ClearAllAsksFirstAndCancelKeepsEverything)
{
    // Made here and handed to open() through m_controller, so the list can be filled before the
    // window is built and both work on the same conversations.
    ChatController &controller = m_harness.make();
    m_controller = &controller;
    ConversationListModel &list = controller.conversationList();
    list.newConversation();
    list.newConversation();
    // A copy by value, which later changes to the model do not touch. It holds three
    // conversations: the one a new controller starts with and the two added above. The count label
    // has to show the same number.
    const QList<ConversationThread> before = list.conversations();
    open(SettingsSection::data);
    EXPECT_EQ(child<QLabel>(u"conversationCount"_s)->text(), u"3"_s);

    QTest::mouseClick(child(u"clearAllButton"_s), Qt::LeftButton);
    EXPECT_TRUE(list.isConfirmingClearAll());
    auto *box = child<QMessageBox>(u"clearAllConfirmation"_s);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), u"清空所有对话？"_s);
    EXPECT_EQ(box->informativeText(), u"聊天文字将被永久删除；记忆篮子和应用设置会保留。"_s);
    EXPECT_EQ(list.conversations(), before) << "the button deletes nothing itself";
    QTest::mouseClick(box->findChild<QAbstractButton *>(u"cancelClearAllButton"_s), Qt::LeftButton);
    EXPECT_FALSE(list.isConfirmingClearAll());
    EXPECT_EQ(list.conversations(), before);

    // Set before the second attempt, so that the confirmed clearing has a memory text it must
    // leave alone.
    controller.workspaceSettings().updateCustomMemory(u"记住我"_s);
    QTest::mouseClick(child(u"clearAllButton"_s), Qt::LeftButton);
    // The cancelled box has the same object name as the one this click opens. Pending deletions
    // are carried out first so that the lookup finds the new box and not the old one.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    box = child<QMessageBox>(u"clearAllConfirmation"_s);
    ASSERT_NE(box, nullptr);
    QTest::mouseClick(box->findChild<QAbstractButton *>(u"confirmClearAllButton"_s),
                      Qt::LeftButton);
    EXPECT_FALSE(list.isConfirmingClearAll());
    // Clearing does not leave the list empty: three conversations become one without messages, and
    // the selection moves to it, so the chat has a valid conversation to show.
    ASSERT_EQ(list.conversations().size(), 1);
    EXPECT_TRUE(list.conversations().first().messages.isEmpty());
    EXPECT_EQ(list.selectedConversationID(), list.conversations().first().id);
    EXPECT_EQ(controller.workspaceSettings().customMemory(), u"记住我"_s);
    EXPECT_EQ(child<QLabel>(u"conversationCount"_s)->text(), u"1"_s) << "counts follow";
}

TEST_F(SettingsViewTest, ImportAsksWithTheBackupsSummary)
{
    ChatController &controller = m_harness.make();
    m_controller = &controller;
    ConversationListModel &list = controller.conversationList();
    const QUuid first = list.selectedConversationID();
    list.appendMessage(WorkspaceMessage{.role = WorkspaceMessage::Role::user, .text = u"你好"_s},
                       first);
    list.appendMessage(
            WorkspaceMessage{.role = WorkspaceMessage::Role::assistant, .text = u"你好！"_s},
            first);
    open(SettingsSection::data);

    // A backup of the workspace as it is now: every conversation in it is a duplicate.
    const QString backup = m_harness.home.filePath(u"backup.json"_s);
    // The panel's answer is prepared before the click and given by answer() afterwards, so the
    // order of request and reply is in the test's hands. The file is looked for only after
    // finishReading().
    m_harness.panels->saveLocation = backup;
    QTest::mouseClick(child(u"exportAllButton"_s), Qt::LeftButton);
    m_harness.panels->answer();
    m_harness.finishReading();
    ASSERT_TRUE(QFileInfo::exists(backup));

    m_harness.panels->filesToOpen = {backup};
    QTest::mouseClick(child(u"importBackupButton"_s), Qt::LeftButton);
    m_harness.panels->answer();
    // The confirmation state does not have to be set by the time answer() returns, so the test
    // waits for it before looking for the box.
    ASSERT_TRUE(test::waitUntil([&] { return controller.backups().isConfirmingImport(); }));
    auto *box = child<QMessageBox>(u"importConfirmation"_s);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), u"导入对话备份？"_s);
    // The summary counts what the backup contains, not what would be added: one conversation and
    // its two messages, although that conversation is already in the list and would be skipped.
    EXPECT_EQ(box->informativeText(),
              u"1 段对话，2 条消息。重复对话会跳过；当前记忆篮子和设置不会被替换。"_s);
    QTest::mouseClick(box->findChild<QAbstractButton *>(u"cancelImportButton"_s), Qt::LeftButton);
    EXPECT_FALSE(controller.backups().isConfirmingImport());
    // Cancelling has to drop the parsed backup as well as the question, or a later confirmation
    // could find it still pending.
    EXPECT_FALSE(controller.backups().pendingImportedState().has_value());
    EXPECT_EQ(list.conversations().size(), 1);
}

TEST_F(SettingsViewTest, TheCloudAPIPageIsReachableFromTheAnswersSection)
{
    // The first run's promise: "以后可在“设置 → 回答 → 模型与 API”修改。"
    SettingsView &view = open(SettingsSection::answers);
    auto *button = child<QPushButton>(u"openAPISettingsButton"_s);
    EXPECT_EQ(accessibleName(button), u"打开 API 设置"_s);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(view.isVisible()) << "the window stays open";
    EXPECT_EQ(m_section, SettingsSection::cloudAPI);
    EXPECT_EQ(headerTitle(), u"在线 API"_s);
    EXPECT_NE(qobject_cast<CloudAPISettingsView *>(view.content()), nullptr);
    // The click came from a button on the page being replaced, so that page is removed by a
    // deferred deletion. After this line the pointer in button must not be used.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(view.findChild<QWidget *>(u"openAPISettingsButton"_s), nullptr)
            << "only the chosen section is built";
}

TEST_F(SettingsViewTest, EveryControlHasAnAccessibleName)
{
    SettingsView &view = open();
    EXPECT_EQ(accessibleName(list()), u"设置"_s);
    for (SettingsSection section : allCases<SettingsSection>()) {
        view.showSection(section);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        for (QWidget *widget : view.content()->findChildren<QWidget *>()) {
            const bool control = qobject_cast<QAbstractButton *>(widget)
                    || qobject_cast<QComboBox *>(widget) || qobject_cast<QLineEdit *>(widget)
                    || qobject_cast<QPlainTextEdit *>(widget);
            // isVisibleTo() asks whether the widget would show whenever the window does, so
            // controls a section hides in its current state are left out, as a screen reader would
            // not reach them either.
            if (!control || !widget->isVisibleTo(&view))
                continue;
            EXPECT_FALSE(accessibleName(widget).isEmpty())
                    << toRaw(section).toStdString() << ": " << widget->metaObject()->className()
                    << " " << widget->objectName().toStdString();
        }
    }
    view.showSection(SettingsSection::memory);
    EXPECT_EQ(accessibleName(child(u"memoryEditor"_s)), u"自定义记忆"_s);
    // A pop-up's name is its current entry; its label comes through the labelled-by relation.
    view.showSection(SettingsSection::language);
    QAccessibleInterface *picker
            = QAccessible::queryAccessibleInterface(child(u"languagePicker"_s));
    // Each entry pairs an interface with its relation, so first is the label widget's own
    // interface, and its name is the text read out with the picker.
    const auto labels = picker->relations(QAccessible::Label);
    ASSERT_FALSE(labels.isEmpty());
    EXPECT_EQ(labels.first().first->text(QAccessible::Name), u"语言"_s);
}

TEST_F(SettingsViewTest, NoTextIsCutAtTheDefaultOrALargeTextSize)
{
    // 0.0 stands for the desktop's own size: no AppFontSize is made in that round. For 16.0 it is
    // made before open(), so the window is built with the large text, and it lasts until the end
    // of the round.
    for (qreal points : {0.0, 16.0}) {
        SCOPED_TRACE(points);
        std::optional<test::AppFontSize> size;
        if (points > 0)
            size.emplace(points);
        SettingsView &view = open();
        for (SettingsSection section : allCases<SettingsSection>()) {
            view.showSection(section);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
            EXPECT_EQ(test::cutTexts(&view), QStringList()) << toRaw(section).toStdString();
            // sizeHintForColumn(0) is the width the widest row asks for. It is compared with the
            // viewport, since the list's own width also includes its frame.
            EXPECT_GE(list()->viewport()->width(), list()->sizeHintForColumn(0))
                    << "every section's title fits the list";
        }
        delete m_view.data();
    }
}

TEST_F(SettingsViewTest, TheSectionListTakesItsRowsWidthAndItsDividerMoves)
{
    SettingsView &view = open();
    auto *columns = child<QSplitter>(u"columns"_s);
    ASSERT_NE(columns, nullptr);
    QListWidget *sections = list();
    EXPECT_GE(sections->width(), 170);
    EXPECT_GE(sections->viewport()->width(), sections->sizeHintForColumn(0));

    // The user drags the divider 40 px to the right: nothing holds the list at a maximum.
    const int before = sections->width();
    // Handle 0 of a QSplitter stays hidden; handle 1 is the one between the first and second
    // columns.
    QSplitterHandle *handle = columns->handle(1);
    const QPoint start = handle->rect().center();
    // Builds the events by hand because the move has to carry a pressed left button to count as a
    // drag. The buttons argument is the state after the event, hence NoButton for the release.
    auto send = [handle](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, handle->mapToGlobal(at), Qt::LeftButton, buttons, {});
        QCoreApplication::sendEvent(handle, &event);
    };
    send(QEvent::MouseButtonPress, start, Qt::LeftButton);
    send(QEvent::MouseMove, start + QPoint(40, 0), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, start + QPoint(40, 0), Qt::NoButton);
    // A 40 px drag may lose up to 4 px to where the handle was gripped: a list 170 px wide has to
    // end between 206 and 210 px.
    EXPECT_GE(sections->width(), before + 36) << "the handle's grip is a few pixels wide";
    EXPECT_LE(sections->width(), before + 40);
    EXPECT_EQ(view.width(), 760) << "the window keeps its size";
}

TEST_F(SettingsViewTest, EveryTabStopHasAName)
{
    SettingsView &view = open();
    for (SettingsSection section : allCases<SettingsSection>()) {
        view.showSection(section);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The focus chain is a ring through all widgets of the window, so starting at the window
        // and stopping on return to it visits each once, including the section list and the Done
        // button outside the content. The window itself is checked as the last one.
        QWidget *widget = &view;
        do {
            widget = widget->nextInFocusChain();
            // StrongFocus and WheelFocus include the TabFocus bit and count as tab stops;
            // ClickFocus and NoFocus do not.
            const bool tabStop = (widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus
                    && widget->isVisibleTo(&view) && widget->isEnabled();
            if (tabStop) {
                EXPECT_FALSE(accessibleName(widget).isEmpty())
                        << toRaw(section).toStdString() << ": " << widget->metaObject()->className()
                        << " " << widget->objectName().toStdString();
            }
        } while (widget != &view);
    }
    view.showSection(SettingsSection::memory);
    EXPECT_EQ(accessibleName(child(u"contentScroll"_s)), u"记忆"_s);
}

// After a switch of appearance every section looks as one built in the new appearance: no colour
// is left from the old one.
// The desktop's text size changes while the window is open: the header and the section's texts
// take their styles' new sizes at once, without the section being built again.
TEST_F(SettingsViewTest, TextsFollowALiveChangeOfTheTextSize)
{
    SettingsView &view = open();
    view.showSection(SettingsSection::memory);
    QCoreApplication::processEvents();
    // The widget is held by a QPointer, which turns null if the section is built again. That is
    // how the checks tell updated widgets from replaced ones.
    struct Styled {
        const char16_t *name;
        TextStyle style;
        QPointer<QWidget> widget;
    };
    QList<Styled> texts = {{u"headerTitle", TextStyle::title2, {}},
                           {u"memoryCaption", TextStyle::caption, {}},
                           {u"memoryEditor", TextStyle::body, {}}};
    for (Styled &text : texts)
        text.widget = child<QWidget>(QString::fromUtf16(text.name));
    // The card's heading, and the symbol beside it as tall as its line.
    QWidget *heading = child<QWidget>(u"memoryCard"_s)->findChild<QWidget *>(u"heading"_s);
    ASSERT_NE(heading, nullptr);
    texts.append(
            {u"memoryCard heading", TextStyle::headline, heading->findChild<QLabel *>(u"text"_s)});
    QWidget *symbol = heading->findChild<QWidget *>(u"symbol"_s);
    // textStyle::font() is asked at each call, so the same check serves for the large size and for
    // the size after it. An ASSERT that fails in here leaves only the lambda, not the test.
    const auto expectStyleSizes = [&] {
        for (const Styled &text : texts) {
            ASSERT_TRUE(text.widget) << "not built again";
            EXPECT_NEAR(text.widget->font().pointSizeF(), textStyle::font(text.style).pointSizeF(),
                        0.01)
                    << QString::fromUtf16(text.name).toStdString();
        }
    };
    {
        test::AppFontSize large(16);
        QCoreApplication::processEvents();
        // Compares with a size worked out from 16 directly. expectStyleSizes() alone would also
        // pass if neither the styles nor the widgets had noticed the change.
        EXPECT_NEAR(texts[0].widget->font().pointSizeF(),
                    textStyle::pointSize(TextStyle::title2, 16), 0.01);
        EXPECT_EQ(texts[0].widget->font().weight(), QFont::DemiBold);
        expectStyleSizes();
        EXPECT_GE(symbol->sizeHint().height(), texts.last().widget->fontMetrics().ascent());
        // Once the layouts have taken the new sizes, nothing is cut.
        EXPECT_TRUE(test::waitUntil([&] { return test::cutTexts(&view).isEmpty(); }))
                << test::cutTexts(&view).join(u"; "_s).toStdString();
    }
    // The large size ended with the block above; the same widgets now have to follow the change
    // back.
    QCoreApplication::processEvents();
    expectStyleSizes();
}

TEST_F(SettingsViewTest, AfterASwitchOfAppearanceNothingKeepsTheOldColours)
{
    // The capability probe over first, so both pictures show the same states.
    m_controller = &m_harness.make();
    const LocalCapabilities &capabilities = m_controller->capabilities();
    ASSERT_TRUE(test::waitUntil([&] {
        const auto statuses = capabilities.capabilityStatuses();
        // none_of() is true for an empty list, so without this check the wait could end before
        // there is any status at all.
        return !statuses.isEmpty()
                && std::none_of(statuses.begin(), statuses.end(), [](CapabilityReadiness each) {
                       return each == CapabilityReadiness::checking;
                   });
    }));
    for (AppAppearance from : {AppAppearance::dark, AppAppearance::light}) {
        const AppAppearance to
                = from == AppAppearance::dark ? AppAppearance::light : AppAppearance::dark;
        for (SettingsSection section : allCases<SettingsSection>()) {
            SCOPED_TRACE(toRaw(section).toStdString());
            // Both pictures end in the appearance "to". With from dark and to light, picture(true)
            // opens the window dark and switches it to light while it shows, and picture(false)
            // opens it light from the start. Any pixel that differs is a colour the switch did not
            // reach.
            auto picture = [&](bool switched) {
                Theme::shared().apply(switched ? from : to);
                SettingsView &view = open(section);
                if (switched)
                    Theme::shared().apply(to);
                QCoreApplication::processEvents();
                // The window, then the whole of its scrolling content.
                const QImage window = view.grab().toImage();
                // The content's parent is what the scroll area moves. Giving it the full height it
                // asks for brings the part below the visible area into the picture too.
                QWidget *content = view.content()->parentWidget();
                content->resize(content->width(), content->sizeHint().height());
                const QImage whole = content->grab().toImage();
                // The two pictures are stacked: as wide as the wider one and as tall as both
                // together.
                QImage image(std::max(window.width(), whole.width()),
                             window.height() + whole.height(), QImage::Format_ARGB32);
                // A new QImage holds undefined pixels. The strip beside the narrower picture is
                // not painted over, so without the fill it could show up as a difference.
                image.fill(Qt::transparent);
                QPainter painter(&image);
                painter.drawImage(0, 0, window);
                painter.drawImage(0, window.height(), whole);
                painter.end();
                delete m_view.data();
                return image;
            };
            const QImage switched = picture(true);
            const QImage fresh = picture(false);
            qsizetype differing = 0;
            // Grows into the rectangle around all differing pixels, so a failure says where to
            // look. Differences at (10, 5) and (12, 8) are reported as "10,5 3 x 4".
            QRect where;
            for (int y = 0; y < fresh.height(); ++y) {
                for (int x = 0; x < fresh.width(); ++x) {
                    if (switched.pixel(x, y) != fresh.pixel(x, y)) {
                        ++differing;
                        where |= QRect(x, y, 1, 1);
                    }
                }
            }
            EXPECT_EQ(differing, 0) << "in " << where.x() << "," << where.y() << " "
                                    << where.width() << " x " << where.height();
            if (differing && !qEnvironmentVariableIsEmpty("NIMBRA_SNAPSHOTS")) {
                const QString name
                        = qEnvironmentVariable("NIMBRA_SNAPSHOTS") + u"/switch-"_s + toRaw(section);
                switched.save(name + u"-switched.png"_s);
                fresh.save(name + u"-fresh.png"_s);
            }
        }
    }
    Theme::shared().apply(AppAppearance::light);
}

// Pictures of every section in both schemes, for a person to look at (NIMBRA_SNAPSHOTS=folder).
TEST_F(SettingsViewTest, Snapshots)
{
    const QString folder = qEnvironmentVariable("NIMBRA_SNAPSHOTS");
    if (folder.isEmpty())
        GTEST_SKIP() << "NIMBRA_SNAPSHOTS not set";
    // NIMBRA_SNAPSHOT_POINTS: the desktop's text size, in points.
    std::optional<test::AppFontSize> size;
    // An unset or unreadable variable converts to 0, and the text size is then left alone. The
    // size is set before open(), so the window is built with it.
    if (const qreal points = qEnvironmentVariable("NIMBRA_SNAPSHOT_POINTS").toDouble(); points > 0)
        size.emplace(points);
    m_weChat.lines = {u"张三：明天开会吗？"_s, u"我：十点，会议室 A。"_s};
    // The analysis is started and brought to its end before the window opens, so the pictures show
    // a finished reading with the two lines above.
    m_weChat.beginWeChatWindowAnalysis();
    m_weChat.finishReading(0);
    SettingsView &view = open();
    // One window serves for all the pictures; the appearance is switched while it shows, and
    // events are processed before each grab so that styles and layouts have settled.
    for (AppAppearance appearance : {AppAppearance::light, AppAppearance::dark}) {
        Theme::shared().apply(appearance);
        QCoreApplication::processEvents();
        for (SettingsSection section : allCases<SettingsSection>()) {
            view.showSection(section);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
            // Each section gives two files per appearance, such as "settings-<section>-dark.png"
            // for the window as seen and the same name with "-full" for the whole scrolling
            // content.
            const QString name = folder + u"/settings-"_s + toRaw(section) + u'-'
                    + (appearance == AppAppearance::dark ? u"dark"_s : u"light"_s);
            view.grab().save(name + u".png"_s);
            QWidget *wrapper = view.content()->parentWidget();
            wrapper->resize(wrapper->width(), wrapper->sizeHint().height());
            wrapper->grab().save(name + u"-full.png"_s);
        }
    }
    Theme::shared().apply(AppAppearance::light);
}
