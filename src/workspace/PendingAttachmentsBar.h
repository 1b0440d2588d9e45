#pragma once

#include "chat/ChatTypes.h"

#include <QHash>
#include <QList>
#include <QScrollArea>
#include <QUuid>

class QHBoxLayout;

namespace nimbra {

class AttachmentChip;
class MiddleElidedLabel;

// The strip of pending attachments above the composer's editor: one chip per attachment, in list
// order, each with a thumbnail (pictures) or a document symbol, the file name, a note and a
// remove button. Scrolls sideways without scroll bars (the wheel scrolls it too). Chips are kept
// by attachment id, so an update adds and removes only what changed; a chip whose remove button
// was clicked stays until the owner's list drops it, and then goes after its click has returned.
class PendingAttachmentsBar : public QScrollArea {
    Q_OBJECT
public:
    explicit PendingAttachmentsBar(QWidget *parent = nullptr);

    void setAttachments(const QList<PhotoAttachment> &attachments);
    // The chips as shown, in order (tests).
    QList<AttachmentChip *> chips() const { return m_order; }
    AttachmentChip *chip(const QUuid &id) const { return m_chips.value(id); }

signals:
    void removeRequested(const QUuid &id);

protected:
    void wheelEvent(QWheelEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QWidget *m_content;
    QHBoxLayout *m_row;
    QHash<QUuid, AttachmentChip *> m_chips;
    QList<AttachmentChip *> m_order;
};

// One attachment: thumbnail or document symbol, name, note, remove button.
class AttachmentChip : public QWidget {
    Q_OBJECT
public:
    AttachmentChip(const PhotoAttachment &attachment, QWidget *parent = nullptr);

    QUuid attachmentID() const { return m_id; }
    bool hasThumbnail() const;
    bool hasDocumentSymbol() const;
    // Chips keep their whole width; only one wider than `width` cuts its name in the middle.
    void fitWithin(int width);

signals:
    void removeClicked(const QUuid &id);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QUuid m_id;
    QWidget *m_thumbnail = nullptr;
    QWidget *m_documentSymbol = nullptr;
    MiddleElidedLabel *m_name = nullptr;
};

} // namespace nimbra
