/*
 * Turns symbol names into tinted pictures. A fixed table leads from the symbol to a theme icon
 * name, themeIcon() loads and caches that icon, and renderSymbol() recolours its shape or draws a
 * fallback where there is none. Callers get the result either as a pixmap, cached by symbol, size,
 * colour and pixel ratio, or as a QIcon whose engine renders at whatever size is requested. The
 * caches are unguarded function-local statics, which is why all of this belongs on the main
 * thread.
 */
#include "design/SymbolIcons.h"

#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QStandardPaths>

#include <utility>

namespace nimbra {

namespace {

// One row of the table. Several symbols may share a theme icon, but each symbol should have one
// row: a second would replace the first in the lookup and still be listed twice by symbolNames().
struct Entry {
    const char *symbol;
    const char *themeName;
};

// Every symbol name the product uses, with the Adwaita (freedesktop) icon that stands for it.
constexpr Entry table[] = {
        // answer modes, skills and capabilities
        {"sparkles", "starred-symbolic"},
        {"function", "accessories-calculator-symbolic"},
        {"cpu", "drive-harddisk-solidstate-symbolic"},
        {"paintbrush.pointed", "applications-graphics-symbolic"},
        {"computermouse.fill", "input-mouse-symbolic"},
        {"chevron.left.forwardslash.chevron.right", "utilities-terminal-symbolic"},
        {"globe", "web-browser-symbolic"},
        {"doc.text.magnifyingglass", "edit-find-symbolic"},
        {"text.bubble", "user-available-symbolic"},
        {"photo", "image-x-generic-symbolic"},
        {"photo.on.rectangle", "insert-image-symbolic"},
        {"waveform", "audio-input-microphone-symbolic"},
        {"aqi.medium", "view-app-grid-symbolic"},
        // messages
        {"doc.on.doc", "edit-copy-symbolic"},
        {"brain.head.profile", "emoji-objects-symbolic"},
        {"brain.head.profile.fill", "emoji-objects-symbolic"},
        {"chevron.up", "go-up-symbolic"},
        {"chevron.down", "go-down-symbolic"},
        {"eraser", "edit-clear-symbolic"},
        {"wand.and.stars", "star-new-symbolic"},
        {"doc.badge.arrow.down", "folder-download-symbolic"},
        {"doc.fill", "text-x-generic-symbolic"},
        {"doc.text.fill", "x-office-document-symbolic"},
        {"arrow.up.forward.app", "send-to-symbolic"},
        // settings sections
        {"slider.horizontal.3", "preferences-system-symbolic"},
        {"key.horizontal", "dialog-password-symbolic"},
        {"point.3.connected.trianglepath.dotted", "preferences-system-sharing-symbolic"},
        {"lock.doc", "channel-secure-symbolic"},
        {"info.circle", "help-about-symbolic"},
        // window, sign-in, first run, permissions and the phone
        {"sparkles.rectangle.stack.fill", "starred-symbolic"},
        {"hand.raised", "preferences-system-privacy-symbolic"},
        {"arrow.clockwise", "view-refresh-symbolic"},
        {"arrow.triangle.2.circlepath", "emblem-synchronizing-symbolic"},
        {"gear", "emblem-system-symbolic"},
        {"key.fill", "dialog-password-symbolic"},
        {"lock.fill", "changes-prevent-symbolic"},
        {"lock.shield", "security-high-symbolic"},
        {"checkmark.shield.fill", "security-high-symbolic"},
        {"bolt.horizontal", "network-transmit-receive-symbolic"},
        {"gearshape", "emblem-system-symbolic"},
        {"arrow.down.circle", "folder-download-symbolic"},
        {"arrow.down.circle.fill", "folder-download-symbolic"},
        {"arrow.down.app.fill", "software-update-available-symbolic"},
        {"checkmark.circle", "emblem-ok-symbolic"},
        {"checkmark.circle.fill", "emblem-default-symbolic"},
        {"checkmark.seal", "emblem-default-symbolic"},
        {"checkmark.shield", "security-high-symbolic"},
        {"exclamationmark.circle.fill", "emblem-important-symbolic"},
        {"exclamationmark.triangle", "dialog-warning-symbolic"},
        {"exclamationmark.triangle.fill", "dialog-warning-symbolic"},
        {"questionmark.circle", "dialog-question-symbolic"},
        {"xmark", "window-close-symbolic"},
        {"xmark.circle.fill", "edit-clear-symbolic"},
        {"iphone", "phone-apple-iphone-symbolic"},
        {"iphone.and.arrow.forward", "phone-symbolic"},
        {"iphone.gen3.radiowaves.left.and.right", "phone-symbolic"},
        {"desktopcomputer", "computer-symbolic"},
        {"macwindow", "focus-windows-symbolic"},
        {"network", "network-workgroup-symbolic"},
        {"person.crop.circle", "avatar-default-symbolic"},
        {"person.crop.circle.fill", "avatar-default-symbolic"},
        {"person.crop.circle.badge.checkmark", "user-info-symbolic"},
        {"person.crop.circle.badge.plus", "contact-new-symbolic"},
        {"person.crop.circle.badge.questionmark", "dialog-question-symbolic"},
        {"rectangle.portrait.and.arrow.right", "system-log-out-symbolic"},
        {"clock.badge.checkmark", "alarm-symbolic"},
        {"circle", "radio-symbolic"},
        {"circle.dashed", "content-loading-symbolic"},
        {"puzzlepiece.extension", "application-x-addon-symbolic"},
        {"link", "insert-link-symbolic"},
        {"link.badge.plus", "insert-link-symbolic"},
        {"eye", "view-reveal-symbolic"},
        // settings
        {"internaldrive", "drive-harddisk-symbolic"},
        {"folder", "folder-symbolic"},
        {"folder.badge.plus", "folder-new-symbolic"},
        {"hammer.fill", "applications-engineering-symbolic"},
        {"display.and.arrow.down", "video-display-symbolic"},
        {"message.badge.waveform", "chat-message-new-symbolic"},
        {"viewfinder", "zoom-fit-best-symbolic"},
        {"face.smiling", "face-smile-symbolic"},
        // composer, toolbar, sidebar and voice
        {"play.fill", "media-playback-start-symbolic"},
        {"stop.fill", "media-playback-stop-symbolic"},
        {"arrow.up", "go-up-symbolic"},
        {"arrow.up.right", "go-jump-symbolic"},
        {"paperplane", "mail-send-symbolic"},
        {"paperplane.fill", "mail-send-symbolic"},
        {"paperclip", "mail-attachment-symbolic"},
        {"camera", "camera-photo-symbolic"},
        {"camera.fill", "camera-photo-symbolic"},
        {"camera.viewfinder", "camera-web-symbolic"},
        {"camera.badge.ellipsis", "camera-switch-symbolic"},
        {"mic.fill", "audio-input-microphone-symbolic"},
        {"mic.slash.fill", "microphone-disabled-symbolic"},
        {"phone.fill", "call-start-symbolic"},
        {"speaker.wave.2", "audio-volume-medium-symbolic"},
        {"speaker.wave.3.fill", "audio-volume-high-symbolic"},
        {"magnifyingglass", "system-search-symbolic"},
        {"square.and.pencil", "document-edit-symbolic"},
        {"pencil", "document-edit-symbolic"},
        {"trash", "user-trash-symbolic"},
        {"ellipsis", "view-more-horizontal-symbolic"},
        {"square.and.arrow.up", "document-send-symbolic"},
        {"square.and.arrow.down", "document-save-symbolic"},
        {"square.stack.3d.up", "view-paged-symbolic"},
        {"switch.2", "emblem-system-symbolic"},
        {"text.badge.checkmark", "checkbox-checked-symbolic"},
        {"lightbulb", "dialog-information-symbolic"},
        {"hw.machine", "computer-symbolic"},
};

// The table as a hash, built on the first call and constant from then on.
const QHash<QString, QString> &themeNames()
{
    static const QHash<QString, QString> names = [] {
        QHash<QString, QString> result;
        for (const Entry &entry : table)
            result.insert(QString::fromLatin1(entry.symbol), QString::fromLatin1(entry.themeName));
        return result;
    }();
    return names;
}

// Looks up the untinted theme icon. Failures are cached as null icons too, so a symbol that did
// not resolve once is not searched for again, even if the icon theme or its search paths change
// later.
QIcon themeIcon(const QString &symbol)
{
    static QHash<QString, QIcon> cache;
    const auto found = cache.constFind(symbol);
    if (found != cache.constEnd())
        return *found;
    // The theme has to be in place before fromTheme() runs, because the result is kept. This also
    // covers a symbol requested before anything else has set the theme.
    SymbolIcons::useIconTheme();
    const QString name = SymbolIcons::themeIconName(symbol);
    const QIcon icon = name.isEmpty() ? QIcon() : QIcon::fromTheme(name);
    cache.insert(symbol, icon);
    return icon;
}

// A plain ring with a dot: says "an icon belongs here" without pretending to be one.
void drawFallback(QPainter &painter, const QRectF &box, const QColor &color)
{
    // An icon may be requested in a box that is not square. In 32 by 16 the side is 16, and the
    // ring sits in the middle.
    const qreal side = qMin(box.width(), box.height());
    const QRectF square(box.center() - QPointF(side / 2, side / 2), QSizeF(side, side));
    // For a side of 24 the line is 2 pixels wide; below 12 it stays at 1 so that the ring does not
    // fade.
    const qreal stroke = qMax<qreal>(1.0, side / 12);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, stroke));
    painter.setBrush(Qt::NoBrush);
    // The inset leaves room for the outer half of the stroke. With a side of 24 it is 2.88, giving
    // a ring 18.24 across and, below, a dot of radius 2.88.
    painter.drawEllipse(square.adjusted(side * 0.12, side * 0.12, -side * 0.12, -side * 0.12));
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(square.center(), side * 0.12, side * 0.12);
}

// Renders into a pixmap of exactly pixelSize, counted in device pixels. The pixel ratio is left at
// its default here; both callers set it on the result where they need it.
QPixmap renderSymbol(const QString &symbol, const QSize &pixelSize, const QColor &color)
{
    QPixmap result(pixelSize);
    // A new pixmap has undefined contents, and the tinting below depends on every pixel outside
    // the icon being transparent.
    result.fill(Qt::transparent);
    QPainter painter(&result);
    const QIcon icon = themeIcon(symbol);
    if (!icon.isNull()) {
        const QPixmap source = icon.pixmap(pixelSize);
        // The theme may supply a different size from the one requested. The picture is scaled to
        // fit without distortion and centred: a 16 by 16 source in a 32 by 16 pixmap stays 16 by
        // 16 and starts at x = 8.
        const QSize drawn = source.size().scaled(pixelSize, Qt::KeepAspectRatio);
        const QRect target(QPoint((pixelSize.width() - drawn.width()) / 2,
                                  (pixelSize.height() - drawn.height()) / 2),
                           drawn);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawPixmap(target, source);
        // Symbolic icons are drawn in one grey: keep their shape, take our colour.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        // SourceIn multiplies the colour by the alpha already in the pixmap, so the icon has to be
        // drawn first. Transparent pixels stay transparent, soft edges stay soft, and a colour at
        // half opacity gives a half-opaque icon.
        painter.fillRect(result.rect(), color);
    } else {
        drawFallback(painter, QRectF(QPointF(0, 0), QSizeF(pixelSize)), color);
    }
    return result;
}

// Stores just the symbol and the colour and renders on demand, so one icon serves all sizes. It
// calls renderSymbol() directly and does not use the cache of SymbolIcons::pixmap().
class TintedIconEngine : public QIconEngine {
public:
    TintedIconEngine(QString symbol, QColor color)
        : m_symbol(std::move(symbol)), m_color(std::move(color))
    { }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State) override
    {
        QColor color = m_color;
        // Scales the colour's own alpha, so 0.5 becomes 0.2 when disabled. The other modes, and
        // the on/off state, look the same as the normal icon.
        if (mode == QIcon::Disabled)
            color.setAlphaF(color.alphaF() * 0.4f);
        return renderSymbol(m_symbol, size, color);
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        // Rendering at the device's resolution keeps the icon sharp: a 16 by 16 rectangle at ratio
        // 2 gets a 32 by 32 image, which the ratio set below maps back to 16 by 16.
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        QPixmap image = pixmap(rect.size() * ratio, mode, state);
        image.setDevicePixelRatio(ratio);
        painter->drawPixmap(rect, image);
    }

    // QIcon calls this when a shared icon has to be detached; the copy needs nothing beyond the
    // two values.
    QIconEngine *clone() const override { return new TintedIconEngine(m_symbol, m_color); }
    QString key() const override { return QStringLiteral("NimbraSymbol"); }
    QString iconName() override { return SymbolIcons::themeIconName(m_symbol); }

private:
    QString m_symbol;
    QColor m_color;
};

} // namespace

// Changes the icon theme for the whole process, replacing whichever other theme was set.
void SymbolIcons::useIconTheme()
{
    // themeIcon() comes here on every cache miss, so the repeated call has to be cheap. The search
    // paths are extended only when the theme name still has to change.
    if (QIcon::themeName() == u"Adwaita")
        return;
    // Some platform plugins (offscreen, minimal) know no icon folders; the XDG ones hold Adwaita.
    QStringList paths = QIcon::themeSearchPaths();
    for (const QString &folder :
         QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QStringLiteral("icons"),
                                   QStandardPaths::LocateDirectory)) {
        // Added at the end and without duplicates, so the folders Qt already knows are searched
        // first.
        if (!paths.contains(folder))
            paths.append(folder);
    }
    // The paths are set before the name, so the theme can be found in them as soon as it is
    // selected.
    QIcon::setThemeSearchPaths(paths);
    QIcon::setThemeName(QStringLiteral("Adwaita"));
}

QString SymbolIcons::themeIconName(const QString &symbol)
{
    // value() returns an empty string for a missing key, which themeIcon() takes as having no
    // icon.
    return themeNames().value(symbol);
}

QStringList SymbolIcons::symbolNames()
{
    QStringList names;
    // Walks the table itself, since a QHash would not keep its order.
    for (const Entry &entry : table)
        names.append(QString::fromLatin1(entry.symbol));
    return names;
}

bool SymbolIcons::hasThemeIcon(const QString &symbol)
{
    // False both for a symbol outside the table and for one whose icon the theme lacks. It uses
    // the same cached lookup as the drawing code, so the answer matches what is painted.
    return !themeIcon(symbol).isNull();
}

QIcon SymbolIcons::icon(const QString &symbol, const QColor &color)
{
    // The QIcon takes ownership of the engine. The colour is fixed at this point, so a view that
    // follows the theme has to request a new icon after a change.
    return QIcon(new TintedIconEngine(symbol, color));
}

QPixmap SymbolIcons::pixmap(const QString &symbol, int size, const QColor &color,
                            qreal devicePixelRatio)
{
    static QHash<QString, QPixmap> cache;
    // For example "trash|16|ff336699|2". The alpha is part of the colour, so two tones that differ
    // only in opacity get separate entries.
    const QString key = symbol + u'|' + QString::number(size) + u'|'
            + QString::number(color.rgba(), 16) + u'|' + QString::number(devicePixelRatio);
    const auto found = cache.constFind(key);
    if (found != cache.constEnd())
        return *found;
    // Rounded to whole device pixels: 15 at ratio 1.5 is 22.5 and becomes 23.
    const int pixels = qRound(size * devicePixelRatio);
    QPixmap result = renderSymbol(symbol, QSize(pixels, pixels), color);
    result.setDevicePixelRatio(devicePixelRatio);
    // A simple bound on memory: the cache grows to 513 entries, and the next new key empties it
    // and starts again with one. Pixmaps already handed out are unaffected, as they share their
    // data by reference count.
    if (cache.size() > 512)
        cache.clear();
    cache.insert(key, result);
    return result;
}

} // namespace nimbra
