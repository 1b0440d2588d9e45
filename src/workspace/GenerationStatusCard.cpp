/*
 * Shows what is running in a header that doubles as a button, with optional live text below it.
 * The title, its symbol and the chevron are painted, while the spinner and the live text are child
 * widgets; headerRect() gives painting, child placement and hit testing the same geometry. Setters
 * store a changed value and repaint, and a change of text or expansion also passes through
 * refreshLiveText(), which shows or hides the text view. The vertical size policy is fixed, so
 * after such a change the owner calls settle() with a width to lay out the text and obtain the new
 * height.
 */
#include "workspace/GenerationStatusCard.h"

#include "design/ActivityIndicator.h"
#include "design/GlassSurface.h"
#include "design/SymbolIcons.h"
#include "design/TextStyle.h"
#include "design/Theme.h"
#include "messages/ui/RichAssistantMessage.h"
#include "workspace/WidgetSettle.h"

#include <QEvent>
#include <QPainter>

namespace nimbra {

namespace {

constexpr int padding = 11;
constexpr int gap = 8; // between header items, and between the header and the live text
constexpr qreal cornerRadius = 10;
constexpr int symbolGap = 5; // between the title's symbol and its text

// Searched for as a substring of the live text, so it switches title and symbol wherever it occurs
// in it.
const QString imageService = QStringLiteral("生图");

QFont titleFont()
{
    return textStyle::font(TextStyle::callout, QFont::DemiBold);
}

QFont chevronFont()
{
    return textStyle::font(TextStyle::caption, QFont::DemiBold);
}

} // namespace

GenerationStatusCard::GenerationStatusCard(QWidget *parent) : QAbstractButton(parent)
{
    setObjectName(QStringLiteral("generationStatusCard"));
    setAccessibleName(QStringLiteral("Nimbra 正在思考，内容实时更新"));
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    m_spinner = new ActivityIndicator(ActivityIndicator::Size::small, this);
    m_spinner->setObjectName(QStringLiteral("generationStatusSpinner"));
    m_live = new RichAssistantMessage(this);
    m_live->setObjectName(QStringLiteral("generationStatusText"));
    m_live->setFont(textStyle::font(TextStyle::body));
    m_live->hide();

    // Colours are read from the theme while painting, so a repaint is enough to pick up a new one.
    // The overload cast selects the update() without arguments.
    connect(&Theme::shared(), &Theme::changed, this, qOverload<>(&QWidget::update));
}

QString GenerationStatusCard::titleFor(const QString &text, bool isImageRequest,
                                       bool answersLocally)
{
    // The image test comes first and wins over the local one: a text containing 生图 gets the
    // picture title even when isImageRequest is false and answersLocally is true.
    if (isImageRequest || text.contains(imageService))
        return QStringLiteral("Nimbra 正在生成图片");
    return answersLocally ? QStringLiteral("Nimbra 正在这台电脑上思考")
                          : QStringLiteral("Nimbra 正在思考");
}

QString GenerationStatusCard::symbolFor(const QString &text)
{
    // An image request whose text lacks 生图 therefore shows the picture title beside the brain
    // symbol.
    return text.contains(imageService) ? QStringLiteral("paintbrush.pointed")
                                       : QStringLiteral("brain.head.profile");
}

QString GenerationStatusCard::chevronSymbol() const
{
    return m_expanded ? QStringLiteral("chevron.up") : QStringLiteral("chevron.down");
}

bool GenerationStatusCard::showsLiveText() const
{
    return m_expanded && !m_text.isEmpty();
}

void GenerationStatusCard::setLiveText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    refreshLiveText();
    update();
}

void GenerationStatusCard::setImageRequest(bool isImageRequest)
{
    if (isImageRequest == m_isImageRequest)
        return;
    m_isImageRequest = isImageRequest;
    update();
}

void GenerationStatusCard::setAnswersLocally(bool answersLocally)
{
    if (answersLocally == m_answersLocally)
        return;
    m_answersLocally = answersLocally;
    update();
}

void GenerationStatusCard::setExpanded(bool expanded)
{
    if (expanded == m_expanded)
        return;
    m_expanded = expanded;
    refreshLiveText();
    update();
}

// Brings the text view in line with m_text and m_expanded. While collapsed, new text is merely
// kept in m_text; the view receives the latest one on the next expansion.
void GenerationStatusCard::refreshLiveText()
{
    // The text view is kept while hidden, so that expanding again does not parse anew.
    if (showsLiveText())
        m_live->setText(m_text);
    const bool shown = showsLiveText();
    // isVisibleTo() tells whether the view would show within the card, so the comparison also
    // holds while the card itself is not on screen.
    if (shown != m_live->isVisibleTo(this)) {
        m_live->setVisible(shown);
        // sizeHint() counts the text only while it is shown, so layouts have to ask again.
        updateGeometry();
    }
    placeChildren();
}

int GenerationStatusCard::headerHeight() const
{
    const int text = QFontMetrics(titleFont()).height();
    return std::max(text, m_spinner->sizeHint().height());
}

QRect GenerationStatusCard::headerRect() const
{
    return {padding, padding, width() - 2 * padding, headerHeight()};
}

void GenerationStatusCard::placeChildren()
{
    const QRect header = headerRect();
    const QSize spinner = m_spinner->sizeHint();
    m_spinner->setGeometry(header.left(), header.top() + (header.height() - spinner.height()) / 2,
                           spinner.width(), spinner.height());
    if (m_live->isVisibleTo(this)) {
        // QRect::bottom() is the last row inside the rectangle, hence the + 1. With a header 20 px
        // high, top is 11, bottom is 30 and the text starts at 39.
        const int top = header.bottom() + 1 + gap;
        m_live->setGeometry(padding, top, header.width(), m_live->height());
    }
}

int GenerationStatusCard::settle(int width)
{
    int height = padding + headerHeight() + padding;
    if (m_live->isVisibleTo(this)) {
        // The text is settled before the card is resized because its height decides the card's. A
        // card of 22 px or less would leave no width for it, so at least 1 px is passed.
        const int textHeight = settleWidgetHeight(m_live, std::max(1, width - 2 * padding));
        height += gap + textHeight;
    }
    resize(width, height);
    // Needed besides resizeEvent(): resizing to the same size sends no event, and a hidden widget
    // gets its event later.
    placeChildren();
    return height;
}

QSize GenerationStatusCard::sizeHint() const
{
    int height = padding + headerHeight() + padding;
    if (m_live->isVisibleTo(this))
        height += gap + m_live->height();
    // The height relies on the text view's present height, so it is accurate for the width at
    // which the text was last laid out.
    return {240, height};
}

void GenerationStatusCard::resizeEvent(QResizeEvent *event)
{
    QAbstractButton::resizeEvent(event);
    placeChildren();
}

bool GenerationStatusCard::hitButton(const QPoint &pos) const
{
    // QAbstractButton asks this for mouse presses and releases, so text can be clicked or selected
    // below the header without toggling the card.
    return headerRect().contains(pos);
}

void GenerationStatusCard::changeEvent(QEvent *event)
{
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        updateGeometry();
}

void GenerationStatusCard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    glass::paintPanel(painter, QRectF(rect()), cornerRadius, /*shadow*/ false);

    const QRect header = headerRect();
    QColor color = Theme::shared().colors().secondaryLabel;
    if (isDown())
        color.setAlphaF(color.alphaF() * 0.6f);
    const qreal ratio = devicePixelRatioF();

    // Spinner, then the title's symbol and text, then the chevron at the far end.
    int x = header.left() + m_spinner->sizeHint().width() + gap;
    const QFont font = titleFont();
    const QFontMetrics metrics(font);
    const int glyph = metrics.ascent();
    painter.drawPixmap(x, header.top() + (header.height() - glyph) / 2,
                       SymbolIcons::pixmap(symbol(), glyph, color, ratio));
    x += glyph + symbolGap;

    const QFontMetrics chevronMetrics(chevronFont());
    const int chevron = chevronMetrics.ascent();
    // QRect::right() is the last column inside, so the + 1 sets the chevron flush with the
    // header's right edge.
    const int chevronLeft = header.right() + 1 - chevron;
    painter.drawPixmap(chevronLeft, header.top() + (header.height() - chevron) / 2,
                       SymbolIcons::pixmap(chevronSymbol(), chevron, color, ratio));

    painter.setPen(color);
    painter.setFont(font);
    // The title gets what remains up to 8 px before the chevron. On a very narrow card that would
    // be negative, so it is held at 0 and the text is elided to that width.
    const QRect titleRect(x, header.top(), std::max(0, chevronLeft - gap - x), header.height());
    painter.drawText(titleRect, Qt::AlignVCenter | Qt::AlignLeft,
                     metrics.elidedText(title(), Qt::ElideRight, titleRect.width()));

    if (hasFocus()) {
        QPen focus(Theme::shared().accent(), 1.5);
        painter.setPen(focus);
        painter.setBrush(Qt::NoBrush);
        // Half of the 1.5 px pen falls outside the path; the inset of 1 px keeps that 0.75 px
        // within the widget.
        painter.drawPath(glass::roundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), cornerRadius));
    }
}

} // namespace nimbra
