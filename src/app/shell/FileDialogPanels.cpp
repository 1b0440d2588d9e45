#include "app/shell/FileDialogPanels.h"

#include "app/shell/SheetHost.h"
#include "platform/UserDefaults.h"

#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

namespace nimbra {

FileDialogPanels::FileDialogPanels(QWidget *window, SheetHost *sheets, UserDefaults *defaults)
    : m_window(window), m_sheets(sheets), m_defaults(defaults)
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
    // Qt's dialog only where the desktop offers none; it opens as large as the detail view needs,
    // within the window it belongs to.
    dialog->resize(qtDialogSize.boundedTo(m_window->size()));
    dialog->setWindowTitle(request.message.isEmpty() ? request.prompt : request.message);
    if (!request.prompt.isEmpty())
        dialog->setLabelText(QFileDialog::Accept, request.prompt);
    if (!request.nameFilters.isEmpty())
        dialog->setNameFilters(request.nameFilters);
    const QString last = m_defaults ? m_defaults->string(lastFolderKey) : QString();
    dialog->setDirectory(!last.isEmpty() && QFileInfo(last).isDir() ? last : QDir::homePath());
    return dialog;
}

namespace {

void remember(const QPointer<UserDefaults> &defaults, QFileDialog *dialog)
{
    const QStringList chosen = dialog->selectedFiles();
    if (!defaults || chosen.isEmpty())
        return;
    // The folder the user was looking at: the chosen folder's parent for a folder picker too,
    // so that the next pick starts beside it.
    defaults->setValue(FileDialogPanels::lastFolderKey, QFileInfo(chosen.first()).absolutePath());
}

// Opens a dialog that answers with one path, or none when it is cancelled.
void openForOnePath(QFileDialog *dialog, const QPointer<UserDefaults> &defaults,
                    FileDialogPanels::PathChosen done)
{
    QObject::connect(dialog, &QDialog::finished, dialog, [defaults, dialog, done](int result) {
        dialog->deleteLater();
        if (result == QDialog::Accepted)
            remember(defaults, dialog);
        const QStringList chosen = dialog->selectedFiles();
        done(result == QDialog::Accepted && !chosen.isEmpty() ? std::optional(chosen.first())
                                                              : std::nullopt);
    });
    dialog->open();
}

} // namespace

void FileDialogPanels::openFiles(const Request &request, FilesChosen done)
{
    QFileDialog *dialog = makeDialog(request);
    if (!dialog)
        return;
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(request.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    QObject::connect(
            dialog, &QDialog::finished, dialog, [defaults = m_defaults, dialog, done](int result) {
                dialog->deleteLater();
                if (result == QDialog::Accepted)
                    remember(defaults, dialog);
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
    openForOnePath(dialog, m_defaults, std::move(done));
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
    openForOnePath(dialog, m_defaults, std::move(done));
}

} // namespace nimbra
