#pragma once

#include "chat/FilePanels.h"

#include <QPointer>

class QFileDialog;
class QWidget;

namespace nimbra {

class SheetHost;

// The chat's file panels as window-modal file dialogs, opened with open() over the window, or
// over the sheet the window shows (a backup asked for from the settings): nothing waits in a
// nested event loop, and the answer comes when the dialog closes. Each dialog is deleted once it
// has answered; one still open when the window goes goes with it, without an answer.
class FileDialogPanels : public FilePanels {
public:
    FileDialogPanels(QWidget *window, SheetHost *sheets);

    void openFiles(const Request &request, FilesChosen done) override;
    void openFolder(const Request &request, PathChosen done) override;
    void saveFile(const Request &request, PathChosen done) override;

private:
    // A dialog for `request`, not yet open; none when the window is gone.
    QFileDialog *makeDialog(const Request &request) const;

    QPointer<QWidget> m_window;
    QPointer<SheetHost> m_sheets;
};

} // namespace nimbra
