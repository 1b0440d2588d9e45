// The toolbar: what it shows of the conversation, the answer source, memory and mode; its
// buttons and menus; what a screen reader hears.
#include "WorkspaceTestSupport.h"
#include "settings/TextFit.h"

#include "design/CapsuleMenuButton.h"
#include "design/DisplayTexts.h"
#include "design/GlassButton.h"
#include "runtime/CloudAIProvider.h"
#include "design/ElidedLabel.h"
#include "design/TextStyle.h"
#include "workspace/WorkspaceToolbar.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <optional>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace nimbra {
namespace {

using test::accessibleText;
using test::ChatHarness;

// Changes a live ChatController's conversations, settings and composer, and checks that a
// WorkspaceToolbar shows the result; in the other direction it clicks buttons and triggers menu
// actions and checks what reaches the controller. The toolbar's settings callback appends to a
// list here, so a click can be checked without a settings window. Widgets and actions are found by
// object name, and a name that is not found is recorded as a failure. A test that starts an
// endless answer must also stop it, because starting it sets an environment variable that outlasts
// the fixture.
struct ToolbarFixture {
    ChatHarness harness;
    // Members are initialised in declaration order: the harness must exist before make() is called
    // on it, and the controller before the toolbar that takes it. Destruction runs the other way,
    // so the toolbar goes first.
    ChatController &chat = harness.make();
    // Stands before the toolbar because the toolbar's callback writes to it; it therefore also
    // outlives the toolbar.
    QList<SettingsSection> opened;
    WorkspaceToolbar toolbar;

    // In `host` the toolbar takes the width it is given, as in the pane, not its least width.
    explicit ToolbarFixture(QWidget *host = nullptr)
        : toolbar(
                chat, [this](SettingsSection section) { opened.append(section); }, host)
    {
        toolbar.resize(1100, WorkspaceToolbar::rowHeight);
        toolbar.show();
    }
    // Reports a missing widget with EXPECT because googletest's ASSERT macros need a function that
    // returns void.
    template<typename T>
    T *child(const char *name)
    {
        T *found = toolbar.findChild<T *>(QString::fromLatin1(name));
        EXPECT_TRUE(found) << name;
        return found;
    }
    // Takes fullText, so the result does not depend on how much of the title fits at the current
    // width.
    QString title() { return child<ElidedLabel>("conversationTitle")->fullText(); }
    QString subtitle() { return child<ElidedLabel>("conversationSubtitle")->fullText(); }
    // Searches the menu's own actions, hidden ones included, and does not descend into submenus.
    QAction *action(QMenu *menu, const QString &name)
    {
        for (QAction *item : menu->actions())
            if (item->objectName() == name)
                return item;
        ADD_FAILURE() << name.toStdString();
        return nullptr;
    }
};

WorkspaceMessage message(WorkspaceMessage::Role role, const QString &text)
{
    return WorkspaceMessage{.role = role, .text = text};
}

TEST(WorkspaceToolbar, TitleAndCountFollowTheConversationShown)
{
    ToolbarFixture f;
    ConversationListModel &list = f.chat.conversationList();
    // The fixture sizes the toolbar with rowHeight, so the literal 58 pins the value of that
    // constant.
    EXPECT_EQ(f.toolbar.height(), 58);
    EXPECT_EQ(f.title(), u"新对话"_s);
    EXPECT_EQ(f.subtitle(), u"0 条消息 · 保存在这台电脑"_s);

    const QUuid first = list.selectedConversationID();
    list.appendMessage(message(WorkspaceMessage::Role::user, u"你好"_s), first);
    list.appendMessage(message(WorkspaceMessage::Role::assistant, u"你好！"_s), first);
    EXPECT_EQ(f.subtitle(), u"2 条消息 · 保存在这台电脑"_s) << "user and assistant alike";
    list.renameConversation(first, u"<b>周末</b> & 计划"_s);
    EXPECT_EQ(f.title(), u"<b>周末</b> & 计划"_s);
    // The title set above contains <b> and &, so the label must not treat it as rich text.
    EXPECT_EQ(f.child<QLabel>("conversationTitle")->textFormat(), Qt::PlainText);

    list.newConversation();
    EXPECT_EQ(f.title(), u"新对话"_s);
    EXPECT_EQ(f.subtitle(), u"0 条消息 · 保存在这台电脑"_s);
    list.selectConversation(first);
    EXPECT_EQ(f.title(), u"<b>周末</b> & 计划"_s);
    EXPECT_EQ(f.subtitle(), u"2 条消息 · 保存在这台电脑"_s);
}

TEST(WorkspaceToolbar, TheTitlesFollowALiveChangeOfTheTextSize)
{
    ToolbarFixture f;
    // Both labels are fetched before the size changes, so widgets that already exist must take the
    // new font; reading the size once at construction would not pass.
    auto *title = f.child<ElidedLabel>("conversationTitle");
    auto *subtitle = f.child<ElidedLabel>("conversationSubtitle");
    for (const qreal points : {16.0, 11.0}) {
        SCOPED_TRACE(points);
        // A named local rather than a temporary, so that it lives through the checks of this
        // round.
        test::AppFontSize size(points);
        EXPECT_NEAR(title->font().pointSizeF(), textStyle::pointSize(TextStyle::headline, points),
                    0.01);
        EXPECT_EQ(title->font().weight(), QFont::Bold);
        // The expected font is worked out inside the loop, after the size has changed, because
        // this call is given no point size.
        EXPECT_NEAR(subtitle->font().pointSizeF(), textStyle::font(TextStyle::caption).pointSizeF(),
                    0.01);
        EXPECT_EQ(title->text(), u"新对话"_s) << "still whole";
    }
}

TEST(WorkspaceToolbar, ALongTitleIsCutAndTheMenusKeepTheirSize)
{
    ToolbarFixture f;
    // Far too long for the row: even at 10 px a character, 80 characters need 800 px, more than
    // the 760 set below.
    const QString longTitle = QString(80, u'长');
    f.chat.conversationList().renameConversation(f.chat.conversationList().selectedConversationID(),
                                                 longTitle);
    f.toolbar.resize(760, WorkspaceToolbar::rowHeight);
    QCoreApplication::processEvents();
    auto *title = f.child<ElidedLabel>("conversationTitle");
    EXPECT_TRUE(title->text().endsWith(u'…')) << title->text().toStdString();
    EXPECT_LT(title->text().size(), longTitle.size());
    EXPECT_EQ(accessibleText(title), longTitle) << "the whole title is heard";
    // The two menu buttons must match their size hint in both directions; the three buttons after
    // them are held to its width alone.
    for (const char *name : {"answerModeMenuButton", "conversationActionsButton"}) {
        auto *button = f.child<QWidget>(name);
        EXPECT_EQ(button->size(), button->sizeHint()) << name;
    }
    for (const char *name : {"providerButton", "pairingButton", "memoryButton"}) {
        auto *button = f.child<QWidget>(name);
        EXPECT_EQ(button->width(), button->sizeHint().width()) << name;
    }
}

// At the desktop's text size, across the widths the pane takes beside the sidebar, the title block
// gives way first: the title and the count are cut with "…", every control shows its whole label.
TEST(WorkspaceToolbar, AtLargeTextTheTitleGivesWayAndTheControlsKeepTheirLabels)
{
    // 0.0 stands for leaving the text size as it is. With four widths for each size, the body runs
    // twelve times.
    for (const qreal points : {0.0, 12.0, 16.0}) {
        for (const int width : {600, 656, 690, 856}) {
            SCOPED_TRACE(std::to_string(points) + " pt, " + std::to_string(width) + " px");
            // Optional, because the 0.0 round must not create one. It is declared ahead of the
            // toolbar, so the toolbar is built with the size in force and is gone before the
            // object is destroyed.
            std::optional<test::AppFontSize> size;
            if (points > 0)
                size.emplace(points);
            // Must be declared before the fixture. The toolbar is a child of host but also a
            // member of the fixture, so it has to be destroyed first and detach itself; in the
            // other order host would try to delete a member.
            QWidget host;
            ToolbarFixture f(&host);
            host.resize(width, WorkspaceToolbar::rowHeight);
            host.show();
            f.chat.cloudSettings().selectCloudProvider(CloudAIProvider::deepSeek);
            ConversationListModel &list = f.chat.conversationList();
            list.renameConversation(list.selectedConversationID(), u"周末去杭州的旅行计划与预算"_s);
            // The host has no layout of its own, so the toolbar's geometry is set by hand.
            f.toolbar.setGeometry(0, 0, width, WorkspaceToolbar::rowHeight);
            // Applies the layout at once, and the event pass after it delivers whatever that
            // posted.
            f.toolbar.layout()->activate();
            QCoreApplication::processEvents();

            // The two titles are allowed to be cut, so entries for ElidedLabel are dropped;
            // anything left is a control that lost part of its label.
            QStringList cut = test::cutTexts(&f.toolbar);
            cut.removeIf([](const QString &entry) {
                return entry.startsWith(u"nimbra::ElidedLabel"_s);
            });
            EXPECT_EQ(cut, QStringList());
            QWidget *badge = f.child<QWidget>("localBadge");
            for (const char *name : {"conversationTitle", "conversationSubtitle"}) {
                auto *label = f.child<ElidedLabel>(name);
                const QString shown = label->text();
                EXPECT_TRUE(shown == label->fullText() || shown.endsWith(u'…'))
                        << name << " " << shown.toStdString();
                // The label must be at least as wide as the text it shows, so that the text, cut
                // or whole, is not clipped as well.
                EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(shown)) << name;
                // mapTo turns the label's right edge into toolbar coordinates, whichever widget
                // the label sits in.
                EXPECT_LT(label->mapTo(&f.toolbar, QPoint(label->width(), 0)).x(), badge->x())
                        << name << " stays clear of the badge";
            }
            for (const char *name : {"providerButton", "pairingButton", "memoryButton",
                                     "answerModeMenuButton", "conversationActionsButton"}) {
                auto *button = f.child<QAbstractButton>(name);
                if (button->isHidden()) {
                    // Without room it waits in the actions menu, its label whole.
                    QAction *moved
                            = f.action(f.toolbar.actionsMenu(),
                                       QString::fromLatin1(name).replace(u"Button"_s, u"Action"_s));
                    // The name is derived by swapping Button for Action, as in pairingButton to
                    // pairingAction. A button that hides without an action of the matching name
                    // fails here.
                    ASSERT_TRUE(moved) << name;
                    EXPECT_TRUE(moved->isVisible()) << name;
                    EXPECT_EQ(moved->text(), button->text()) << name;
                    continue;
                }
                EXPECT_GE(button->width(), button->sizeHint().width()) << name;
                // QRect::right() is x + width - 1, so in a 600 px toolbar the last column a button
                // may cover is 599.
                EXPECT_LE(button->geometry().right(), f.toolbar.width() - 1) << name;
            }
            // At the unchanged text size no move is accepted for pairing, even at 600 px; at 12
            // and 16 pt it may go into the menu.
            if (points == 0.0) {
                EXPECT_TRUE(f.child<QWidget>("pairingButton")->isVisible())
                        << "with room every button stays in the row";
                // The action exists all the time and is only hidden, so pairing is not offered in
                // the row and in the menu at once.
                EXPECT_FALSE(f.action(f.toolbar.actionsMenu(), u"pairingAction"_s)->isVisible());
            }
        }
    }
}

// The provider's name is drawn whole at the button's own width, whatever fraction of a pixel its
// text's advance has: the button drawn with room to spare shows the same label.
TEST(WorkspaceToolbar, TheProviderButtonDrawsItsWholeName)
{
    ToolbarFixture f;
    auto *button = f.child<QPushButton>("providerButton");
    // Kept so that the button's own font can be put back after the loops.
    const QFont usual = button->font();
    for (const CloudAIProvider provider : {CloudAIProvider::local, CloudAIProvider::kimi,
                                           CloudAIProvider::deepSeek, CloudAIProvider::openAI}) {
        f.chat.cloudSettings().selectCloudProvider(provider);
        for (const qreal points : {9.0, 10.0, 10.5, 11.0, 12.0, 13.0, 14.0, 16.0}) {
            SCOPED_TRACE(cloudAIProvider::displayName(provider).toStdString() + " at "
                         + std::to_string(points));
            QFont font = usual;
            font.setPointSizeF(points);
            button->setFont(font);
            // Asked for again after each font change, because the width under test is the one the
            // button itself requests for that font.
            const QSize own = button->sizeHint();
            button->resize(own);
            const QImage tight = button->grab().toImage();
            // Even on purpose: centring then shifts the label by a whole 20 px. An odd number
            // would shift it by half a pixel, and the images could differ for that reason alone.
            constexpr int spare = 40;
            button->resize(own.width() + spare, own.height());
            const QImage roomy = button->grab().toImage();
            // Inside the plate's padding only the symbol and the label are drawn; the wider
            // button centres them 20 px further right.
            const QRect inside(12, 8, own.width() - 24, own.height() - 16);
            // For a 100×34 button this compares the 76×18 area at (12, 8) with the one at (32, 8)
            // in the wider image. QImage::copy counts image pixels, which equal widget pixels at a
            // device pixel ratio of 1.
            EXPECT_EQ(tight.copy(inside), roomy.copy(inside.translated(spare / 2, 0)));
        }
    }
    button->setFont(usual);
}

TEST(WorkspaceToolbar, ProviderMemoryAndModeAreShownAsTheControllerHasThem)
{
    ToolbarFixture f;
    auto *provider = f.child<GlassButton>("providerButton");
    // Goes through allCases, so a provider added to that list is checked without touching this
    // test.
    for (const CloudAIProvider source : allCases<CloudAIProvider>()) {
        f.chat.cloudSettings().selectCloudProvider(source);
        const QString name = cloudAIProvider::displayName(source);
        EXPECT_EQ(provider->text(), name);
        // The same prefix is expected for each source, the local one included.
        EXPECT_EQ(accessibleText(provider), u"在线 API："_s + name);
        // The badge stays whichever source answers.
        EXPECT_EQ(accessibleText(f.child<QWidget>("localBadge")), u"本地运行"_s);
    }

    auto *memory = f.child<GlassButton>("memoryButton");
    // Trying both values guarantees at least one real change, whatever the setting was at the
    // start.
    for (const bool enabled : {true, false}) {
        f.chat.workspaceSettings().setMemoryEnabled(enabled);
        EXPECT_EQ(memory->text(), enabled ? u"记忆已开"_s : u"记忆已关"_s);
        EXPECT_EQ(memory->symbol(),
                  enabled ? u"brain.head.profile.fill"_s : u"brain.head.profile"_s);
        // The description is the same in both states, because a click opens the memory settings
        // and does not switch memory.
        EXPECT_EQ(accessibleText(memory, QAccessible::Description), u"打开记忆设置"_s);
    }

    auto *modeButton = f.child<CapsuleMenuButton>("answerModeMenuButton");
    for (const AnswerMode mode : allCases<AnswerMode>()) {
        SCOPED_TRACE(toRaw(mode).toStdString());
        f.chat.composer().setMode(mode);
        EXPECT_EQ(modeButton->text(), answerMode::shortName(mode));
        EXPECT_EQ(modeButton->symbol(), answerMode::symbolName(mode));
        EXPECT_EQ(accessibleText(modeButton), u"回答模式："_s + answerMode::displayName(mode));
        // Counting the checked rows, and not just looking at the right one, catches a previous
        // mode that kept its check.
        int checked = 0;
        for (QAction *row : f.toolbar.modeMenu()->actions()) {
            if (row->isChecked()) {
                ++checked;
                EXPECT_EQ(row->text(), answerMode::displayName(mode));
            }
        }
        EXPECT_EQ(checked, 1);
    }
}

TEST(WorkspaceToolbar, OnlyTheModeMenuWaitsWhileAnAnswerRuns)
{
    ToolbarFixture f;
    test::startEndlessAnswer(f.chat, u"问一个问题"_s);
    // Stops the test here if no answer is running, since the checks below would then say nothing
    // about waiting.
    ASSERT_TRUE(f.chat.generation().isGenerating());
    EXPECT_FALSE(f.child<QWidget>("answerModeMenuButton")->isEnabled());
    for (const char *name :
         {"providerButton", "pairingButton", "memoryButton", "conversationActionsButton"})
        EXPECT_TRUE(f.child<QWidget>(name)->isEnabled()) << name;

    // Even reached another way, the picker changes nothing meanwhile; its check stays on the mode.
    f.action(f.toolbar.modeMenu(), u"mode.image"_s)->trigger();
    // trigger() bypasses the disabled menu button. Mode and checks are tested separately because a
    // checkable action can take the check by itself when triggered, even if the composer's mode
    // does not move.
    EXPECT_EQ(f.chat.composer().mode(), AnswerMode::assistant);
    EXPECT_TRUE(f.action(f.toolbar.modeMenu(), u"mode.assistant"_s)->isChecked());
    EXPECT_FALSE(f.action(f.toolbar.modeMenu(), u"mode.image"_s)->isChecked());

    // Cancels the answer, waits for its jobs and processes events, so the button's return can be
    // checked straight away.
    test::stopEndlessAnswer(f.harness);
    EXPECT_TRUE(f.child<QWidget>("answerModeMenuButton")->isEnabled());
}

TEST(WorkspaceToolbar, ButtonsOpenTheirSettingsSection)
{
    ToolbarFixture f;
    // Memory starts off, so a button that switched it would leave it on and be caught after the
    // loop.
    f.chat.workspaceSettings().setMemoryEnabled(false);
    const struct {
        const char *button;
        SettingsSection section;
    } cases[] = {
            {"providerButton", SettingsSection::cloudAPI},
            {"pairingButton", SettingsSection::connections},
            {"memoryButton", SettingsSection::memory},
    };
    for (const auto &c : cases) {
        // Emptied before each click, so the comparison with a one-element list also catches a
        // section opened twice.
        f.opened.clear();
        QTest::mouseClick(f.child<QWidget>(c.button), Qt::LeftButton);
        EXPECT_EQ(f.opened, QList<SettingsSection>{c.section}) << c.button;
    }
    EXPECT_FALSE(f.chat.workspaceSettings().memoryEnabled()) << "the button never switches memory";

    // From the keyboard as well.
    f.opened.clear();
    auto *pairing = f.child<QWidget>("pairingButton");
    pairing->setFocus();
    QTest::keyClick(pairing, Qt::Key_Space);
    EXPECT_EQ(f.opened, QList<SettingsSection>{SettingsSection::connections});
}

TEST(WorkspaceToolbar, ThePickerSetsTheModeWithItsSideEffects)
{
    ToolbarFixture f;
    Composer &composer = f.chat.composer();
    auto *modeButton = f.child<CapsuleMenuButton>("answerModeMenuButton");
    // Since the button holds this very menu, the tests can trigger its actions directly instead of
    // opening a popup.
    EXPECT_EQ(modeButton->menu(), f.toolbar.modeMenu());
    EXPECT_EQ(f.toolbar.modeMenu()->title(), u"回答模式"_s);
    QStringList rows;
    for (QAction *row : f.toolbar.modeMenu()->actions())
        rows.append(row->text());
    EXPECT_EQ(rows,
              (QStringList{u"正常回答"_s, u"算术与推理"_s, u"我们的模型"_s, u"生图"_s,
                           u"电脑助手"_s}));

    const struct {
        const char *row;
        AnswerMode mode;
        // True where choosing the mode leaves web search and deep thinking on, false where it
        // turns both off.
        bool togglesStay;
    } cases[] = {
            {"mode.agent", AnswerMode::agent, true},
            {"mode.image", AnswerMode::image, false},
            {"mode.assistant", AnswerMode::assistant, true},
            {"mode.reasoning", AnswerMode::reasoning, false},
    };
    // The composer starts in assistant and the rows go agent, image, assistant, reasoning, so each
    // trigger is a real change of mode.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.row);
        // Both switches are turned on again in each round because image turns them off; otherwise
        // the assistant row would find them still off and fail.
        composer.setIsWebSearchEnabled(true);
        composer.setIsDeepThinkingEnabled(true);
        f.action(f.toolbar.modeMenu(), QString::fromLatin1(c.row))->trigger();
        EXPECT_EQ(composer.mode(), c.mode);
        EXPECT_EQ(composer.isWebSearchEnabled(), c.togglesStay);
        EXPECT_EQ(composer.isDeepThinkingEnabled(), c.togglesStay);
        EXPECT_TRUE(f.action(f.toolbar.modeMenu(), QString::fromLatin1(c.row))->isChecked());
    }
}

TEST(WorkspaceToolbar, ConversationActionsSetTheControllersRequests)
{
    ToolbarFixture f;
    ConversationListModel &list = f.chat.conversationList();
    QMenu *menu = f.toolbar.actionsMenu();
    EXPECT_EQ(f.child<CapsuleMenuButton>("conversationActionsButton")->menu(), menu);
    EXPECT_EQ(accessibleText(f.child<QWidget>("conversationActionsButton")), u"对话操作"_s);
    QStringList items;
    // Hidden actions are skipped: the menu also holds entries such as pairingAction, which stay
    // invisible while their buttons fit in the row.
    for (QAction *item : menu->actions())
        if (item->isVisible())
            items.append(item->isSeparator() ? u"-"_s : item->text());
    EXPECT_EQ(items, (QStringList{u"重命名"_s, u"导出当前对话"_s, u"-"_s, u"删除对话"_s}));

    const QUuid chosen = list.selectedConversationID();
    list.renameConversation(chosen, u"旅行 & 计划"_s);
    f.action(menu, u"renameAction"_s)->trigger();
    EXPECT_EQ(list.renamingConversationID(), chosen);
    // The draft starts from the current title with its & intact, not doubled or dropped as menu
    // text might have it.
    EXPECT_EQ(list.renameDraft(), u"旅行 & 计划"_s);

    // With no save location set, the answer given below counts as a cancelled dialog.
    f.harness.panels->saveLocation.reset();
    f.action(menu, u"exportAction"_s)->trigger();
    // An ASSERT, because the next lines index the first request.
    ASSERT_EQ(f.harness.panels->requests.size(), 1);
    EXPECT_EQ(f.harness.panels->requests[0].prompt, u"导出"_s);
    // The title 旅行 & 计划 becomes 旅行-计划.md: the spaces and the & between the words collapse into one
    // hyphen.
    EXPECT_EQ(f.harness.panels->requests[0].proposedName, u"旅行-计划.md"_s);
    f.harness.panels->answer(); // cancelled: nothing changes
    // Cancelling the export must not be reported as an error.
    EXPECT_FALSE(f.chat.generation().errorMessage());

    f.action(menu, u"deleteAction"_s)->trigger();
    // The action only records which conversation is to be deleted; the list still contains it
    // afterwards.
    EXPECT_EQ(list.deletingConversationID(), chosen);
    EXPECT_TRUE(list.contains(chosen)) << "the sidebar's confirmation deletes";
}

} // namespace
} // namespace nimbra
