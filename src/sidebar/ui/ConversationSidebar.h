#pragma once

#include "settings/SettingsSection.h"
#include "sidebar/ConversationDateGroup.h"
#include "sidebar/ui/SidebarDialogs.h"
#include "sidebar/ui/SidebarFooter.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

class QLineEdit;

namespace nimbra {

class AppUpdateService;
class ChatController;
class ConversationListView;
class SidebarSearchModel;
class SidebarFooter;
class SidebarHeader;
class SidebarRowsModel;
class UserDefaults;

// What the sidebar asks of its window. Each may be left empty.
struct SidebarWindow {
    std::function<void(SettingsSection)> openSettings;
    std::function<void()> openVoiceCall;
    std::function<void(const QString &)> copyText; // the clipboard
    std::function<QString()> mascotPath; // the pet companion's picture
    SidebarClock clock; // empty: the system clock, local time
};

// The window's left column: the update card's slot (filled while the update service offers a
// release), the brand header and search field, the conversation list in date groups, and the
// footer with the multi-select bar, the capability row, the pet companion and the account bar.
// 210 to 300 px wide, 244 asked for.
//
// It is also the window's one presenter of the rename dialog and the delete confirmation: they
// open when the conversation list names a conversation to rename or to delete (from a row's
// context menu, or from the chat pane), attached to the window itself, so a request is answered
// even while the column is hidden; closing either, however it happens, ends the request.
//
// isShowingAccountMenu is the window's flag for the account popover; the window binds it both
// ways. focusSearch() answers the window's search command.
class ConversationSidebar : public QWidget {
    Q_OBJECT
    Q_PROPERTY(bool isShowingAccountMenu READ isShowingAccountMenu WRITE setIsShowingAccountMenu
                       NOTIFY isShowingAccountMenuChanged)
public:
    // `updates` may be none (no update card). `controller`, `updates` and `defaults` outlive the
    // sidebar.
    ConversationSidebar(ChatController &controller, AppUpdateService *updates,
                        UserDefaults &defaults, SidebarWindow window, QWidget *parent = nullptr);
    ~ConversationSidebar() override;

    static constexpr int columnMinimumWidth = 210;
    static constexpr int columnIdealWidth = 244;
    static constexpr int columnMaximumWidth = 300;

    bool isShowingAccountMenu() const { return m_isShowingAccountMenu; }
    void setIsShowingAccountMenu(bool value);

    // Moves keyboard focus into the search field.
    void focusSearch();

    QLineEdit *searchField() const;
    ConversationListView *list() const { return m_list; }
    SidebarFooter *footer() const { return m_footer; }
    // The slot above the brand header; it holds the update card when there is a service.
    QWidget *updateSlot() const { return m_updateSlot; }
    QWidget *noResultsNotice() const { return m_notice; }
    RenameConversationDialog *renameDialog() const { return m_renameDialog; }
    QMessageBox *deleteConfirmation() const { return m_deleteConfirmation; }

    QSize sizeHint() const override;

signals:
    void isShowingAccountMenuChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool event(QEvent *event) override;

private:
    void refreshRename();
    void refreshDelete();
    void refreshNotice();
    void placeNotice();

    ChatController &m_controller;
    UserDefaults &m_defaults;
    SidebarWindow m_window;
    bool m_isShowingAccountMenu = false;

    SidebarSearchModel *m_search = nullptr;
    SidebarRowsModel *m_rows = nullptr;
    QWidget *m_updateSlot = nullptr;
    SidebarHeader *m_header = nullptr;
    ConversationListView *m_list = nullptr;
    QWidget *m_notice = nullptr;
    SidebarFooter *m_footer = nullptr;
    QPointer<RenameConversationDialog> m_renameDialog;
    QPointer<QMessageBox> m_deleteConfirmation;
};

} // namespace nimbra
