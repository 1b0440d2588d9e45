#pragma once

#include "design/UrlOpener.h"
#include "messages/ImageEditAction.h"
#include "storage/WorkspaceTypes.h"

#include <QWidget>

#include <functional>

class QVBoxLayout;

namespace nimbra {

// The attachments of one message, as rows one above the other (left-aligned, no margins):
// 1. for each attachment in order: a picture (isImage and the local file decodes) as a rounded
//    preview at most 360 x 260 that opens the file, followed, for an assistant message with an
//    image-edit action, by the tools "高清", "删除内容", "去水印"; a picture that does not load
//    shows nothing at all; any other file shows as a card that opens the file;
// 2. then one card per synced name: the file stayed on another device and opens nothing.
// A message with no rows hides the view, so it takes no space in its bubble.
//
// The view is built once from the message and never updates; the message row builds it anew.
// Pictures decode at display size, from local files only. Opening accepts only a local regular
// file that is neither executable nor a launcher (desktop entry, AppImage, script, ...); any
// other open does nothing, like an open that fails. Names are shown as plain text, elided.
class MessageAttachmentView : public QWidget {
    Q_OBJECT
public:
    using ImageEditHandler = std::function<void(ImageEditAction action)>;

    explicit MessageAttachmentView(const WorkspaceMessage &message,
                                   ImageEditHandler imageEditAction = {},
                                   QWidget *parent = nullptr);

    // Where accepted opens go; the system's opener by default.
    void setUrlOpener(UrlOpener opener) { m_opener = std::move(opener); }

    // Whether an attachment URL may be handed to the desktop.
    static bool canOpen(const QUrl &url);
    // The preview's size for a picture: scaled to fit 360 x 260, aspect kept.
    static QSize previewSize(const QSize &pictureSize);
    static constexpr int maximumPreviewWidth = 360;
    static constexpr int maximumPreviewHeight = 260;

    int rowCount() const;

private:
    void open(const QUrl &url) const;
    void addPicture(const WorkspaceAttachment &attachment, const QImage &picture,
                    const QSize &preview);
    void addTools();
    void addFileCard(const WorkspaceAttachment &attachment);
    void addSyncedPlaceholder(const QString &name);

    QVBoxLayout *m_layout;
    ImageEditHandler m_imageEditAction;
    UrlOpener m_opener;
};

} // namespace nimbra
