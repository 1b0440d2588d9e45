// The sections of the settings window, each over the part of the chat controller it shows.
#include "chat/ChatHarness.h"
#include "design/Theme.h"
#include "settings/ui/AnswerSettingsSection.h"
#include "settings/ui/ConnectionsSettingsView.h"
#include "settings/ui/DataAboutSections.h"
#include "settings/ui/GeneralSettingsSection.h"
#include "settings/ui/LanguageSettingsSection.h"
#include "settings/ui/LocalModelCards.h"
#include "settings/ui/LocalVoiceSettingsCard.h"
#include "settings/ui/MemorySettingsSection.h"
#include "settings/ui/SettingsWidgets.h"
#include "settings/ui/WeChatAnalysisCard.h"
#include "settings/SettingsFakes.h"
#include "settings/TextFit.h"
#include "voice/LocalSpeechController.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLayout>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextDocument>

#include <gtest/gtest.h>

using namespace nimbra;
using namespace Qt::StringLiterals;

namespace {

// Searches the whole tree below the parent, not just its direct children, and matches class and
// name together. The caller has to name the class when it needs more than QWidget offers.
template<typename T = QWidget>
T *child(QWidget *parent, const QString &name)
{
    T *found = parent->findChild<T *>(name);
    EXPECT_NE(found, nullptr) << name.toStdString();
    return found;
}

QString labelText(QWidget *parent, const QString &name)
{
    return child<QLabel>(parent, name)->text();
}

bool shown(QWidget *parent, const QString &name)
{
    // isVisibleTo() asks whether the widget would show if the parent did, so a button inside a
    // hidden row counts as not shown even though the button itself was not hidden.
    QWidget *widget = child(parent, name);
    return widget && widget->isVisibleTo(parent);
}

template<typename W>
void showOffscreen(W &widget)
{
    widget.resize(620, widget.sizeHint().height());
    widget.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&widget));
}

// Ctrl+V with the text on the clipboard.
void paste(QPlainTextEdit *editor, const QString &text)
{
    // Uses the real clipboard and the editor's own paste(), so the text takes the way it takes on
    // Ctrl+V and meets whatever limit the editor sets there.
    QGuiApplication::clipboard()->setText(text);
    editor->paste();
}

// What a tooltip shows: Qt renders one that looks like HTML as rich text.
QString shownToolTip(const QString &tip)
{
    // A path containing <b> that was set as a tooltip unescaped would come back from here without
    // its tags, so comparing the result with the path shows whether it was escaped.
    if (!Qt::mightBeRichText(tip))
        return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

// Lays a card out at the width the tests show it at.
void settle(QWidget &card)
{
    test::layOut(&card, 620);
}

// Sets the shared theme before each test, since several of them compare colour roles and an
// earlier test may have left another appearance.
class SettingsSectionsTest : public ::testing::Test {
protected:
    void SetUp() override { Theme::shared().apply(AppAppearance::light, BrandAccent::teal); }
};

} // namespace

// The limit is 4000 Unicode scalars, counted neither in UTF-16 units nor in visible characters.
// Text can enter by typing, by pasting or from an input method, and each way has to cut the
// newcomer to the room left and spare what is already there.
TEST_F(SettingsSectionsTest, MemoryCounterCountsScalarsAndInsertsNeverPushTextOut)
{
    WorkspaceSettings settings;
    MemorySettingsSection section(&settings);
    showOffscreen(section);
    auto *editor = child<BoundedTextEdit>(&section, u"memoryEditor"_s);
    auto counter = [&] { return labelText(&section, u"memoryCounter"_s); };
    EXPECT_EQ(counter(), u"0/4000"_s);

    struct Case {
        QString text;
        QString counted;
    };
    // The flag is one sign on screen, two scalars and four units; the e with its combining accent
    // is one letter on screen and two scalars. Both must count 2.
    const Case counts[] = {
            {u"中"_s, u"1/4000"_s},
            {u"🇨🇳"_s, u"2/4000"_s}, // two regional indicators, four UTF-16 units
            {u"e\u0301"_s, u"2/4000"_s},
    };
    for (const Case &c : counts) {
        settings.updateCustomMemory(c.text);
        EXPECT_EQ(counter(), c.counted) << c.text.toStdString();
    }

    // Off: the text stays, dimmed and not editable, and is still counted.
    settings.updateCustomMemory(u"我叫小林"_s);
    EXPECT_EQ(editor->toPlainText(), u"我叫小林"_s);
    // Memory starts switched off, as no line above turned it on; the click on the toggle further
    // down does that.
    EXPECT_FALSE(editor->isEnabled());
    EXPECT_DOUBLE_EQ(qobject_cast<QGraphicsOpacityEffect *>(editor->graphicsEffect())->opacity(),
                     0.45);
    EXPECT_EQ(labelText(&section, u"memoryCaption"_s), u"聊天仍会保存，但不会作为回答上下文。"_s);
    QTest::mouseClick(child(&section, u"memoryToggle"_s), Qt::LeftButton);
    ASSERT_TRUE(settings.memoryEnabled());
    EXPECT_TRUE(editor->isEnabled());
    EXPECT_EQ(editor->toPlainText(), u"我叫小林"_s) << "nothing lost";

    // Nearly full: a paste at the start takes only what fits; the end of the text stays.
    const QString existing = QString(3990, u'a');
    // 3990 characters leave room for 10, so of the 16 pasted ones 0 to 9 go in and A to F are
    // dropped.
    settings.updateCustomMemory(existing);
    editor->setFocus();
    // Pasting at the start is the telling case: cutting the whole text back to 4000 after the
    // paste would lose the last 6 old characters.
    editor->moveCursor(QTextCursor::Start);
    paste(editor, u"0123456789ABCDEF"_s);
    EXPECT_EQ(settings.customMemory(), u"0123456789"_s + existing);
    EXPECT_EQ(counter(), u"4000/4000"_s);
    QTest::keyClicks(editor, u"xyz"_s);
    // Return is tried apart from the letters because it adds a line break, which would take a
    // place in the count as well.
    QTest::keyClick(editor, Qt::Key_Return);
    EXPECT_EQ(settings.customMemory(), u"0123456789"_s + existing) << "full: typing adds nothing";

    // Room for one scalar: a flag is cut between its two scalars, never inside one.
    settings.updateCustomMemory(QString(3999, u'b'));
    editor->moveCursor(QTextCursor::End);
    // The first half of the flag is one scalar stored as two UTF-16 units. It fits, so the stored
    // text has 4000 scalars in 4001 units.
    paste(editor, u"🇨🇳"_s);
    EXPECT_EQ(settings.customMemory(), QString(3999, u'b') + u"🇨"_s);

    // An input method's commit is cut the same way; a selection's room counts.
    settings.updateCustomMemory(QString(3998, u'c') + u"dd"_s);
    editor->moveCursor(QTextCursor::End);
    // The text is full at 3998 + 2, and selecting the last d frees one place. Of the four
    // committed characters the first takes it: 3998 c, one d and 你 make 4000 again.
    editor->moveCursor(QTextCursor::PreviousCharacter, QTextCursor::KeepAnchor);
    QInputMethodEvent commit;
    commit.setCommitString(u"你好世界"_s);
    // Sent straight to the editor, since an input method's commit arrives as neither a key press
    // nor a paste and has to be limited on its own.
    QCoreApplication::sendEvent(editor, &commit);
    EXPECT_EQ(settings.customMemory(), QString(3998, u'c') + u"d你"_s);
    EXPECT_EQ(counter(), u"4000/4000"_s);
}

// The editor's least height is 170 px at the usual text size and grows in proportion with a
// larger one, whether the section is built at that size or the size changes while it is shown.
TEST_F(SettingsSectionsTest, TheMemoryEditorsLeastHeightGrowsWithTheTextSize)
{
    WorkspaceSettings settings;
    MemorySettingsSection shown(&settings);
    auto *editor = child<QPlainTextEdit>(&shown, u"memoryEditor"_s);
    // The plain 170 px applies up to 13 points, so the test first makes sure that the normal font
    // does not exceed that.
    ASSERT_LE(QApplication::font().pointSizeF(), 13);
    EXPECT_EQ(editor->minimumHeight(), 170);
    for (const qreal points : {16.0, 20.0}) {
        SCOPED_TRACE(points);
        // Holds the larger size for this round of the loop. The check after the loop expects 170
        // again, so the end of the scope has to bring the old size back and the section shown has
        // to follow it down.
        test::AppFontSize large(points);
        // At 16 points this is 170 * 16 / 13 = 209.2, rounded to 209; at 20 points 261.5 becomes
        // 262.
        EXPECT_EQ(editor->minimumHeight(), qRound(170 * points / 13));
        // Built while the large size is in force, so no change of font reaches it: it has to work
        // out the height when it is made.
        MemorySettingsSection built(&settings);
        EXPECT_EQ(child<QPlainTextEdit>(&built, u"memoryEditor"_s)->minimumHeight(),
                  qRound(170 * points / 13));
    }
    EXPECT_EQ(editor->minimumHeight(), 170);
}

// Runs special characters through each way into the editor and checks that settings, editor and
// counter agree. Qt's toPlainText() turns no-break spaces into spaces and line separators into
// line breaks, so the checks use the editor's own text() instead.
TEST_F(SettingsSectionsTest, MemoryIsStoredAsTyped)
{
    WorkspaceSettings settings;
    // Needed before any typing, because the editor is disabled while memory is off.
    settings.setMemoryEnabled(true);
    MemorySettingsSection section(&settings);
    showOffscreen(section);
    auto *editor = child<BoundedTextEdit>(&section, u"memoryEditor"_s);
    editor->setFocus();

    // The three ways take different paths through the editor, and a character kept by one of them
    // could be lost by another.
    enum class Way { typed, pasted, committed };
    struct Case {
        const char *name;
        QString before; // what the basket holds already
        Way way;
        QString text;
        QString stored;
    };
    const QString nbsp = u"\u00A0"_s;
    const QString lineSeparator = u"\u2028"_s;
    const Case cases[] = {
            {"no-break space typed",
             {},
             Way::typed,
             u"100"_s + nbsp + u"km"_s,
             u"100"_s + nbsp + u"km"_s},
            {"no-break space pasted",
             {},
             Way::pasted,
             u"张"_s + nbsp + u"三"_s,
             u"张"_s + nbsp + u"三"_s},
            {"line separator pasted",
             {},
             Way::pasted,
             u"第一行"_s + lineSeparator + u"第二行"_s,
             u"第一行"_s + lineSeparator + u"第二行"_s},
            {"committed by an input method",
             {},
             Way::committed,
             u"你好"_s + nbsp,
             u"你好"_s + nbsp},
            {"a stored no-break space survives an edit", u"甲"_s + nbsp + u"乙"_s, Way::typed,
             u"x"_s, u"甲"_s + nbsp + u"乙x"_s},
            {"a stored line separator survives an edit", u"甲"_s + lineSeparator + u"乙"_s,
             Way::committed, u"丙"_s, u"甲"_s + lineSeparator + u"乙丙"_s},
            {"tab and line break", {}, Way::pasted, u"a\tb\nc"_s, u"a\tb\nc"_s},
            // The editor makes a paragraph of it, as of a line break.
            {"paragraph separator", {}, Way::pasted, u"a\u2029b"_s, u"a\nb"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces what the previous case left, also when before is empty, so the cases do not
        // depend on each other.
        settings.updateCustomMemory(c.before);
        // The cases expect new text behind the old, and replacing the text does not promise where
        // the cursor ends up.
        editor->moveCursor(QTextCursor::End);
        switch (c.way) {
        case Way::typed: QTest::keyClicks(editor, c.text); break;
        case Way::pasted: paste(editor, c.text); break;
        case Way::committed: {
            QInputMethodEvent commit;
            commit.setCommitString(c.text);
            QCoreApplication::sendEvent(editor, &commit);
            break;
        }
        }
        EXPECT_EQ(settings.customMemory(), c.stored);
        EXPECT_EQ(editor->text(), c.stored);
        // size() counts UTF-16 units, which equals the scalars here because no case uses a
        // character beyond the basic plane. A case with a flag would need another count.
        EXPECT_EQ(labelText(&section, u"memoryCounter"_s),
                  QString::number(c.stored.size()) + u"/4000"_s);
    }
}

TEST_F(SettingsSectionsTest, ReplyLanguageListsThirtyEntriesAndShowsWhatIsStored)
{
    WorkspaceSettings settings;
    LanguageSettingsSection section(&settings);
    showOffscreen(section);
    auto *picker = child<QComboBox>(&section, u"languagePicker"_s);
    // Asserted and not just expected, because the test goes on to address entries by row number.
    ASSERT_EQ(picker->count(), 30);
    EXPECT_EQ(picker->itemText(0), u"系统语言"_s);
    EXPECT_EQ(picker->itemText(1), u"所有语言（自动识别）"_s);
    EXPECT_EQ(picker->itemText(2), u"简体中文"_s);
    EXPECT_EQ(picker->currentText(), u"系统语言"_s);
    EXPECT_EQ(labelText(&section, u"languageCaption"_s), u"首次启动默认使用系统语言。"_s);

    const QString other = u"“所有语言（自动识别）”会跟随每条消息所使用的语言。"_s;
    // activated() is the signal for a user's choice, and setCurrentIndex() does not send it.
    // Emitting it does not move the picker either, so what the test sees afterwards has come by
    // way of the settings.
    picker->activated(2); // what choosing the row emits
    EXPECT_EQ(settings.preferences().responseLanguageCode, u"zh-Hans"_s);
    EXPECT_EQ(labelText(&section, u"languageCaption"_s), other);

    // A hand-edited code the table lacks: no row, the other caption.
    WorkspacePreferences edited = settings.preferences();
    edited.responseLanguageCode = u"tlh"_s;
    settings.setPreferences(edited);
    // An index of -1 leaves the picker without a row, so a code it cannot show does not pass for
    // one of the languages on the list.
    EXPECT_EQ(picker->currentIndex(), -1);
    EXPECT_EQ(labelText(&section, u"languageCaption"_s), other);
    picker->activated(1);
    EXPECT_EQ(settings.preferences().responseLanguageCode, u"auto"_s);
    // The picker stood at -1 and the signal alone would leave it there: row 1 shows that the
    // stored value came back to it.
    EXPECT_EQ(picker->currentIndex(), 1);
}

TEST_F(SettingsSectionsTest, GeneralShowsTheDefaultsAndWritesOneFieldAtATime)
{
    WorkspaceSettings settings;
    GeneralSettingsSection section(&settings);
    showOffscreen(section);
    EXPECT_EQ(child<QComboBox>(&section, u"accentPicker"_s)->currentText(), u"青绿"_s);
    EXPECT_EQ(child<QComboBox>(&section, u"sendKeyPicker"_s)->currentText(), u"回车键发送"_s);
    EXPECT_FALSE(child<QCheckBox>(&section, u"timestampsToggle"_s)->isChecked());

    QTest::mouseClick(child(&section, u"timestampsToggle"_s), Qt::LeftButton);
    // Starts from the defaults and gathers the changes as the test makes them. Comparing whole
    // values, not single fields, shows that a control wrote its own field and left the rest alone.
    WorkspacePreferences expected;
    expected.showTimestamps = true;
    EXPECT_EQ(settings.preferences(), expected) << "only the times changed";
    QTest::mouseClick(child(&section, u"dark"_s), Qt::LeftButton);
    expected.appearance = AppAppearance::dark;
    EXPECT_EQ(settings.preferences(), expected);
    // Row 2 has to stand for orange, so reordering the picker's entries breaks this line.
    child<QComboBox>(&section, u"accentPicker"_s)->activated(2);
    expected.accent = BrandAccent::orange;
    EXPECT_EQ(settings.preferences(), expected);

    // A change from elsewhere shows here; showing it writes nothing back.
    QSignalSpy writes(&settings, &WorkspaceSettings::workspaceChanged);
    expected.sendKeyBehavior = SendKeyBehavior::commandReturn;
    settings.setPreferences(expected);
    EXPECT_EQ(child<QComboBox>(&section, u"sendKeyPicker"_s)->currentIndex(), 1);
    // Storing the preferences gives one signal. If the picker, on moving to its new row, wrote its
    // choice back, there would be a second.
    EXPECT_EQ(writes.count(), 1);
}

// Follows the readiness rows through three states on one section: settled after the first probes,
// checking again, and not ready for want of a project. The default mode at the end must reach both
// the stored preferences and the chat already open.
TEST_F(SettingsSectionsTest, AnswersShowTheSourceTheModeAndEachCapabilitysReadiness)
{
    test::ChatHarness harness;
    ChatController &controller = harness.make();
    // The two null pointers leave out optional parts; the missing voice card below is the result.
    AnswerSettingsSection section(&controller, nullptr, nullptr);
    showOffscreen(section);
    EXPECT_EQ(labelText(&section, u"sourceLine"_s), u"当前回答来源：本地模型"_s);
    EXPECT_EQ(section.findChild<QWidget *>(u"voiceCard"_s), nullptr) << "no voice part given";
    for (AnswerMode mode : allCases<AnswerMode>())
        EXPECT_NE(section.findChild<QWidget *>(u"modeRow-"_s + toRaw(mode)), nullptr);

    auto readiness = [&](LocalCapability capability) {
        return child<ReadinessLabel>(&section, u"readiness-"_s + toRaw(capability));
    };
    auto *recheck = child<QAbstractButton>(&section, u"recheckButton"_s);
    const auto capabilities = allCases<LocalCapability>();
    // The probes finish while the event loop runs, so the rows can be compared once no capability
    // is still being checked.
    ASSERT_TRUE(test::waitUntil([&] {
        const auto &statuses = controller.capabilities().capabilityStatuses();
        return std::none_of(statuses.cbegin(), statuses.cend(), [](CapabilityReadiness value) {
            return value == CapabilityReadiness::checking;
        });
    }));
    EXPECT_TRUE(recheck->isEnabled());
    for (LocalCapability capability : capabilities) {
        // What the probes find depends on the machine, so each row is compared with the
        // controller's own value and not with a fixed one.
        const CapabilityReadiness value
                = controller.capabilities().capabilityStatuses().value(capability);
        EXPECT_EQ(readiness(capability)->readiness(), value);
        // Indicator and text are one element, named by the text.
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(readiness(capability));
        EXPECT_EQ(face->text(QAccessible::Name), capabilityReadiness::displayName(value));
    }
    EXPECT_EQ(section.findChild<QWidget *>(u"capabilityCard"_s)
                      ->findChildren<QFrame *>(u"divider"_s)
                      .size(),
              4);

    // A re-check: every row checks at once and the button waits for the last one.
    recheck->click();
    // Read straight after the click, before the event loop can deliver a result, so the rows must
    // change within the click itself.
    for (LocalCapability capability : capabilities)
        EXPECT_EQ(readiness(capability)->text(), u"正在检查"_s);
    EXPECT_FALSE(recheck->isEnabled());
    ASSERT_TRUE(test::waitUntil([&] { return recheck->isEnabled(); }));

    // Without a runtime project every row turns "尚未就绪" at once.
    harness.hasProject = false;
    // The same controller is asked again after the project has gone. The rows are checked without
    // a wait: they must skip the checking state, and the button must not stay blocked.
    recheck->click();
    for (LocalCapability capability : capabilities)
        EXPECT_EQ(readiness(capability)->text(), u"尚未就绪"_s);
    EXPECT_TRUE(recheck->isEnabled());

    // The default mode: stored and taken by the composer at once.
    child<QComboBox>(&section, u"defaultModePicker"_s)->activated(1);
    EXPECT_EQ(controller.workspaceSettings().preferences().defaultMode, AnswerMode::reasoning);
    EXPECT_EQ(controller.composer().mode(), AnswerMode::reasoning);
}

TEST_F(SettingsSectionsTest, ModelCardsFollowTheInstallStates)
{
    test::ChatHarness harness;
    harness.hasProject = false; // every capability unavailable, the image download cannot start
    ChatController &controller = harness.make();
    LocalCapabilities &capabilities = controller.capabilities();
    // Run before the cards are built, so that they start from statuses which already reflect the
    // missing project.
    capabilities.refreshCapabilityStatuses();
    VisionModelSettingsCard vision(&capabilities);
    ImageModelSettingsCard image(&capabilities);
    showOffscreen(vision);
    showOffscreen(image);

    EXPECT_EQ(labelText(&vision, u"visionState"_s), u"照片理解尚未安装"_s);
    EXPECT_TRUE(shown(&vision, u"visionDownloadButton"_s));
    EXPECT_FALSE(shown(&vision, u"visionSpinner"_s));
    EXPECT_FALSE(shown(&vision, u"visionStatus"_s)) << "no status yet";
    EXPECT_EQ(labelText(&image, u"imageModelState"_s), u"生图模型未安装"_s);
    EXPECT_EQ(child<StatusDot>(&image, u"imageModelDot"_s)->colorRole(), ColorRole::orange);
    EXPECT_TRUE(shown(&image, u"imageModelInstallButton"_s));

    // The vision install: spinner in place of the button, then the outcome's status.
    QTest::mouseClick(child(&vision, u"visionDownloadButton"_s), Qt::LeftButton);
    EXPECT_TRUE(shown(&vision, u"visionSpinner"_s));
    EXPECT_FALSE(shown(&vision, u"visionDownloadButton"_s));
    EXPECT_EQ(labelText(&vision, u"visionStatus"_s), u"正在准备电脑助手能力…"_s);
    // Waits for the end, not for success: how the install turns out is left open here.
    ASSERT_TRUE(test::waitUntil([&] { return !capabilities.isInstallingVisionModel(); }, 60000));
    EXPECT_FALSE(shown(&vision, u"visionSpinner"_s));
    EXPECT_EQ(labelText(&vision, u"visionStatus"_s), capabilities.visionModelInstallStatus());
    // The status text decides the colour, so the test applies the same rule: orange when it
    // contains 失败, secondary otherwise.
    EXPECT_EQ(child<SettingsLabel>(&vision, u"visionStatus"_s)->colorRole(),
              capabilities.visionModelInstallStatus().contains(u"失败") ? ColorRole::orange
                                                                        : ColorRole::secondary);

    // The image model's files in place: green, no button; the card learns it at its next redraw.
    harness.placeImageModel();
    // The files are there by now, but this card still shows its button because nothing has made it
    // redraw. The click therefore runs into the missing project.
    QTest::mouseClick(child(&image, u"imageModelInstallButton"_s), Qt::LeftButton);
    EXPECT_FALSE(shown(&image, u"imageModelSpinner"_s)) << "no project: nothing starts";
    EXPECT_EQ(labelText(&image, u"imageModelStatus"_s), u"应用缺少项目路径，无法安装本地生图。"_s)
            << "and it says why";
    // A new card looks at the state when it is built and so finds the files that the first card
    // has not noticed.
    ImageModelSettingsCard redrawn(&capabilities);
    showOffscreen(redrawn);
    EXPECT_EQ(labelText(&redrawn, u"imageModelState"_s), u"生图模型已安装"_s);
    EXPECT_EQ(child<StatusDot>(&redrawn, u"imageModelDot"_s)->colorRole(), ColorRole::green);
    EXPECT_FALSE(shown(&redrawn, u"imageModelInstallButton"_s));
    // Both cards are laid out at the same width first, since the height of wrapped text depends on
    // the width and the positions of the notes could not be compared otherwise.
    settle(image);
    settle(redrawn);
    EXPECT_EQ(child(&redrawn, u"imageModelNote"_s)->y(), child(&image, u"imageModelNote"_s)->y())
            << "the row keeps its height without its button";
}

TEST_F(SettingsSectionsTest, VoiceCardShowsTheModelAndEditsTheChoicesWithoutSaving)
{
    test::ScratchHome home;
    // Without a project root the speech controller has no local model to use, which gives the "not
    // downloaded" state and, later, the error.
    LocalSpeechController speech(LocalSpeechServices{.projectRoot = [] { return std::nullopt; }});
    test::FakeVoiceSettings voice;
    // Written straight to the fields, which sends no changed(), so the card has to read the
    // choices when it is built.
    voice.voice = LocalVoicePreset::yunxi;
    voice.speed = SpeechRatePreset::brisk;
    int downloads = 0;
    // The card does not download by itself but calls this function; the test counts the calls.
    LocalVoiceSettingsCard card(&speech, &voice, [&] { ++downloads; });
    showOffscreen(card);

    EXPECT_EQ(labelText(&card, u"voiceModelState"_s), u"语音模型未下载"_s);
    EXPECT_EQ(child<StatusDot>(&card, u"voiceModelDot"_s)->colorRole(), ColorRole::orange);
    EXPECT_TRUE(shown(&card, u"voiceDownloadButton"_s));
    EXPECT_FALSE(shown(&card, u"voiceDownloading"_s));
    EXPECT_FALSE(shown(&card, u"voiceStopButton"_s)) << "nothing is read aloud";
    EXPECT_FALSE(shown(&card, u"voiceError"_s));
    EXPECT_EQ(labelText(&card, u"voiceCachePath"_s), LocalSpeechController::modelCacheDisplayPath);
    auto *voices = child<QComboBox>(&card, u"voicePicker"_s);
    ASSERT_EQ(voices->count(), 6);
    EXPECT_EQ(voices->currentText(), u"云希 · 北京男声"_s);
    EXPECT_TRUE(child<QAbstractButton>(&card, u"brisk"_s)->isChecked());

    QTest::mouseClick(child(&card, u"voiceDownloadButton"_s), Qt::LeftButton);
    EXPECT_EQ(downloads, 1);
    // Row 4 has to be the voice heart, so the order of the picker's six entries matters here.
    voices->activated(4);
    QTest::mouseClick(child(&card, u"relaxed"_s), Qt::LeftButton);
    QTest::mouseClick(child(&card, u"autoReadToggle"_s), Qt::LeftButton);
    EXPECT_EQ(voice.voice, LocalVoicePreset::heart);
    EXPECT_EQ(voice.speed, SpeechRatePreset::relaxed);
    EXPECT_TRUE(voice.autoRead);
    EXPECT_EQ(voice.saves, 0) << "the window saves when it closes";

    // A sample without the model: the speech controller's error shows in orange.
    QTest::mouseClick(child(&card, u"voicePreviewButton"_s), Qt::LeftButton);
    EXPECT_EQ(voice.previews, 1);
    // The fake's preview merely counts, so the test makes the speech controller speak itself. The
    // card has to notice the resulting error on its own.
    speech.speak(QUuid::createUuid(), u"你好"_s, voice.voice, voice.speed, home.path());
    EXPECT_TRUE(shown(&card, u"voiceError"_s));
    EXPECT_EQ(labelText(&card, u"voiceError"_s), u"请先在设置 → 回答中下载本地语音模型。"_s);
    EXPECT_FALSE(shown(&card, u"voiceStopButton"_s));
}

// The fake source stands in for both window and clock: a reading lasts until finishReading(), and
// the repeating timer fires when the test calls tick(). The steps can thus be checked one by one
// without waiting.
TEST_F(SettingsSectionsTest, WeChatCardReadsOnceAndEveryFourSeconds)
{
    test::FakeWeChatAnalysis source;
    WeChatAnalysisCard card(&source);
    showOffscreen(card);
    auto *analyze = child<QAbstractButton>(&card, u"analyzeWeChatButton"_s);
    auto *toggle = child<QCheckBox>(&card, u"continuousWeChatToggle"_s);
    EXPECT_FALSE(shown(&card, u"weChatResult"_s)) << "no reading yet";
    EXPECT_FALSE(shown(&card, u"weChatRunning"_s));
    EXPECT_FALSE(toggle->isChecked());

    // Once: the button waits while the reading runs.
    for (int line = 1; line <= 40; ++line)
        source.lines.append(u"第 "_s + QString::number(line) + u" 行 <b>&</b>"_s);
    QTest::mouseClick(analyze, Qt::LeftButton);
    EXPECT_EQ(source.readingsStarted, 1);
    EXPECT_FALSE(analyze->isEnabled());
    EXPECT_TRUE(shown(&card, u"weChatRunning"_s));
    EXPECT_TRUE(toggle->isEnabled());
    // The capture time is shown in local time, so the hour depends on the machine's time zone. The
    // check below therefore counts the colons and expects no particular time.
    source.finishReading(0);
    EXPECT_TRUE(analyze->isEnabled());
    EXPECT_TRUE(shown(&card, u"weChatResult"_s));
    EXPECT_EQ(labelText(&card, u"weChatSummary"_s), u"已识别 40 行"_s);
    EXPECT_EQ(labelText(&card, u"weChatTime"_s).count(u':'), 1) << "hours and minutes only";
    const QString preview = labelText(&card, u"weChatPreview"_s);
    EXPECT_EQ(preview.split(u'\n').size(), 18);
    EXPECT_TRUE(preview.startsWith(u"第 23 行 <b>&</b>"_s));
    // The recognised text comes from someone else's messages; as plain text its <b>&</b> appears
    // letter by letter and is not taken as formatting.
    EXPECT_EQ(child<QLabel>(&card, u"weChatPreview"_s)->textFormat(), Qt::PlainText);

    // Every 4 s: on reads at once, each tick reads silently, off stops the ticks.
    source.lines = {u"新消息"_s};
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_EQ(source.readingsStarted, 2) << "at once, not after 4 s";
    source.finishReading(60);
    EXPECT_EQ(labelText(&card, u"weChatSummary"_s), u"已识别 1 行"_s);
    source.tick();
    EXPECT_EQ(source.silentReadings, 1);
    // The reading has to end before the switch goes off, because the fake drops a tick while one
    // is running and the later check would then prove nothing.
    source.finishReading(64);
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_FALSE(source.continuous);
    source.tick();
    // Three in all: one from the button, one from switching on and one from the first tick. The
    // tick after switching off adds none.
    EXPECT_EQ(source.readingsStarted, 3);

    // The hand-over switches the repetitions off too.
    QTest::mouseClick(toggle, Qt::LeftButton);
    // A finished reading is needed here, as the fake ignores a hand-over without a result.
    source.finishReading(68);
    QTest::mouseClick(child(&card, u"weChatHandOverButton"_s), Qt::LeftButton);
    EXPECT_EQ(source.handOvers, 1);
    EXPECT_FALSE(toggle->isChecked());
}

TEST_F(SettingsSectionsTest, ConnectionsShowTheWorkspaceFolderAndTheCapability)
{
    test::ChatHarness harness;
    ChatController &controller = harness.make();
    int chooses = 0;
    SettingsViewParts parts;
    parts.chooseAgentWorkspace = [&] { ++chooses; };
    // The parent passed in takes ownership of the page. The label gets no object name here, so the
    // name accountPage checked below must come from the view.
    parts.makeAccountPage = [](QWidget *parent) { return new QLabel(u"账户"_s, parent); };
    ConnectionsSettingsView view(&controller, parts);
    showOffscreen(view);
    EXPECT_EQ(view.layout()->itemAt(0)->widget()->objectName(), u"accountPage"_s)
            << "the account page comes first";
    EXPECT_TRUE(shown(&view, u"chooseWorkspaceButton"_s));
    EXPECT_FALSE(shown(&view, u"workspaceRows"_s));
    QTest::mouseClick(child(&view, u"chooseWorkspaceButton"_s), Qt::LeftButton);
    EXPECT_EQ(chooses, 1);

    WorkspaceSettings &settings = controller.workspaceSettings();
    // A copy of the present preferences is edited and stored whole, so the other fields keep their
    // values.
    WorkspacePreferences preferences = settings.preferences();
    preferences.agentWorkspacePath = u"/home/someone/项目 & <b>代码</b>"_s;
    settings.setPreferences(preferences);
    EXPECT_FALSE(shown(&view, u"chooseWorkspaceButton"_s));
    EXPECT_TRUE(shown(&view, u"workspaceRows"_s));
    EXPECT_EQ(labelText(&view, u"workspacePath"_s), *preferences.agentWorkspacePath);
    // The tooltip is compared as the user would see it, because this path holds an & and tags that
    // Qt would otherwise render.
    EXPECT_EQ(shownToolTip(child(&view, u"workspacePath"_s)->toolTip()),
              *preferences.agentWorkspacePath);
    QTest::mouseClick(child(&view, u"clearWorkspaceButton"_s), Qt::LeftButton);
    EXPECT_FALSE(settings.preferences().agentWorkspacePath.has_value()) << "no confirmation";
    EXPECT_TRUE(shown(&view, u"chooseWorkspaceButton"_s));

    // While the capabilities are probed the card is not ready.
    EXPECT_EQ(labelText(&view, u"assistantCapabilityTitle"_s), u"电脑助手还需要屏幕理解能力"_s);
    EXPECT_TRUE(shown(&view, u"assistantCapabilityDownloadButton"_s));
    EXPECT_FALSE(shown(&view, u"assistantCapabilityProgress"_s));
    QTest::mouseClick(child(&view, u"assistantCapabilityDownloadButton"_s), Qt::LeftButton);
    EXPECT_TRUE(shown(&view, u"assistantCapabilitySpinner"_s));
    EXPECT_TRUE(shown(&view, u"assistantCapabilityProgress"_s));
    EXPECT_EQ(child<SettingsLabel>(&view, u"assistantCapabilityStatus"_s)->colorRole(),
              ColorRole::secondary);
    // The outcome is left open here too: once the install has ended, the label must repeat
    // whatever status the capabilities report.
    ASSERT_TRUE(test::waitUntil(
            [&] { return !controller.capabilities().isInstallingVisionModel(); }, 60000));
    EXPECT_FALSE(shown(&view, u"assistantCapabilityProgress"_s));
    EXPECT_EQ(labelText(&view, u"assistantCapabilityStatus"_s),
              controller.capabilities().visionModelInstallStatus());
}

// A home folder is replaced only at a folder boundary: /home/linda starts with /home/lin but is
// another folder. A trailing slash is dropped, and a home of "/" or an empty one replaces nothing,
// as otherwise /srv would seem to lie in the user's home.
TEST(DataSettingsSection, ShowsTheDataFolderWithTheHomeFolderAsTilde)
{
    struct Case {
        const char *folder;
        const char *home;
        const char *shown;
    };
    const Case cases[] = {
            {"/home/lin/.local/share/Nimbra", "/home/lin", "~/.local/share/Nimbra"},
            {"/home/lin/", "/home/lin", "~"},
            {"/home/linda/.local/share/Nimbra", "/home/lin", "/home/linda/.local/share/Nimbra"},
            {"/srv/data/Nimbra", "/", "/srv/data/Nimbra"},
            {"/srv/data/Nimbra", "", "/srv/data/Nimbra"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DataSettingsSection::displayedFolder(QString::fromUtf8(c.folder),
                                                       QString::fromUtf8(c.home)),
                  QString::fromUtf8(c.shown))
                << c.folder;
}

TEST_F(SettingsSectionsTest, DataFolderTooltipShowsThePathAsItIs)
{
    test::ChatHarness harness;
    ChatController &controller = harness.make();
    // The first path would lose its tags if taken as rich text. The second would lose one of its
    // two spaces and have &lt; and &gt; turned into angle brackets.
    const QString folders[] = {u"/srv/<i>数据</i> & 备份/Nimbra"_s, u"/srv/a  b/&lt;Nimbra&gt;"_s};
    for (const QString &folder : folders) {
        DataSettingsSection section(&controller, folder);
        EXPECT_EQ(shownToolTip(child(&section, u"dataLocation"_s)->toolTip()), folder);
    }
}

TEST_F(SettingsSectionsTest, AboutShowsTheVersionTheProgramWasBuiltAs)
{
    AboutSettingsSection about;
    // The expected number comes from the build's own definition, so a new version needs no change
    // here.
    EXPECT_EQ(labelText(&about, u"versionLabel"_s),
              u"版本 "_s + QStringLiteral(NIMBRA_PROJECT_VERSION));
}
