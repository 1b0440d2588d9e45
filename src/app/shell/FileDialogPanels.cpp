#include "app/shell/FileDialogPanels.h"

#include "app/shell/SheetHost.h"

#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

namespace nimbra {

FileDialogPanels::FileDialogPanels(QWidget *window, SheetHost *sheets)
    : m_window(window), m_sheets(sheets)
{ }

QFileDialog *FileDialogPanels::makeDialog(const Request &request) const
{
    if (!m_window)
        return nullptr;
    // Above whatever the window shows: a dialog behind a sheet could not be reached.
    QWidget *parent
            = m_sheets && m_sheets->currentDialog() ? m_sheets->currentDialog() : m_window.data();
    auto *dialog = new QFileDialog(parent);
    dialog->setObjectName(QStringLiteral("filePanel"));
    // Qt's own dialog: it opens as a sheet of our window with our palette on every desktop.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setWindowTitle(request.message.isEmpty() ? request.prompt : request.message);
    if (!request.prompt.isEmpty())
        dialog->setLabelText(QFileDialog::Accept, request.prompt);
    if (!request.nameFilters.isEmpty())
        dialog->setNameFilters(request.nameFilters);
    dialog->setDirectory(QDir::homePath());
    return dialog;
}

void FileDialogPanels::openFiles(const Request &request, FilesChosen done)
{
    QFileDialog *dialog = makeDialog(request);
    if (!dialog)
        return;
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(request.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, done](int result) {
        dialog->deleteLater();
        done(result == QDialog::Accepted ? dialog->selectedFiles() : QStringList());
    });
    dialog->open();
}

void FileDialogPanels::openFolder(const Request &request, PathChosen done)
{
    QFileDialog *dialog = makeDialog(request);
    if (!dialog)
        return;
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, done](int result) {
        dialog->deleteLater();
        const QStringList chosen = dialog->selectedFiles();
        done(result == QDialog::Accepted && !chosen.isEmpty() ? std::optional(chosen.first())
                                                              : std::nullopt);
    });
    dialog->open();
}

void FileDialogPanels::saveFile(const Request &request, PathChosen done)
{
    QFileDialog *dialog = makeDialog(request);
    if (!dialog)
        return;
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    if (!request.proposedName.isEmpty()) {
        dialog->selectFile(request.proposedName);
        // A name typed without the suffix gets the proposed one.
        dialog->setDefaultSuffix(QFileInfo(request.proposedName).suffix());
    }
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, done](int result) {
        dialog->deleteLater();
        const QStringList chosen = dialog->selectedFiles();
        done(result == QDialog::Accepted && !chosen.isEmpty() ? std::optional(chosen.first())
                                                              : std::nullopt);
    });
    dialog->open();
}

} // namespace nimbra
