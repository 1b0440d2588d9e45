// Tools for the pictures in answers.
#include "chat/Generation.h"

#include "attachments/PhotoNormalizer.h"
#include "chat/ChatController.h"
#include "chat/Composer.h"
#include "chat/ConversationListModel.h"
#include "messages/ImageEditAction.h"
#include "platform/Codecs.h"
#include "platform/FileOps.h"
#include "platform/JobPool.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>

namespace nimbra {

namespace {

// The doubled picture is held whole in memory: at most 64 million pixels (256 MiB).
constexpr qint64 maximumUpscaledPixels = 64LL * 1024 * 1024;

// The message's first picture whose file is still there.
std::optional<QString> firstPicture(const WorkspaceMessage &message)
{
    // Finds the picture of a reply and applies one of the picture tools to it. Upscaling runs as a
    // job of its own outside the generation state, and its result is appended as a new reply.
    // Removing content only prepares the composer and leaves the sending to the user. Removing a
    // watermark appends a question and goes through startGeneration() like any other picture
    // request. Each tool starts from the first attached picture still on disk, and none starts
    // while an answer is being generated.
    for (const WorkspaceAttachment &attachment : message.attachments()) {
        if (!attachment.isImage || !attachment.url.isLocalFile())
            continue;
        const QString path = attachment.url.toLocalFile();
        // A picture whose file is gone does not end the search; the next attachment is tried.
        if (QFileInfo(path).isFile())
            return path;
    }
    return std::nullopt;
}

// The picture at twice its width and height, written as a new PNG into `folder`; its path.
std::optional<QString> writeUpscaled(const QString &source, const QString &folder)
{
    QImageReader reader(source);
    // Applies the orientation stored in the file, so the size read below is that of the upright
    // picture and the new PNG needs no such mark.
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    if (image.isNull())
        return std::nullopt;
    // Computed in 64 bits, so neither the doubling nor the product can overflow before the limit
    // is checked. A 4096 × 4096 picture becomes 8192 × 8192, which is 67,108,864 pixels, exactly
    // the limit, and passes; 4097 × 4096 is refused. Sides that pass also fit the int casts below.
    const qint64 width = 2 * qint64(image.width());
    const qint64 height = 2 * qint64(image.height());
    if (width * height > maximumUpscaledPixels)
        return std::nullopt;
    const QImage doubled = image.scaled(int(width), int(height), Qt::IgnoreAspectRatio,
                                        Qt::SmoothTransformation);
    // Encoded in memory first, so a failed encoding leaves no file behind and the write gets the
    // complete data.
    QByteArray png;
    QBuffer buffer(&png);
    if (doubled.isNull() || !buffer.open(QIODevice::WriteOnly) || !doubled.save(&buffer, "PNG"))
        return std::nullopt;
    // Folder and file are open to their owner only (0700 and 0600).
    if (!QFileInfo(folder).isDir() && !files::ensureFolder(folder, 0700))
        return std::nullopt;
    // A fresh id in each name keeps a repeated upscale from overwriting an earlier result.
    const QString path = folder + QStringLiteral("/Nimbra-图片-")
            + codec::uuidString(codec::newUuid()) + QStringLiteral(".png");
    if (!files::atomicWrite(path, png, 0600))
        return std::nullopt;
    return path;
}

} // namespace

void Generation::handleImageEdit(const WorkspaceMessage &message, ImageEditAction action)
{
    const auto picture = firstPicture(message);
    // Without a usable picture, or while an answer is running, the tool does nothing and reports
    // nothing. For the watermark tool this check also matters later: startGeneration() ignores a
    // request while one runs, which would leave the appended question unanswered.
    if (!picture || m_isGenerating)
        return;
    switch (action) {
    case ImageEditAction::upscale: {
        // The result belongs in the conversation that holds the message, which need not be the
        // selected one, so it is looked up by the message's id. If no conversation holds the
        // message, nothing is done.
        std::optional<QUuid> owner;
        for (const auto &conversation : m_conversations.conversations()) {
            for (const auto &item : conversation.messages) {
                if (item.id == message.id)
                    owner = conversation.id;
            }
        }
        if (!owner)
            return;
        const QUuid conversationID = *owner;
        const QString folder = m_services->supportRoot() + QStringLiteral("/Generated Images");
        auto upscale = [source = *picture, folder](const JobStop &) {
            return writeUpscaled(source, folder);
        };
        // The run takes no token and does not set isGenerating, so cancelGeneration() does not
        // reach it and an answer can start meanwhile.
        whenDone(m_services->jobs->run(std::move(upscale)), this,
                 [this, conversationID](const std::optional<QString> &written) {
                     // None stands for every failure of writeUpscaled(): an unreadable picture,
                     // one over the pixel limit, or a file that could not be written. They share
                     // one message.
                     if (!written) {
                         setErrorMessage(QStringLiteral("无法处理这张图片，请重试。"));
                         return;
                     }
                     if (!m_conversations.contains(conversationID)) {
                         // Its conversation was deleted meanwhile: nothing would ever show the
                         // file.
                         QFile::remove(*written);
                         return;
                     }
                     // A picture reply carries text too, or a save would drop it.
                     WorkspaceMessage reply{.role = WorkspaceMessage::Role::assistant,
                                            .text = QStringLiteral("已生成 2 倍高清图片。")};
                     reply.attachmentURL = QUrl::fromLocalFile(*written);
                     reply.attachmentName = QFileInfo(*written).fileName();
                     reply.attachmentIsImage = true;
                     m_conversations.appendMessage(reply, conversationID);
                 });
        return;
    }
    case ImageEditAction::removeContent: {
        m_composer.setMode(AnswerMode::image);
        // A private copy: removing the pending picture deletes its file, and the conversation's
        // picture must survive that.
        const auto copy = PhotoNormalizer::normalize(*picture, *m_services->photos);
        if (!copy) {
            setErrorMessage(QStringLiteral("无法读取这张照片：") + description(copy.error()));
            return;
        }
        // The attachment points at the copy but keeps the original's file name for display.
        m_composer.addAttachment(
                PhotoAttachment{.path = *copy, .filename = QFileInfo(*picture).fileName()});
        // The draft is an unfinished sentence. The user types what should be removed and sends it,
        // so no request starts here.
        m_composer.setDraft(QStringLiteral("删除图片中的："));
        m_composer.focusComposer();
        return;
    }
    case ImageEditAction::removeWatermark: {
        const QUrl url = QUrl::fromLocalFile(*picture);
        const QUuid conversationID = m_conversations.selectedConversationID();
        WorkspaceMessage request{.role = WorkspaceMessage::Role::user,
                                 .text = QStringLiteral("去除这张图片中的水印。")};
        request.imageURL = url;
        // startGeneration() leaves the error line as it is, so an old error would otherwise stay
        // visible beside the new request.
        setErrorMessage(std::nullopt);
        // Appended before the start, so the question stands ahead of its answer even if the run
        // fails at once.
        m_conversations.appendMessage(request, conversationID);
        // Starts directly and not through send(), so the composer's draft and attachments play no
        // part. The model's instruction is longer than the question shown: it also asks to keep
        // the rest of the picture unchanged.
        startGeneration(FailedModelRequest{
                .conversationID = conversationID,
                .turn = {.message = QStringLiteral("去除这张图片中的水印，保持其他内容不变。"),
                         .imageURL = url,
                         .mode = AnswerMode::image}});
        return;
    }
    }
}

} // namespace nimbra
