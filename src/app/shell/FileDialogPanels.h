#pragma once

#include "chat/FilePanels.h"

#include <QPointer>
#include <QSize>

class QFileDialog;
class QWidget;

namespace nimbra {

class SheetHost;
class UserDefaults;

// The chat's file panels as window-modal file dialogs, opened with open() over the window, or
// over the sheet the window shows (a backup asked for from the settings): nothing waits in a
// nested event loop, and the answer comes when the dialog closes. Each dialog is deleted once it
// has answered; one still open when the window goes goes with it, without an answer.
//
// The dialog is the desktop's own where the platform theme offers one (the portal's file chooser,
// GTK's), Qt's otherwise. Each starts in the folder the last one was answered in (kept in the user
// defaults, so also after a restart), else in the home folder.
class FileDialogPanels : public FilePanels {
public:
    static inline const QString lastFolderKey = QStringLiteral("lastFileDialogFolder");
    // Qt's dialog opens at this size, where the detail view shows every column.
    static constexpr QSize qtDialogSize{900, 560};

    // `defaults` may be null: then every dialog starts in the home folder.
    FileDialogPanels(QWidget *window, SheetHost *sheets, UserDefaults *defaults);

    void openFiles(const Request &request, FilesChosen done) override;
    void openFolder(const Request &request, PathChosen done) override;
    void saveFile(const Request &request, PathChosen done) override;

private:
    // A dialog for `request`, not yet open; none when the window is gone.
    QFileDialog *makeDialog(const Request &request) const;

    QPointer<QWidget> m_window;
    QPointer<SheetHost> m_sheets;
    QPointer<UserDefaults> m_defaults;
};

} // namespace nimbra
