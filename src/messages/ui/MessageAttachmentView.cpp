/*
 * Shows the attachments of one message as a left-aligned column: picture previews, file cards, and
 * placeholders for names synced from elsewhere. The constructor builds the rows once, decoding
 * each picture on the way, and hides the widget if no row results. Clicks on pictures and cards go
 * through open, which checks the file again with canOpen before handing it to m_opener. Edit
 * buttons below a picture call m_imageEditAction instead. The file helpers share localPath, so
 * decoding and opening accept the same URLs.
 */
#include "messages/ui/MessageAttachmentView.h"

#include "design/ElidedLabel.h"
#include "design/GlassSurface.h"
#include "design/PlainButton.h"
#include "design/SymbolGlyph.h"
#include "design/TextStyle.h"
#include "design/Theme.h"

#include <QAbstractButton>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QMimeDatabase>
#include <QPainter>
#include <QVBoxLayout>

namespace nimbra {

namespace {

constexpr int cardRadius = 10;

// Handed to symbolGlyph as a function, not as a colour, so each call reads the theme's current
// accent.
QColor accent()
{
    return Theme::shared().accent();
}

QColor secondaryLabel()
{
    return Theme::shared().colors().secondaryLabel;
}

// A symbol as tall as a line of `style`.
SymbolGlyph *symbolGlyph(const QString &symbol, TextStyle style, SymbolGlyph::ColorSource color,
                         QWidget *parent)
{
    const int size = QFontMetrics(textStyle::font(style)).height();
    return new SymbolGlyph(symbol, size, std::move(color), parent);
}

// The two labels belong to `parent`, but the column itself has no owner until the caller adds it
// to a layout, so it must not be dropped.
QVBoxLayout *nameAndNote(const QString &name, const QString &note, QWidget *parent)
{
    auto *column = new QVBoxLayout;
    column->setSpacing(2);
    column->setContentsMargins(0, 0, 0, 0);
    auto *nameLabel = new ElidedLabel(parent);
    nameLabel->setObjectName(QStringLiteral("attachmentName"));
    nameLabel->setFont(textStyle::font(TextStyle::callout, QFont::DemiBold));
    nameLabel->setFullText(name);
    QPalette namePalette = nameLabel->palette();
    namePalette.setColor(QPalette::WindowText, Theme::shared().colors().primaryLabel);
    nameLabel->setPalette(namePalette);
    auto *noteLabel = new QLabel(note, parent);
    // The default format guesses whether a text is rich text; this one shows markup characters as
    // they are.
    noteLabel->setTextFormat(Qt::PlainText);
    noteLabel->setFont(textStyle::font(TextStyle::caption2));
    QPalette p = noteLabel->palette();
    p.setColor(QPalette::WindowText, Theme::shared().colors().secondaryLabel);
    noteLabel->setPalette(p);
    column->addWidget(nameLabel);
    column->addWidget(noteLabel);
    return column;
}

// The opacity applies to this painter only, so a pressed card dims its background while the child
// widgets on it keep their full strength.
void paintCard(QWidget &widget, bool pressed)
{
    QPainter painter(&widget);
    painter.setRenderHint(QPainter::Antialiasing);
    if (pressed)
        painter.setOpacity(0.7);
    painter.fillPath(glass::roundedRect(QRectF(widget.rect()), cardRadius),
                     glass::fill(glass::Material::regular));
}

// The rounded preview of a picture; it keeps its aspect when the row is narrower than it.
class PictureButton : public QAbstractButton {
public:
    // `preview` is in logical pixels, while the picture may have more pixels than that for a dense
    // screen. Maximum lets a layout shrink the button below its size hint but not grow it, and the
    // height must then follow the width, which the layout asks for only if the policy says so.
    PictureButton(const QImage &picture, const QSize &preview, QWidget *parent)
        : QAbstractButton(parent), m_picture(picture), m_size(preview)
    {
        setObjectName(QStringLiteral("pictureRow"));
        setAccessibleName(QStringLiteral("打开已发送的照片"));
        setCursor(Qt::PointingHandCursor);
        QSizePolicy policy(QSizePolicy::Maximum, QSizePolicy::Fixed);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    QSize sizeHint() const override { return m_size; }
    // The smallest size must not be the preview size, or a narrow row could not shrink the
    // picture.
    QSize minimumSizeHint() const override { return {1, 1}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        // The zero test keeps the division below from failing. A preview of 240 by 180 given a
        // width of 120 gets 180 * 120 / 240 = 90; a very flat one could round down to 0, so the
        // result is at least 1.
        if (width >= m_size.width() || m_size.width() == 0)
            return m_size.height();
        return qMax(1, m_size.height() * width / m_size.width());
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // The button may be given a size of another shape than the preview. The largest rectangle
        // of the preview's proportions is centred in it, and dividing by 2.0 keeps the half pixel
        // when the spare space is odd.
        const QSize shown = m_size.scaled(size(), Qt::KeepAspectRatio);
        const QRectF target(
                QPointF((width() - shown.width()) / 2.0, (height() - shown.height()) / 2.0),
                QSizeF(shown));
        // The clip has to be set before drawing, since it is what rounds the corners of the
        // picture.
        painter.setClipPath(glass::roundedRect(target, 10));
        if (isDown())
            painter.setOpacity(0.8);
        painter.drawImage(target, m_picture);
    }

private:
    QImage m_picture;
    QSize m_size;
};

class FileCard : public QAbstractButton {
public:
    FileCard(const QString &name, QWidget *parent) : QAbstractButton(parent)
    {
        setObjectName(QStringLiteral("fileCard"));
        setAccessibleName(QStringLiteral("打开文件"));
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(10, 10, 10, 10);
        row->setSpacing(10);
        // The stretch of 1 on the name column gives it the spare width, so the two symbols stay at
        // the edges of the card.
        row->addWidget(symbolGlyph(QStringLiteral("doc.fill"), TextStyle::title2, accent, this));
        row->addLayout(nameAndNote(name, QStringLiteral("点击打开"), this), 1);
        row->addWidget(symbolGlyph(QStringLiteral("arrow.up.forward.app"), TextStyle::body,
                                   secondaryLabel, this));
    }
    QSize sizeHint() const override { return layout()->sizeHint(); }
    QSize minimumSizeHint() const override { return layout()->minimumSize(); }

protected:
    void paintEvent(QPaintEvent *) override { paintCard(*this, isDown()); }
};

// A plain widget rather than a button: there is no local file behind it, so it takes no click and
// is painted as never pressed.
class SyncedPlaceholder : public QWidget {
public:
    SyncedPlaceholder(const QString &name, QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("syncedPlaceholder"));
        const QString note = QStringLiteral("来自另一台设备 · 文件内容未同步");
        // Read as one element: the name and the note together.
        setAccessibleName(name + QStringLiteral("，") + note);
        setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(10, 10, 10, 10);
        row->setSpacing(10);
        row->addWidget(symbolGlyph(QStringLiteral("doc.badge.arrow.down"), TextStyle::title3,
                                   accent, this));
        row->addLayout(nameAndNote(name, note, this), 1);
    }

protected:
    void paintEvent(QPaintEvent *) override { paintCard(*this, false); }
};

// Looks at the part after the last dot, in lower case: "Setup.EXE" gives "exe" and "notes.txt.sh"
// gives "sh". A name without a dot gives an empty suffix, which is not in the list.
bool isLauncherSuffix(const QString &path)
{
    static const QStringList suffixes = {
            QStringLiteral("desktop"), QStringLiteral("appimage"),   QStringLiteral("exe"),
            QStringLiteral("msi"),     QStringLiteral("bat"),        QStringLiteral("cmd"),
            QStringLiteral("com"),     QStringLiteral("scr"),        QStringLiteral("jar"),
            QStringLiteral("jnlp"),    QStringLiteral("sh"),         QStringLiteral("run"),
            QStringLiteral("bin"),     QStringLiteral("flatpakref"),
    };
    return suffixes.contains(QFileInfo(path).suffix().toLower());
}

bool isLauncherType(const QString &path)
{
    static const QStringList types = {
            QStringLiteral("application/x-desktop"),
            QStringLiteral("application/x-executable"),
            QStringLiteral("application/x-pie-executable"),
            QStringLiteral("application/x-sharedlib"),
            QStringLiteral("application/x-shellscript"),
            QStringLiteral("application/x-ms-dos-executable"),
            QStringLiteral("application/x-msdownload"),
            QStringLiteral("application/x-msi"),
            QStringLiteral("application/vnd.appimage"),
            QStringLiteral("application/x-iso9660-appimage"),
            QStringLiteral("application/x-java-archive"),
            QStringLiteral("application/x-java-jnlp-file"),
            QStringLiteral("application/vnd.flatpak.ref"),
    };
    // By name and by content: a desktop entry renamed to "photo.txt" is still one.
    const QMimeDatabase database;
    // The first lookup weighs the name together with the content, the second ignores the name. One
    // hit in either is enough, and inherits also accepts types derived from a listed one.
    for (const QMimeType &type : {database.mimeTypeForFile(path, QMimeDatabase::MatchDefault),
                                  database.mimeTypeForFile(path, QMimeDatabase::MatchContent)}) {
        for (const QString &name : types) {
            if (type.inherits(name))
                return true;
        }
    }
    return false;
}

// The local path of a file URL on this machine, or nothing.
std::optional<QString> localPath(const QUrl &url)
{
    if (!url.isValid() || !url.isLocalFile())
        return std::nullopt;
    const QString host = url.host();
    if (!host.isEmpty() && host.compare(u"localhost", Qt::CaseInsensitive) != 0)
        return std::nullopt;
    const QString path = url.toLocalFile();
    // A relative path would depend on the working directory of the process.
    if (path.isEmpty() || !path.startsWith(u'/'))
        return std::nullopt;
    return path;
}

// The image is already upright. Its pixel size and the preview need not match, as PictureButton
// scales while painting.
struct Picture {
    QImage image;
    QSize preview; // logical size of the preview
};

// Decodes at display size: a photo of many megapixels is never held whole.
std::optional<Picture> loadPicture(const QUrl &url, qreal ratio)
{
    const auto path = localPath(url);
    if (!path || !QFileInfo(*path).isFile())
        return std::nullopt;
    QImageReader reader(*path);
    reader.setAutoTransform(true);
    // This is the size as stored, before the orientation is applied, and is invalid if the format
    // cannot tell it without decoding.
    const QSize stored = reader.size();
    QSize preview;
    if (stored.isValid()) {
        // Both quarter turns contain the Rotate90 bit, a half turn does not. The preview is
        // computed from the upright size, but the reader scales before it turns, so the wanted
        // size is swapped back. If a stored 4000 by 3000 photo has an upright preview of 150 by
        // 200, a ratio of 2 gives 300 by 400, passed to the reader as 400 by 300.
        const bool turned = reader.transformation() & QImageIOHandler::TransformationRotate90;
        preview = MessageAttachmentView::previewSize(turned ? stored.transposed() : stored);
        QSize wanted = (QSizeF(preview) * ratio).toSize();
        if (turned)
            wanted.transpose();
        // Scaling in the reader is only for shrinking; a picture that is not larger in both
        // directions is decoded as stored and scaled when painted.
        if (!wanted.isEmpty() && wanted.width() < stored.width()
            && wanted.height() < stored.height())
            reader.setScaledSize(wanted);
    }
    const QImage image = reader.read();
    if (image.isNull())
        return std::nullopt;
    // Reached when the size was not known beforehand. The decoded image is already turned, so its
    // size needs no swapping.
    if (preview.isEmpty())
        preview = MessageAttachmentView::previewSize(image.size());
    return Picture{image, preview};
}

} // namespace

MessageAttachmentView::MessageAttachmentView(const WorkspaceMessage &message,
                                             ImageEditHandler imageEditAction, QWidget *parent)
    : QWidget(parent),
      m_layout(new QVBoxLayout(this)),
      m_imageEditAction(std::move(imageEditAction)),
      m_opener(systemUrlOpener())
{
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(8);
    // The new widget may not be on a screen yet, so the parent's pixel ratio is used, or the
    // application's without a parent. It is read once, and the pictures keep the resolution chosen
    // here.
    const qreal ratio = parent ? parent->devicePixelRatioF() : qGuiApp->devicePixelRatio();
    // Tests the member because the parameter has been moved from. The tool buttons call the
    // handler without a check, so addTools must run only when this holds.
    const bool tools = message.role == WorkspaceMessage::Role::assistant && m_imageEditAction;
    for (const WorkspaceAttachment &attachment : message.attachments()) {
        if (attachment.isImage) {
            const auto picture = loadPicture(attachment.url, ratio);
            if (!picture)
                continue; // silently left out, with its tools
            addPicture(attachment, picture->image, picture->preview);
            if (tools)
                addTools();
        } else {
            addFileCard(attachment);
        }
    }
    for (const QString &name : message.syncedAttachmentNames.value_or(QStringList()))
        addSyncedPlaceholder(name);
    // Happens for a message without attachments, or when none of its pictures could be decoded;
    // hidden, the widget takes no space in its parent's layout.
    if (m_layout->count() == 0)
        setVisible(false);
}

// Tool rows count too: one picture with tools makes two rows.
int MessageAttachmentView::rowCount() const
{
    return m_layout->count();
}

// Fits the picture into the maximum box in both directions, so a small picture is enlarged until
// it touches one limit. An empty size gives an invalid size, which callers can test with isEmpty.
QSize MessageAttachmentView::previewSize(const QSize &pictureSize)
{
    if (pictureSize.isEmpty())
        return {};
    return pictureSize.scaled(QSize(maximumPreviewWidth, maximumPreviewHeight),
                              Qt::KeepAspectRatio);
}

bool MessageAttachmentView::canOpen(const QUrl &url)
{
    const auto path = localPath(url);
    if (!path)
        return false;
    const QFileInfo info(*path);
    if (!info.exists())
        return false;
    // Symbolic links are resolved first, so a link called "photo.png" is judged by the file it
    // leads to. Folders and files with the executable permission are refused.
    const QString target = info.canonicalFilePath();
    const QFileInfo resolved(target);
    if (!resolved.isFile() || resolved.isExecutable())
        return false;
    // The suffix is checked on both names, as either the link or its target may carry a launcher's
    // suffix; the type is read from the target.
    if (isLauncherSuffix(*path) || isLauncherSuffix(target) || isLauncherType(target))
        return false;
    return true;
}

// canOpen succeeds only if localPath gives a value, so the dereference holds. The check runs at
// each click, because the file may have changed or gone since the row was built; a refused file
// does nothing. The opener gets a URL rebuilt from the path, without any query or fragment of the
// original.
void MessageAttachmentView::open(const QUrl &url) const
{
    if (m_opener && canOpen(url))
        m_opener(QUrl::fromLocalFile(*localPath(url)));
}

void MessageAttachmentView::addPicture(const WorkspaceAttachment &attachment, const QImage &picture,
                                       const QSize &preview)
{
    auto *button = new PictureButton(picture, preview, this);
    // Copied for the lambda, which outlives the attachment reference.
    const QUrl url = attachment.url;
    connect(button, &QAbstractButton::clicked, this, [this, url] { open(url); });
    m_layout->addWidget(button, 0, Qt::AlignLeft);
}

// The buttons sit in a widget of their own, so all the tools of a picture form one row of the
// column.
void MessageAttachmentView::addTools()
{
    auto *row = new QWidget(this);
    row->setObjectName(QStringLiteral("imageTools"));
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    for (const auto &[action, raw] : RawValues<ImageEditAction>::cases) {
        auto *button = new PlainButton(imageEditAction::symbolName(action),
                                       imageEditAction::title(action), row);
        button->setObjectName(QStringLiteral("imageTool-") + QLatin1String(raw));
        button->setTextStyle(TextStyle::caption);
        button->setTone(PlainButton::Tone::accent);
        // The lambda keeps its own copy, as `action` is only bound to the loop's current element.
        // The handler is told the action, not the picture it was chosen under.
        const ImageEditAction chosen = action;
        connect(button, &QAbstractButton::clicked, this,
                [this, chosen] { m_imageEditAction(chosen); });
        layout->addWidget(button);
    }
    m_layout->addWidget(row, 0, Qt::AlignLeft);
}

// The card appears even if the file is missing or may not be opened; that is decided at the click.
void MessageAttachmentView::addFileCard(const WorkspaceAttachment &attachment)
{
    auto *card = new FileCard(attachment.name, this);
    const QUrl url = attachment.url;
    connect(card, &QAbstractButton::clicked, this, [this, url] { open(url); });
    m_layout->addWidget(card, 0, Qt::AlignLeft);
}

void MessageAttachmentView::addSyncedPlaceholder(const QString &name)
{
    m_layout->addWidget(new SyncedPlaceholder(name, this), 0, Qt::AlignLeft);
}

} // namespace nimbra
