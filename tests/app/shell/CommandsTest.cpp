// The menu commands: titles, shortcuts and places, the call each makes, and all of them disabled
// while no window provides the actions.
#include "app/shell/NimbraCommands.h"
#include "app/shell/ShellHarness.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace nimbra;
using Command = NimbraCommands::Command;

namespace {

// Records what the menu asked of the window.
class RecordingActions : public WindowActions {
public:
    // Filled in call order by the overrides below. The menu test empties it before each trigger,
    // so what it holds afterwards came from that one item.
    QStringList calls;
    void newConversation() override { calls.append(QStringLiteral("newConversation")); }
    void searchConversations() override { calls.append(QStringLiteral("searchConversations")); }
    void toggleSidebar() override { calls.append(QStringLiteral("toggleSidebar")); }
    void openSettings() override { calls.append(QStringLiteral("openSettings")); }
    void focusComposer() override { calls.append(QStringLiteral("focusComposer")); }
    void setAnswerMode(AnswerMode mode) override
    {
        // The mode's raw value goes into the entry, so an item that passes the wrong mode fails
        // the comparison: the image item has to leave exactly "setAnswerMode:image".
        calls.append(QStringLiteral("setAnswerMode:") + toRaw(mode));
    }
};

// One expected menu entry. Both menu tests walk the same table, so a new command needs one row
// here, at its place in the menu, with the call it should make.
struct MenuItem {
    Command command;
    const char *menu;
    const char *title;
    QKeySequence shortcut;
    // The entry RecordingActions should log, or null for quit, which reaches no window action and
    // is seen through the quitRequested signal instead.
    const char *call;
};

// The menus in order, and each menu's items in order.
const MenuItem menuTable[] = {
        {Command::newConversation, "文件", "新建对话", QKeySequence(QStringLiteral("Ctrl+N")),
         "newConversation"},
        {Command::openSettings, "文件", "设置…", QKeySequence(QStringLiteral("Ctrl+,")),
         "openSettings"},
        {Command::quit, "文件", "退出", QKeySequence(QStringLiteral("Ctrl+Q")), nullptr},
        {Command::focusComposer, "对话", "聚焦输入框", QKeySequence(QStringLiteral("Ctrl+L")),
         "focusComposer"},
        {Command::searchConversations, "对话", "搜索对话", QKeySequence(QStringLiteral("Ctrl+F")),
         "searchConversations"},
        {Command::toggleSidebar, "对话", "显示或隐藏侧栏",
         QKeySequence(QStringLiteral("Ctrl+Shift+S")), "toggleSidebar"},
        {Command::assistant, "回答", "正常回答", QKeySequence(QStringLiteral("Ctrl+1")),
         "setAnswerMode:assistant"},
        {Command::reasoning, "回答", "算术与推理", QKeySequence(QStringLiteral("Ctrl+2")),
         "setAnswerMode:reasoning"},
        {Command::native, "回答", "我们的模型", QKeySequence(QStringLiteral("Ctrl+3")),
         "setAnswerMode:native"},
        {Command::image, "回答", "生图", QKeySequence(QStringLiteral("Ctrl+4")),
         "setAnswerMode:image"},
        {Command::agent, "回答", "电脑助手", QKeySequence(QStringLiteral("Ctrl+5")),
         "setAnswerMode:agent"},
};

} // namespace

TEST(NimbraCommandsTest, MenusHoldTheItemsWithTheirShortcutsInOrder)
{
    NimbraCommands commands;
    QMenuBar bar;
    commands.populate(&bar);

    QList<QPair<QString, QString>> shown; // menu title, item title, separators left out
    for (QAction *menuAction : bar.actions()) {
        for (QAction *item : menuAction->menu()->actions()) {
            if (!item->isSeparator())
                shown.append({menuAction->text(), item->text()});
        }
    }
    // Built in table order in the same shape as the list read from the bar. The titles are UTF-8
    // literals, hence fromUtf8 on both.
    QList<QPair<QString, QString>> expected;
    for (const MenuItem &item : menuTable) {
        expected.append({QString::fromUtf8(item.menu), QString::fromUtf8(item.title)});
        EXPECT_EQ(commands.action(item.command)->shortcut(), item.shortcut) << item.title;
    }
    // Comparing whole lists catches a missing, extra or moved item, and the menu title in each
    // pair catches one that landed in the wrong menu.
    EXPECT_EQ(shown, expected);
    // Ctrl+S alone is not taken.
    for (const MenuItem &item : menuTable)
        EXPECT_NE(commands.action(item.command)->shortcut(),
                  QKeySequence(QStringLiteral("Ctrl+S")));
}

TEST(NimbraCommandsTest, EachItemCallsItsActionAndNothingWithoutAWindow)
{
    NimbraCommands commands;
    // Attached before the first pass, so it counts quit both without a provider and with one.
    QSignalSpy quits(&commands, &NimbraCommands::quitRequested);
    RecordingActions window;

    // No window: every item but quit is disabled, and triggering one calls nothing.
    for (const MenuItem &item : menuTable) {
        EXPECT_EQ(commands.action(item.command)->isEnabled(), item.command == Command::quit)
                << item.title;
        // QAction ignores trigger() while it is disabled, so in this pass only quit gets through
        // and emits the first of the two signals counted below.
        commands.action(item.command)->trigger();
    }
    EXPECT_TRUE(window.calls.isEmpty());

    commands.setProvider(&window);
    for (const MenuItem &item : menuTable) {
        window.calls.clear();
        EXPECT_TRUE(commands.action(item.command)->isEnabled()) << item.title;
        commands.action(item.command)->trigger();
        // For quit the expected list is empty: triggering it must not touch the window's actions
        // even when a window is registered.
        const QStringList expected
                = item.call ? QStringList{QString::fromUtf8(item.call)} : QStringList{};
        EXPECT_EQ(window.calls, expected) << item.title;
    }
    // The table is triggered twice over, and one row in it is quit: one signal from each pass
    // makes 2. A signal from another item would raise the count.
    EXPECT_EQ(quits.count(), 2) << "quit works with and without a window, and only quit quits";

    // Another window going away leaves the registered one in place; its own going disables all.
    RecordingActions other;
    commands.unregister(&other);
    EXPECT_EQ(commands.provider(), &window);
    commands.unregister(&window);
    for (const MenuItem &item : menuTable)
        EXPECT_EQ(commands.action(item.command)->isEnabled(), item.command == Command::quit);
}

TEST(NimbraCommandsTest, TheWindowProvidesEveryActionUntilItGoes)
{
    test::ShellHarness harness;
    RootWindow *window = harness.makeWindow();
    // The shared instance, unlike the local ones above: the new window is already its provider,
    // with no setProvider call here.
    NimbraCommands &commands = NimbraCommands::shared();
    ASSERT_EQ(commands.provider(), window);
    ChatController *controller = window->controller();
    WindowState *state = window->windowState();

    // On the sign-in screen every item works; only the sidebar has nothing to toggle.
    ASSERT_FALSE(window->isShowingWorkspace());
    // Taken as a baseline, so the check does not depend on how many conversations the controller
    // starts with.
    const qsizetype conversations = controller->conversationList().conversations().size();
    commands.action(Command::newConversation)->trigger();
    EXPECT_EQ(controller->conversationList().conversations().size(), conversations + 1);

    // The request is a running number, so asking again shows as a change even when the composer
    // was asked before; one trigger adds exactly 1.
    const qint64 focusRequests = controller->composer().composerFocusRequest();
    commands.action(Command::focusComposer)->trigger();
    EXPECT_EQ(controller->composer().composerFocusRequest(), focusRequests + 1);

    // Starting from the hidden state makes both checks tell: a toggle that acted would leave
    // detailOnly, while the search command has to open the column itself.
    state->setColumnVisibility(ColumnVisibility::detailOnly);
    commands.action(Command::toggleSidebar)->trigger();
    EXPECT_EQ(state->columnVisibility(), ColumnVisibility::detailOnly);
    QSignalSpy searchFocus(state, &WindowState::shouldFocusSearchChanged);
    commands.action(Command::searchConversations)->trigger();
    EXPECT_EQ(state->columnVisibility(), ColumnVisibility::all);
    // Raised, and kept while the sidebar is hidden behind the sign-in screen: its field does not
    // take the keys unseen.
    EXPECT_EQ(searchFocus.count(), 1);
    EXPECT_TRUE(state->shouldFocusSearch());
    // QWidget::focusWidget() gives the child that has or would get the focus when the window is
    // activated, so the check does not need an active window. It can be null, hence the test
    // first.
    const auto searchHasFocus = [&] {
        return window->focusWidget()
                && window->focusWidget()->objectName() == QStringLiteral("searchField");
    };
    EXPECT_FALSE(searchHasFocus());

    // Set to another section first, so that ending on general shows the command chose it.
    state->setSettingsSection(SettingsSection::about);
    commands.action(Command::openSettings)->trigger();
    EXPECT_TRUE(state->isShowingSettings());
    EXPECT_EQ(state->settingsSection(), SettingsSection::general);

    // Assistant comes last, after agent, so each step from the second on has to change the mode
    // and cannot pass on one already set.
    const std::pair<Command, AnswerMode> modes[] = {
            {Command::reasoning, AnswerMode::reasoning}, {Command::native, AnswerMode::native},
            {Command::image, AnswerMode::image},         {Command::agent, AnswerMode::agent},
            {Command::assistant, AnswerMode::assistant},
    };
    for (const auto &[command, mode] : modes) {
        commands.action(command)->trigger();
        EXPECT_EQ(controller->composer().mode(), mode);
    }

    // Signed in, the sidebar shows and answers the request: focus in its search field, the flag
    // lowered.
    ASSERT_TRUE(harness.signIn(window));
    EXPECT_TRUE(window->isShowingWorkspace());
    EXPECT_FALSE(state->shouldFocusSearch());
    // One change when the search command raised the flag and one when the sidebar lowered it.
    EXPECT_EQ(searchFocus.count(), 2);
    EXPECT_TRUE(searchHasFocus());

    // Destroying the window has to clear the provider without an explicit unregister; the shared
    // commands outlive it and would otherwise keep a dangling pointer.
    delete window;
    EXPECT_EQ(commands.provider(), nullptr);
    EXPECT_FALSE(commands.action(Command::newConversation)->isEnabled());
    EXPECT_TRUE(commands.action(Command::quit)->isEnabled());
}
