/*
 * Keeps one set of QActions for the menu commands and routes each to the window that is currently
 * registered. The constructor turns the table into actions, and populate() adds those same actions
 * to any number of menu bars. A triggered action goes through run(), which emits a signal for
 * quitting and calls the provider for the rest. Each change of provider also updates which actions
 * are enabled.
 */
#include "app/shell/NimbraCommands.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>

namespace nimbra {

namespace {

// The title is UTF-8 and is decoded as such when the action is made; the object name is read as
// Latin-1, so it has to stay ASCII.
struct Item {
    NimbraCommands::Command command;
    const char *title;
    QKeyCombination shortcut;
    const char *objectName;
};

// In Command order. Command becomes Ctrl; Ctrl+S alone stays free.
const Item items[] = {
        {NimbraCommands::Command::newConversation, "新建对话", Qt::CTRL | Qt::Key_N,
         "newConversationAction"},
        {NimbraCommands::Command::focusComposer, "聚焦输入框", Qt::CTRL | Qt::Key_L,
         "focusComposerAction"},
        {NimbraCommands::Command::searchConversations, "搜索对话", Qt::CTRL | Qt::Key_F,
         "searchConversationsAction"},
        {NimbraCommands::Command::toggleSidebar, "显示或隐藏侧栏", Qt::CTRL | Qt::SHIFT | Qt::Key_S,
         "toggleSidebarAction"},
        {NimbraCommands::Command::assistant, "正常回答", Qt::CTRL | Qt::Key_1,
         "assistantModeAction"},
        {NimbraCommands::Command::reasoning, "算术与推理", Qt::CTRL | Qt::Key_2,
         "reasoningModeAction"},
        {NimbraCommands::Command::native, "我们的模型", Qt::CTRL | Qt::Key_3, "nativeModeAction"},
        {NimbraCommands::Command::image, "生图", Qt::CTRL | Qt::Key_4, "imageModeAction"},
        {NimbraCommands::Command::agent, "电脑助手", Qt::CTRL | Qt::Key_5, "agentModeAction"},
        // Given explicitly: the platform's "preferences" binding is not Ctrl+, on every desktop.
        {NimbraCommands::Command::openSettings, "设置…", Qt::CTRL | Qt::Key_Comma,
         "openSettingsAction"},
        {NimbraCommands::Command::quit, "退出", Qt::CTRL | Qt::Key_Q, "quitAction"},
};

} // namespace

// The first call creates the actions, so it belongs after the application object has been made.
NimbraCommands &NimbraCommands::shared()
{
    // Never destroyed: the actions outlive every window's menu bar.
    static auto *commands = new NimbraCommands;
    return *commands;
}

NimbraCommands::NimbraCommands(QObject *parent) : QObject(parent)
{
    for (const Item &item : items) {
        auto *action = new QAction(QString::fromUtf8(item.title), this);
        action->setObjectName(QLatin1StringView(item.objectName));
        action->setShortcut(QKeySequence(item.shortcut));
        // The shortcut fires in the active window whose menus hold the action, not across the
        // whole application.
        action->setShortcutContext(Qt::WindowShortcut);
        action->setMenuRole(QAction::NoRole);
        const Command command = item.command;
        connect(action, &QAction::triggered, this, [this, command] { run(command); });
        // The position in this list is the command's number: newConversation is 0, openSettings 9
        // and quit 10. A table row out of order would make action() return the wrong action.
        m_actions.append(action);
    }
    // No provider is set yet, so only quit starts out enabled.
    refreshEnabled();
}

void NimbraCommands::run(Command command)
{
    // Handled before the provider is looked at, since quitting has to work with no window.
    if (command == Command::quit) {
        emit quitRequested();
        return;
    }
    WindowActions *provider = m_provider;
    if (!provider)
        return;
    switch (command) {
    case Command::newConversation: provider->newConversation(); break;
    case Command::focusComposer: provider->focusComposer(); break;
    case Command::searchConversations: provider->searchConversations(); break;
    case Command::toggleSidebar: provider->toggleSidebar(); break;
    case Command::assistant: provider->setAnswerMode(AnswerMode::assistant); break;
    case Command::reasoning: provider->setAnswerMode(AnswerMode::reasoning); break;
    case Command::native: provider->setAnswerMode(AnswerMode::native); break;
    case Command::image: provider->setAnswerMode(AnswerMode::image); break;
    case Command::agent: provider->setAnswerMode(AnswerMode::agent); break;
    case Command::openSettings: provider->openSettings(); break;
    // Already handled above; listed so that the switch names every command.
    case Command::quit: break;
    }
}

// Holds one provider at a time: a later window replaces the earlier one, and null disables
// everything but quit. The pointer is not owned.
void NimbraCommands::setProvider(WindowActions *provider)
{
    m_provider = provider;
    refreshEnabled();
}

void NimbraCommands::unregister(WindowActions *provider)
{
    // If window A registers, then B, and A closes, the provider is B and stays. Clearing it
    // regardless would disable the menus while B is open.
    if (m_provider == provider)
        setProvider(nullptr);
}

QAction *NimbraCommands::action(Command command) const
{
    // Gives null, not a crash, for a number outside the list.
    return m_actions.value(int(command));
}

void NimbraCommands::refreshEnabled()
{
    // The loop variable hides the method of the same name, hence this->action.
    for (QAction *action : m_actions)
        action->setEnabled(m_provider != nullptr || action == this->action(Command::quit));
}

// The menus belong to the given menu bar, but adding an action does not transfer ownership, so
// closing a window leaves the actions intact for the others. A second call on the same bar would
// add the menus again.
void NimbraCommands::populate(QMenuBar *menuBar) const
{
    // The Linux convention: no application menu; settings and quit close the File menu.
    QMenu *file = menuBar->addMenu(QStringLiteral("文件"));
    file->setObjectName(QStringLiteral("fileMenu"));
    file->addAction(action(Command::newConversation));
    file->addAction(action(Command::openSettings));
    file->addSeparator();
    file->addAction(action(Command::quit));
    QMenu *conversation = menuBar->addMenu(QStringLiteral("对话"));
    conversation->setObjectName(QStringLiteral("conversationMenu"));
    for (Command command :
         {Command::focusComposer, Command::searchConversations, Command::toggleSidebar})
        conversation->addAction(action(command));
    QMenu *answer = menuBar->addMenu(QStringLiteral("回答"));
    answer->setObjectName(QStringLiteral("answerMenu"));
    for (Command command :
         {Command::assistant, Command::reasoning, Command::native, Command::image, Command::agent})
        answer->addAction(action(command));
}

} // namespace nimbra
