/*
 * Replaces the tool button's painting and size hint with its own, while QToolButton keeps handling
 * clicks, keys and the menu. The setters change a value and end in relayout(); sizeHint() and
 * paintEvent() then work from the same paddings, frameSize() and font, and must stay in step or
 * the title no longer fits. Colours are looked up at each paint, so a theme or accessibility
 * change needs only an update().
 */
#include "design/CapsuleMenuButton.h"

#include "design/AccessibilitySettings.h"
#include "design/ColorRole.h"
#include "design/DisplayTexts.h"
#include "design/GlassSurface.h"
#include "design/SymbolIcons.h"
#include "design/Theme.h"

#include <QFontMetrics>
#include <QPainter>

namespace nimbra {

namespace {

constexpr int paddingX = 10;
constexpr int paddingY = 6;
constexpr int symbolSpacing = 5;

} // namespace

CapsuleMenuButton::CapsuleMenuButton(QWidget *parent) : QToolButton(parent)
{
    setPopupMode(QToolButton::InstantPopup);
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setAutoRaise(true);
    setFocusPolicy(Qt::StrongFocus);
    setFont(textStyle::font(TextStyle::body));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(&Theme::shared(), &Theme::changed, this, qOverload<>(&QWidget::update));
    connect(&AccessibilitySettings::shared(), &AccessibilitySettings::changed, this,
            qOverload<>(&QWidget::update));
}

void CapsuleMenuButton::setSymbol(const QString &symbol)
{
    if (symbol == m_symbol)
        return;
    m_symbol = symbol;
    relayout();
}

void CapsuleMenuButton::setTitle(const QString &title)
{
    if (title == m_title)
        return;
    m_title = title;
    // The button's own text names it for screen readers, which read "&&" as "&".
    setText(literalText(title));
    relayout();
}

void CapsuleMenuButton::setTextStyle(TextStyle style)
{
    setFont(textStyle::font(style));
    relayout();
}

void CapsuleMenuButton::setSymbolHeight(SymbolHeight height)
{
    m_symbolHeight = height;
    relayout();
}

void CapsuleMenuButton::setSymbolFrame(int side)
{
    m_symbolFrame = side;
    relayout();
}

void CapsuleMenuButton::relayout()
{
    // The size policy is fixed to the hint, so the layout must be told to ask for it again;
    // update() alone would repaint at the old size.
    updateGeometry();
    update();
}

int CapsuleMenuButton::glyphSize() const
{
    const QFontMetrics metrics(font());
    return m_symbolHeight == SymbolHeight::line ? metrics.height() : metrics.ascent();
}

int CapsuleMenuButton::frameSize() const
{
    return m_symbolFrame > 0 ? m_symbolFrame : glyphSize();
}

QSize CapsuleMenuButton::sizeHint() const
{
    const QFontMetrics metrics(font());
    const int frame = frameSize();
    int width = frame;
    if (!m_title.isEmpty())
        width += symbolSpacing + metrics.horizontalAdvance(m_title);
    // With a 16 px frame, a 40 px title and an 18 px line: 16 + 5 + 40 + 20 = 81 wide, 18 + 12 =
    // 30 high.
    return {width + paddingX * 2, qMax(frame, metrics.height()) + paddingY * 2};
}

void CapsuleMenuButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Set before the drawing starts, so the symbol and title take it too; a disabled button gets
    // 0.45 whether or not it is down.
    if (!isEnabled())
        painter.setOpacity(0.45);
    else if (isDown())
        painter.setOpacity(0.7);
    const QRectF bounds(rect());
    glass::paintCapsule(painter, bounds);
    glass::paintFocusRing(painter, *this,
                          glass::roundedRect(bounds.adjusted(1, 1, -1, -1), bounds.height() / 2));

    const QColor color = colorForRole(ColorRole::primary);
    const int glyph = glyphSize();
    // A 14 px glyph in a 20 px frame starts at 10 + 7 / 2 = 13, the division dropping the half.
    const int frame = frameSize();
    // Centred across its frame; down, up to a pixel below the row's middle, where it sits level
    // with the text.
    const QRect symbolRect(paddingX + (frame - glyph + 1) / 2, rect().center().y() - glyph / 2 + 1,
                           glyph, glyph);
    painter.drawPixmap(symbolRect,
                       SymbolIcons::pixmap(m_symbol, glyph, color, devicePixelRatioF()));
    if (!m_title.isEmpty()) {
        painter.setPen(color);
        painter.setFont(font());
        const int left = paddingX + frame + symbolSpacing;
        // Drawn from m_title, not text(): without a mnemonic flag drawText() shows each '&' as it
        // stands, so the doubled ones would appear twice.
        painter.drawText(QRect(left, 0, width() - left - paddingX, height()),
                         Qt::AlignVCenter | Qt::AlignLeft, m_title);
    }
}

} // namespace nimbra
