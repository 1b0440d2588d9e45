// The composer's attachments: photos and documents.
#include "chat/ChatController.h"

#include "attachments/DocumentTextExtractor.h"
#include "attachments/PhotoNormalizer.h"
#include "platform/JobPool.h"

#include <QFile>
#include <QFileInfo>

namespace nimbra {

// Fills and empties the composer's list of pending attachments. Photos are normalised and added
// during the call, while chosen documents are read by a pool job and added when it is done. Each
// change builds a new list from m_pendingAttachments and hands it to setPendingAttachments. Where
// a path comes from matters later: removing a picture deletes its file, removing a document does
// not.
void ChatController::attachImportedPhoto(const QString &path)
{
    const auto normalized = PhotoNormalizer::normalize(path, *m_services.photos);
    if (!normalized) {
        setErrorMessage(QStringLiteral("无法读取这张照片：") + description(normalized.error()));
        return;
    }
    QList<PhotoAttachment> pending = m_pendingAttachments;
    // The path is the normalised copy, while the name stays that of the chosen file.
    pending.append(PhotoAttachment{.path = *normalized, .filename = QFileInfo(path).fileName()});
    setPendingAttachments(pending);
    setErrorMessage(std::nullopt);
}

void ChatController::choosePhoto()
{
    if (!m_services.panels)
        return;
    const QStringList chosen = m_services.panels->openFiles(FilePanels::Request{
            .prompt = QStringLiteral("选择照片"),
            .nameFilters = {QStringLiteral(
                    "图片 (*.jpg *.jpeg *.png *.heic *.heif *.gif *.bmp *.tif *.tiff *.webp)")},
            .multiple = true});
    for (const QString &path : chosen)
        attachImportedPhoto(path);
}

void ChatController::chooseDocument()
{
    if (!m_services.panels)
        return;
    const QStringList chosen = m_services.panels->openFiles(FilePanels::Request{
            .prompt = QStringLiteral("添加文件"),
            .nameFilters = {QStringLiteral("文档 (*.pdf *.csv *.tsv *.txt *.md *.xlsx *.xls)")},
            .multiple = true});
    if (chosen.isEmpty())
        return;
    const auto root = m_services.projectRoot();
    if (!root) {
        setErrorMessage(QStringLiteral("应用缺少项目路径，无法读取文件。"));
        return;
    }
    // A large PDF or a workbook read through Python takes a while: the window goes on meanwhile,
    // and the documents join the composer when they have been read.
    struct Read {
        QList<PhotoAttachment> attachments;
        QStringList failures;
    };
    auto readAll = [chosen, root = *root](const JobStop &) {
        Read read;
        for (const QString &path : chosen) {
            const QString name = QFileInfo(path).fileName();
            const auto text = DocumentTextExtractor::extract(path, root);
            // Empty text counts as a failure too, and the loop goes on: of three files with one
            // unreadable, two are attached and one is named in the error.
            if (!text || text->isEmpty()) {
                read.failures.append(name);
                continue;
            }
            // The path is the chosen file itself, not a copy.
            read.attachments.append(
                    PhotoAttachment{.path = path, .filename = name, .documentText = *text});
        }
        return read;
    };
    whenDone(m_services.jobs->run(std::move(readAll)), this, [this](const Read &read) {
        // Appends to the list as it is now, not as it was when the files were chosen, so
        // attachments added or removed during the reading are respected.
        setPendingAttachments(m_pendingAttachments + read.attachments);
        if (read.failures.isEmpty())
            setErrorMessage(std::nullopt);
        else
            setErrorMessage(QStringLiteral("以下文件无法读取：")
                            + read.failures.join(QStringLiteral("、")));
    });
}

// Takes the file over without normalising it; removePendingAttachment deletes it later if it
// counts as a picture.
void ChatController::attachCapturedPhoto(const QString &path)
{
    QList<PhotoAttachment> pending = m_pendingAttachments;
    pending.append(PhotoAttachment{.path = path, .filename = QStringLiteral("拍摄照片.jpg")});
    setPendingAttachments(pending);
    setErrorMessage(std::nullopt);
}

void ChatController::removePendingAttachment(const QUuid &id)
{
    QList<PhotoAttachment> pending = m_pendingAttachments;
    const auto found = std::find_if(pending.begin(), pending.end(),
                                    [&](const PhotoAttachment &a) { return a.id == id; });
    // An id that is not in the list is ignored.
    if (found == pending.end())
        return;
    // Pictures in the list are always our own copies; documents are the user's files.
    if (found->isImage())
        QFile::remove(found->path);
    // Comes last, since erasing invalidates the iterator that the file removal above still needs.
    pending.erase(found);
    setPendingAttachments(pending);
}

} // namespace nimbra
