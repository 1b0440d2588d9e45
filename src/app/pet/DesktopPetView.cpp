/*
 * Draws the pet's card and turns mouse input into either a click or a drag. While the card is
 * shown, a timer asks for repaints of the mascot's area alone; paintEvent then works out the pose
 * from the current time and takes the status text from the controller. Theme, accessibility and
 * status changes repaint the whole card. A left press is remembered in m_pressAt, a long enough
 * move sets m_dragging, and the release or a hide clears both. Clicks reach the controller through
 * the base button's signal, while drags call it directly.
 */
#include "app/pet/DesktopPetView.h"

#include "design/AccessibilitySettings.h"
#include "design/GlassSurface.h"
#include "design/SymbolIcons.h"
#include "design/TextStyle.h"
#include "design/Theme.h"
#include "app/pet/DesktopPetController.h"

#include <QDateTime>
#include <QEvent>
#include <QGuiApplication>
#include <QImageReader>
#include <QLineF>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

#include <cmath>

namespace nimbra {

namespace {

constexpr qreal padding = 10;
constexpr qreal stackSpacing = 7;
constexpr qreal textSpacing = 2;
constexpr qreal dotSize = 6;
constexpr qreal dotSpacing = 5;
constexpr qreal fallbackInset = 30;
constexpr qreal outlineWidth = 0.8;
constexpr qreal ultraThinOpacity = 0.55;
constexpr double referenceDateOffset = 978307200; // 2001-01-01T00:00:00Z in Unix seconds

// Wayland lets no client place its windows or read the pointer: there the compositor moves the
// panel (without our clamping).
bool compositorPlacesWindows()
{
    // The prefix test also covers platform names such as wayland-egl.
    return QGuiApplication::platformName().startsWith(QStringLiteral("wayland"));
}

} // namespace

// The controller must not be null: refreshStatus() already reads its status text before the
// constructor ends.
DesktopPetView::DesktopPetView(DesktopPetController *controller, const QString &mascotPath,
                               QWidget *parent)
    : QAbstractButton(parent), m_controller(controller)
{
    setObjectName(QStringLiteral("desktopPetView"));
    setFocusPolicy(Qt::NoFocus);
    setToolTip(QStringLiteral("打开 Nimbra"));
    setFixedSize(cardSize);

    // A missing or unreadable picture is no error: the sparkles symbol stands in.
    QImageReader reader(mascotPath);
    m_mascot = reader.read();

    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(frameIntervalMs);
    // Repainting the mascot's area instead of the card keeps a tick cheap, so anything else that
    // starts to move would need its own update region.
    connect(&m_timer, &QTimer::timeout, this, [this] { update(mascotUpdateRect()); });

    connect(this, &QAbstractButton::clicked, m_controller, &DesktopPetController::openApplication);
    connect(m_controller, &DesktopPetController::statusTextChanged, this,
            &DesktopPetView::refreshStatus);
    // Both theme signals are needed, because painting takes its colours from the system's scheme,
    // which is a separate value from the theme's own.
    connect(&Theme::shared(), &Theme::changed, this, qOverload<>(&QWidget::update));
    connect(&Theme::shared(), &Theme::systemColorSchemeChanged, this,
            qOverload<>(&QWidget::update));
    connect(&AccessibilitySettings::shared(), &AccessibilitySettings::changed, this,
            qOverload<>(&QWidget::update));
    // Fonts come before any painting or measuring, since layout() derives the row heights from
    // them.
    refreshFonts();
    refreshStatus();
}

// One sine drives both values, so the mascot is largest when it is highest. A full cycle takes 2π
// / 2.4, about 2.6 s. At the sine's peak the result is scale 1.02 and offset -2.5; at its trough,
// scale 0.98 and offset 0.5. mascotUpdateRect() relies on these extremes, so a larger swing here
// needs a larger margin there.
DesktopPetView::Motion DesktopPetView::motion(double referenceSeconds)
{
    const double s = std::sin(2.4 * referenceSeconds);
    return {1 + 0.02 * s, -1 - 1.5 * s};
}

void DesktopPetView::setOpaque(bool opaque)
{
    if (m_opaque == opaque)
        return;
    m_opaque = opaque;
    update();
}

// The status itself is not stored: the repaint asks the controller again. Only the accessible name
// keeps a copy, which is why it is rebuilt here.
void DesktopPetView::refreshStatus()
{
    setAccessibleName(QStringLiteral("小Kip，") + m_controller->statusText()
                      + QStringLiteral("，点击打开 Nimbra"));
    update();
}

void DesktopPetView::refreshFonts()
{
    m_nameFont = textStyle::font(TextStyle::callout, font(), QFont::DemiBold);
    m_statusFont = textStyle::font(TextStyle::caption2, font());
}

// Stacks mascot, name and status row and centres the stack between the paddings. With a name
// height of 16 and a status height of 13, the stack is 132 + 7 + 16 + 2 + 13 = 170 of the 188
// available, so it starts at 10 + 9 = 19. The mascot's left edge is (172 - 120) / 2 = 26. Fonts
// taller than the space push the start above the padding instead of shrinking anything.
DesktopPetView::Layout DesktopPetView::layout() const
{
    const qreal nameHeight = QFontMetricsF(m_nameFont).height();
    const qreal statusHeight = std::max(dotSize, QFontMetricsF(m_statusFont).height());
    const qreal stackHeight
            = mascotFrame.height() + stackSpacing + nameHeight + textSpacing + statusHeight;
    const qreal innerWidth = cardSize.width() - 2 * padding;
    const qreal top = padding + (cardSize.height() - 2 * padding - stackHeight) / 2;

    Layout result;
    result.mascot = QRectF((cardSize.width() - mascotFrame.width()) / 2.0, top, mascotFrame.width(),
                           mascotFrame.height());
    result.name = QRectF(padding, result.mascot.bottom() + stackSpacing, innerWidth, nameHeight);
    result.statusRow
            = QRectF(padding, result.name.bottom() + textSpacing, innerWidth, statusHeight);
    return result;
}

QRect DesktopPetView::mascotUpdateRect() const
{
    // The largest scale and both ends of the bob, with a pixel to spare for antialiasing.
    const QRectF frame = layout().mascot;
    // At scale 1.02 the 120-wide frame gains 1.2 on either side, and the margin is 3.2. Its top
    // rises by 2.64 from scaling and 2.5 from the bob, 5.14 in all, within the 6.64 allowed. The
    // bottom sinks by 0.5 at most, within 2. Too small a margin would leave stale edges behind the
    // moving picture.
    const qreal grow = frame.width() * 0.01 + 2;
    return frame.adjusted(-grow, -frame.height() * 0.02 - 4, grow, 2).toAlignedRect();
}

bool DesktopPetView::hitButton(const QPoint &pos) const
{
    // The whole rounded card takes clicks, its empty parts included.
    return glass::roundedRect(QRectF(rect()), cornerRadius).contains(QPointF(pos));
}

void DesktopPetView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const ThemeColors colors = ThemeColors::forScheme(Theme::shared().systemColorScheme());

    // The card: an ultra-thin material (a translucent window colour; nothing in Qt blurs what
    // lies behind a window), opaque under Reduce Transparency or without a compositor.
    const QRectF card(rect());
    QColor fill = colors.controlBackground;
    // Either condition alone keeps the opaque fill, so translucency needs both a compositor and
    // the user's consent.
    if (!m_opaque && !AccessibilitySettings::shared().reduceTransparency()) {
        fill = colors.window;
        fill.setAlphaF(float(ultraThinOpacity));
    }
    painter.fillPath(glass::roundedRect(card, cornerRadius), fill);
    // The border, stroked inside the shape.
    const qreal inset = outlineWidth / 2;
    painter.setPen(QPen(QColor(255, 255, 255, qRound(0.42 * 255)), outlineWidth));
    painter.setBrush(Qt::NoBrush);
    // The pen is centred on its path, so moving the path in by half the width, 0.4, puts the
    // stroke's outer edge on the card's edge. The radius shrinks by the same amount to keep both
    // curves concentric.
    painter.drawPath(
            glass::roundedRect(card.adjusted(inset, inset, -inset, -inset), cornerRadius - inset));

    const Layout parts = layout();
    // The pose follows from the time and not from a count of ticks, so late or dropped frames make
    // the motion coarser but not slower.
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - referenceDateOffset;
    const Motion move = motion(now);
    paintMascot(painter, parts.mascot, move.scale, move.offset);

    painter.setFont(m_nameFont);
    painter.setPen(colors.primaryLabel);
    painter.drawText(parts.name, Qt::AlignCenter, QStringLiteral("小Kip"));

    // The status row: a green dot and the status on one line, centred together.
    const QFontMetricsF statusMetrics(m_statusFont);
    // The dot and its gap are taken off first, leaving 152 - 6 - 5 = 141 for the text before it is
    // cut with an ellipsis.
    const QString status = statusMetrics.elidedText(m_controller->statusText(), Qt::ElideRight,
                                                    parts.statusRow.width() - dotSize - dotSpacing,
                                                    Qt::TextSingleLine);
    const qreal textWidth = statusMetrics.horizontalAdvance(status);
    const qreal rowWidth = dotSize + dotSpacing + textWidth;
    // For a text 61 wide, dot, gap and text make 72, so the dot starts at 10 + (152 - 72) / 2 = 50
    // and the text at 61.
    const qreal left = parts.statusRow.left() + (parts.statusRow.width() - rowWidth) / 2;
    const qreal centreY = parts.statusRow.center().y();
    painter.setPen(Qt::NoPen);
    painter.setBrush(colors.green);
    painter.drawEllipse(QRectF(left, centreY - dotSize / 2, dotSize, dotSize));
    painter.setFont(m_statusFont);
    painter.setPen(colors.secondaryLabel);
    // The extra pixel of width keeps rounding from clipping the last glyph.
    painter.drawText(QRectF(left + dotSize + dotSpacing, parts.statusRow.top(), textWidth + 1,
                            parts.statusRow.height()),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, status);
}

void DesktopPetView::paintMascot(QPainter &painter, const QRectF &frame, qreal scale, qreal offset)
{
    painter.save();
    // Scaled about the frame's bottom centre, then moved up or down.
    const QPointF anchor(frame.center().x(), frame.bottom());
    // Painter transforms act on the drawing in reverse order: the anchor goes to the origin, the
    // picture is scaled, then moved back with the offset. The offset is therefore not scaled
    // itself.
    painter.translate(anchor.x(), anchor.y() + offset);
    painter.scale(scale, scale);
    painter.translate(-anchor);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);

    const qreal ratio = devicePixelRatioF();
    if (!m_mascot.isNull()) {
        // A square picture becomes 120 x 120 in the 120 x 132 frame, and the target below centres
        // it with 6 free above and below.
        const QSizeF fitted = QSizeF(m_mascot.size()).scaled(frame.size(), Qt::KeepAspectRatio);
        // Smooth scaling of the full picture is too costly for each frame, so the result is kept
        // until the pixel ratio changes, as when the panel moves to another screen. The
        // animation's scale is left to the painter. Code that replaces m_mascot must also clear
        // this cache.
        if (m_mascotCache.isNull() || m_mascotCache.devicePixelRatio() != ratio) {
            m_mascotCache = QPixmap::fromImage(m_mascot.scaled(
                    (fitted * ratio).toSize(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
            m_mascotCache.setDevicePixelRatio(ratio);
        }
        const QRectF target(frame.center().x() - fitted.width() / 2,
                            frame.center().y() - fitted.height() / 2, fitted.width(),
                            fitted.height());
        // The target is in logical units, while the source rectangle counts the pixmap's own
        // pixels; at ratio 2 the two differ by that factor.
        painter.drawPixmap(target, m_mascotCache, QRectF(m_mascotCache.rect()));
    } else {
        const QRectF box
                = frame.adjusted(fallbackInset, fallbackInset, -fallbackInset, -fallbackInset);
        // The insets leave 60 x 72 of the frame, so the symbol is a centred square of 60.
        const qreal side = std::min(box.width(), box.height());
        const QRectF target(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
        // The pet follows the system's scheme, not the window's.
        const QColor cyan = ThemeColors::forScheme(Theme::shared().systemColorScheme()).cyan;
        const QPixmap symbol
                = SymbolIcons::pixmap(QStringLiteral("sparkles"), qRound(side), cyan, ratio);
        painter.drawPixmap(target, symbol, QRectF(symbol.rect()));
    }
    painter.restore();
}

// Old drag state is dropped first, whichever button is pressed. A press outside the rounded card
// or with another button leaves m_pressAt empty, and no drag can start from it.
void DesktopPetView::mousePressEvent(QMouseEvent *event)
{
    m_pressAt.reset();
    m_dragging = false;
    if (event->button() == Qt::LeftButton && hitButton(event->position().toPoint()))
        m_pressAt = event->globalPosition();
    QAbstractButton::mousePressEvent(event);
}

void DesktopPetView::mouseMoveEvent(QMouseEvent *event)
{
    // Global positions are compared because the panel moves under the pointer, which makes local
    // ones useless as a measure. A move of (2, 2) is 2.83 long and still a click; (3, 0) starts
    // the drag.
    if (m_pressAt && !m_dragging
        && QLineF(*m_pressAt, event->globalPosition()).length() >= dragThreshold) {
        // From here on the press is a drag, and its release no click.
        m_dragging = true;
        setDown(false);
        // The compositor is asked once, at the start of the drag, and then follows the pointer by
        // itself.
        if (compositorPlacesWindows() && window()->windowHandle())
            window()->windowHandle()->startSystemMove();
    }
    if (m_dragging) {
        if (!compositorPlacesWindows())
            m_controller->dragPanel();
        // Returning before the base class matters: its move handling would press the button down
        // again while the pointer is over the card.
        event->accept();
        return;
    }
    QAbstractButton::mouseMoveEvent(event);
}

void DesktopPetView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        m_pressAt.reset();
        if (m_dragging) {
            m_dragging = false;
            m_controller->endDragging();
            event->accept();
            // The base class never sees a drag's release, so it emits no clicked() and the
            // application is not opened.
            return;
        }
    }
    QAbstractButton::mouseReleaseEvent(event);
}

void DesktopPetView::showEvent(QShowEvent *event)
{
    QAbstractButton::showEvent(event);
    m_timer.start();
}

void DesktopPetView::hideEvent(QHideEvent *event)
{
    QAbstractButton::hideEvent(event);
    m_timer.stop();
    // A drag cut short by hiding the pet leaves no grip behind.
    if (m_dragging) {
        m_dragging = false;
        m_controller->endDragging();
    }
    m_pressAt.reset();
}

void DesktopPetView::changeEvent(QEvent *event)
{
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        // The layout depends on the font heights, so the whole card is repainted, not just the
        // text.
        refreshFonts();
        update();
    }
}

} // namespace nimbra
