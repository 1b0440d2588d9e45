/*
 * Lays out the attachments waiting to be sent as a row of chips in a scroll area. setAttachments()
 * matches the given list against the chips it holds by id, reuses or creates chips, drops the rest
 * and sets the strip's height. A chip reports its remove button with removeClicked(), which the
 * bar passes on as removeRequested(); the chip goes only once setAttachments() is called without
 * it. Width travels the other way: the bar hands its viewport's width to each chip's fitWithin(),
 * which limits the name label, and the label elides its own text.
 */
#include "workspace/PendingAttachmentsBar.h"

#include "design/ColorRole.h"
#include "design/GlassSurface.h"
#include "design/HiddenDecoration.h"
#include "design/PlainButton.h"
#include "design/SymbolGlyph.h"
#include "design/TextStyle.h"
#include "design/Theme.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <limits>

namespace nimbra {

namespace {

constexpr QSize thumbnailSize(48, 38);

// The picture scaled to cover the thumbnail, decoded at that size; none when it cannot be read.
QPixmap coverThumbnail(const QString &path, qreal ratio)
{
    QImageReader reader(path);
    reader.setAutoTransform(true);
    // Asked for before read(), so that the decoder can be told the small size first instead of
    // producing the full picture.
    const QSize full = reader.size();
    if (!full.isValid() || full.isEmpty())
        return {};
    const QSize target = thumbnailSize * ratio;
    reader.setScaledSize(full.scaled(target, Qt::KeepAspectRatioByExpanding));
    const QImage image = reader.read();
    if (image.isNull())
        return {};
    // Expanding can leave one side longer than the target, and the middle of it is kept. At ratio
    // 1 an unrotated 400 x 200 picture is scaled to 76 x 38, so the crop starts at x = (76 - 48) /
    // 2 = 14 and y = 0.
    const QRect crop(
            QPoint((image.width() - target.width()) / 2, (image.height() - target.height()) / 2),
            target);
    QPixmap pixmap = QPixmap::fromImage(image.copy(crop));
    // At ratio 2 the pixmap holds 96 x 76 pixels but still counts as 48 x 38 in widget
    // coordinates.
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

// The picture, clipped to a 7-px rounded rectangle. Screen readers skip it.
class Thumbnail : public QWidget {
public:
    Thumbnail(QPixmap pixmap, QWidget *parent) : QWidget(parent), m_pixmap(std::move(pixmap))
    {
        setObjectName(QStringLiteral("attachmentThumbnail"));
        hideFromAssistiveTechnology(this);
        setFixedSize(thumbnailSize);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setClipPath(glass::roundedRect(QRectF(rect()), 7));
        painter.drawPixmap(rect(), m_pixmap);
    }

private:
    QPixmap m_pixmap;
};

} // namespace

// A one-line name at its whole width, cut in the middle only beyond the width it is allowed (what
// the bar leaves it).
class MiddleElidedLabel : public QLabel {
public:
    MiddleElidedLabel(const QString &text, QWidget *parent) : QLabel(parent), m_full(text)
    {
        setTextFormat(Qt::PlainText);
        // The shown text may be elided, so the accessible name keeps the whole one.
        setAccessibleName(text);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        refresh();
    }
    const QString &fullText() const { return m_full; }
    void setAllowedWidth(int width)
    {
        if (width == m_allowed)
            return;
        m_allowed = width;
        // The size hint depends on the limit, so the layout has to ask again. refresh() still sees
        // the old width here; resizeEvent() elides once more when the layout has given the new
        // one.
        updateGeometry();
        refresh();
    }
    QSize sizeHint() const override
    {
        const QFontMetrics metrics(font());
        // Measured from the full text, not from the elided one on show. Otherwise a name once cut
        // would keep its short hint and could not grow back when more room is allowed.
        return {std::min(m_allowed, metrics.horizontalAdvance(m_full) + 1), metrics.height()};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        refresh();
    }
    void changeEvent(QEvent *event) override
    {
        QLabel::changeEvent(event);
        // The chip sets the font after construction, which changes both the hint and the point
        // where the text is cut.
        if (event->type() == QEvent::FontChange) {
            updateGeometry();
            refresh();
        }
    }

private:
    void refresh()
    {
        const int width = std::max(1, std::min(m_allowed, this->width()));
        setText(QFontMetrics(font()).elidedText(m_full, Qt::ElideMiddle, width));
    }
    QString m_full;
    // In effect no limit: until setAllowedWidth() is called, the text's own width is the smaller
    // value in sizeHint().
    int m_allowed = std::numeric_limits<int>::max() / 2;
};

AttachmentChip::AttachmentChip(const PhotoAttachment &attachment, QWidget *parent)
    : QWidget(parent), m_id(attachment.id)
{
    setObjectName(QStringLiteral("attachmentChip"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(8);
    // At most one of m_thumbnail and m_documentSymbol gets set. For an unreadable picture both
    // stay null, and the chip starts with its texts.
    if (attachment.isImage()) {
        // Read each time a chip is made; a picture that cannot be read just has no thumbnail.
        const QPixmap pixmap = coverThumbnail(attachment.path, devicePixelRatioF());
        if (!pixmap.isNull()) {
            m_thumbnail = new Thumbnail(pixmap, this);
            row->addWidget(m_thumbnail);
        }
    } else {
        const int glyph = QFontMetrics(textStyle::font(TextStyle::title2)).height();
        auto *symbol = new SymbolGlyph(
                QStringLiteral("doc.text.fill"), glyph, [] { return Theme::shared().accent(); },
                this);
        symbol->setObjectName(QStringLiteral("attachmentDocumentSymbol"));
        hideFromAssistiveTechnology(symbol);
        m_documentSymbol = symbol;
        row->addWidget(symbol);
    }

    auto *texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto *name = new MiddleElidedLabel(attachment.filename, this);
    m_name = name;
    name->setObjectName(QStringLiteral("attachmentName"));
    name->setFont(textStyle::font(TextStyle::caption, QFont::Medium));
    texts->addWidget(name);
    auto *note = new QLabel(attachment.isImage() ? QStringLiteral("仅用于这次提问")
                                                 : QStringLiteral("文件内容已读取"),
                            this);
    note->setObjectName(QStringLiteral("attachmentNote"));
    note->setTextFormat(Qt::PlainText);
    note->setFont(textStyle::font(TextStyle::caption2));
    applyColorRole(note, ColorRole::secondary);
    texts->addWidget(note);
    row->addLayout(texts);

    auto *remove = new PlainButton(QStringLiteral("xmark.circle.fill"), QString(), this);
    remove->setObjectName(QStringLiteral("removeAttachmentButton"));
    remove->setTone(PlainButton::Tone::secondary);
    remove->setAccessibleName(QStringLiteral("移除照片"));
    row->addWidget(remove);
    // The chip only announces the click and does not remove itself.
    connect(remove, &QAbstractButton::clicked, this, [this] { emit removeClicked(m_id); });
    connect(&Theme::shared(), &Theme::changed, this, [this, note] {
        applyColorRole(note, ColorRole::secondary);
        update();
    });
}

void AttachmentChip::fitWithin(int width)
{
    // The name is the part that gives way, and only when the whole chip would not fit.
    const int others = sizeHint().width() - m_name->sizeHint().width();
    // Below 24 the name shrinks no further; the chip is then wider than the viewport and the strip
    // scrolls.
    m_name->setAllowedWidth(std::max(24, width - others));
}

bool AttachmentChip::hasThumbnail() const
{
    return m_thumbnail != nullptr;
}

bool AttachmentChip::hasDocumentSymbol() const
{
    return m_documentSymbol != nullptr;
}

void AttachmentChip::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(glass::roundedRect(QRectF(rect()), 10),
                     Theme::shared().colors().controlBackground);
}

PendingAttachmentsBar::PendingAttachmentsBar(QWidget *parent) : QScrollArea(parent)
{
    setObjectName(QStringLiteral("pendingAttachmentsBar"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(true);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    m_content = new QWidget(this);
    m_content->setAutoFillBackground(false);
    m_row = new QHBoxLayout(m_content);
    m_row->setContentsMargins(0, 0, 0, 0);
    m_row->setSpacing(8);
    // Takes the spare width at the end, so the chips stay together at the start. setAttachments()
    // inserts them in front of it.
    m_row->addStretch(1);
    setWidget(m_content);
    // setWidget() gave it a background; the strip shows what lies behind it.
    m_content->setAutoFillBackground(false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void PendingAttachmentsBar::setAttachments(const QList<PhotoAttachment> &attachments)
{
    QList<AttachmentChip *> order;
    QHash<QUuid, AttachmentChip *> kept;
    for (const PhotoAttachment &attachment : attachments) {
        // With a repeated id the first entry wins; the second would no longer find its chip in
        // m_chips and would get another one.
        if (kept.contains(attachment.id))
            continue;
        // take() empties m_chips of what is still wanted, so the loop below finds only the chips
        // to drop. A chip found here is reused as it was built.
        AttachmentChip *chip = m_chips.take(attachment.id);
        if (!chip) {
            chip = new AttachmentChip(attachment, m_content);
            connect(chip, &AttachmentChip::removeClicked, this,
                    &PendingAttachmentsBar::removeRequested);
        }
        kept.insert(attachment.id, chip);
        order.append(chip);
    }
    // What is left went away; the click that removed it may still be on the stack.
    for (AttachmentChip *gone : std::as_const(m_chips)) {
        // Deletion waits for the event loop, so the chip leaves the row and the screen now.
        m_row->removeWidget(gone);
        gone->hide();
        gone->deleteLater();
    }
    m_chips = kept;
    m_order = order;
    for (int i = 0; i < order.size(); ++i) {
        // Taking each chip out and putting it back at i also applies a changed order: slots 0 to i
        // - 1 are already settled, and the stretch stays last.
        m_row->removeWidget(order[i]);
        m_row->insertWidget(i, order[i]);
        order[i]->fitWithin(viewport()->width());
        order[i]->show();
    }
    // With no chips the height stays 0 and the strip takes up no room.
    int height = 0;
    for (AttachmentChip *chip : order)
        height = qMax(height, chip->sizeHint().height());
    setFixedHeight(height);
}

void PendingAttachmentsBar::resizeEvent(QResizeEvent *event)
{
    QScrollArea::resizeEvent(event);
    // Runs for wider viewports too, so cut names grow back.
    for (AttachmentChip *chip : std::as_const(m_order))
        chip->fitWithin(viewport()->width());
}

void PendingAttachmentsBar::wheelEvent(QWheelEvent *event)
{
    // No scroll bars: a vertical wheel moves the strip sideways.
    const QPoint delta = event->angleDelta();
    // A sideways movement wins over a vertical one. One usual wheel notch of 120 moves the strip
    // 60 pixels, and setValue() keeps the result within the scroll range.
    const int step = delta.x() != 0 ? delta.x() : delta.y();
    horizontalScrollBar()->setValue(horizontalScrollBar()->value() - step / 2);
    event->accept();
}

} // namespace nimbra
