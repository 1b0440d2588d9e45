#pragma once

#include "storage/WorkspaceEnums.h"

#include <QList>
#include <QObject>

class QAction;
class QMenuBar;

namespace nimbra {

// What the focused window offers the menu commands.
class WindowActions {
public:
    virtual ~WindowActions() = default;
    virtual void newConversation() = 0;
    virtual void searchConversations() = 0;
    virtual void toggleSidebar() = 0;
    virtual void openSettings() = 0;
    virtual void focusComposer() = 0;
    virtual void setAnswerMode(AnswerMode mode) = 0;
};

// The application's menu commands. They act on the window that registered itself and are
// disabled while none did (no window is open). There is no application menu on Linux: the
// settings item and a quit item join "新建对话" in the File menu. Quitting works without a window.
class NimbraCommands : public QObject {
    Q_OBJECT
public:
    enum class Command {
        newConversation,
        focusComposer,
        searchConversations,
        toggleSidebar,
        assistant,
        reasoning,
        native,
        image,
        agent,
        openSettings,
        quit,
    };

    // The commands of the application, shared by every window's menu bar; never destroyed.
    static NimbraCommands &shared();
    explicit NimbraCommands(QObject *parent = nullptr);

    // A window registers itself when it is made and unregisters when it goes.
    void setProvider(WindowActions *provider);
    // Clears the provider only if it is still `provider`.
    void unregister(WindowActions *provider);
    WindowActions *provider() const { return m_provider; }

    QAction *action(Command command) const;
    // Builds the menus into a window's menu bar; the actions are shared.
    void populate(QMenuBar *menuBar) const;

signals:
    // "退出": the shell runs the quit sequence.
    void quitRequested();

private:
    void run(Command command);
    void refreshEnabled();

    WindowActions *m_provider = nullptr;
    QList<QAction *> m_actions; // in Command order
};

} // namespace nimbra
