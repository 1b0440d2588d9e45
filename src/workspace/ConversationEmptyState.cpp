/*
 * Lays out a scrollable welcome page and paints its starter cards by hand. The constructor stacks
 * the greeting, the quick-start view and a two-column grid of cards, and ties each card's click to
 * the callback it was given, passing that card's prompt. A card works out its height and its
 * painting with the same fonts, text width and wrapping, so a change to one must reach the other.
 * Cards and hero icon read the theme's colours while painting, and a theme change repaints them;
 * the labels get their colour roles applied again.
 */
#include "workspace/ConversationEmptyState.h"

#include "account/ui/AccountQuickStartView.h"
#include "design/CappedWidth.h"
#include "design/AccessibilitySettings.h"
#include "design/ColorRole.h"
#include "design/DisplayTexts.h"
#include "design/GlassSurface.h"
#include "design/SymbolIcons.h"
#include "design/TextStyle.h"
#include "design/Theme.h"

#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QTextLayout>
#include <QVBoxLayout>

namespace nimbra {

namespace {

constexpr int cardPadding = 13;
constexpr int cardMinimumHeight = 70;
// Counted twice across a card: between icon and text, and between text and arrow.
constexpr int cardSpacing = 10;
constexpr int iconFrameWidth = 22;
constexpr int titlePromptSpacing = 3;
constexpr qreal cardRadius = 12;
// Serves both as the height the layout reserves and as the diameter of the painted circle, so the
// icon cannot outgrow its room.
constexpr int heroSide = 68;
constexpr int heroSymbolPoints = 28;
constexpr int columnWidth = 620;
constexpr int heroTextWidth = 520;

QFont titleFont()
{
    return textStyle::font(TextStyle::callout, QFont::DemiBold);
}

QFont promptFont()
{
    return textStyle::font(TextStyle::caption);
}

// Scales the secondary colour's own alpha instead of setting a fixed one: an alpha of 0.5 becomes
// 0.3.
QColor tertiaryLabel()
{
    QColor color = Theme::shared().colors().secondaryLabel;
    color.setAlphaF(color.alphaF() * 0.6f);
    return color;
}

// Lays `text` out in `width`: every line, or at most `maximumLines` with the last cut with "…".
QStringList wrappedLines(const QString &text, const QFont &font, int width, int maximumLines = 0)
{
    QStringList lines;
    // A card narrower than its padding, icon and arrow yields a negative text width. Wrapping then
    // goes on at 1 pixel, breaking inside words.
    width = qMax(width, 1);
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        // With a limit of 2, this holds once one line is stored. The last line takes all the text
        // from its start, not just what wrapped there, so that eliding sees whether more follows;
        // text that fits comes back uncut. The break still passes through endLayout.
        if (maximumLines > 0 && lines.size() == maximumLines - 1) {
            const QString rest = text.mid(line.textStart());
            lines.append(QFontMetrics(font).elidedText(rest, Qt::ElideRight, width));
            break;
        }
        // A wrapped line includes the space it broke at, which trimming removes.
        lines.append(text.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return lines;
}

// The scroll area's content. Paints the hero icon itself - a decoration that assistive
// technologies skip - in the space its layout leaves at the top.
class EmptyStateContent : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The circle sits at the layout's top margin, where the first spacing keeps room for it:
        // with a margin of 72 it covers y 72 to 140.
        const int top = layout() ? layout()->contentsMargins().top() : 0;
        const QRectF circle((width() - heroSide) / 2.0, top, heroSide, heroSide);
        QColor fill = Theme::shared().accent();
        fill.setAlphaF(0.12f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawEllipse(circle);
        // 28 * 0.92 is 25.76, which rounds to a 26-pixel symbol.
        const int symbol = qRound(heroSymbolPoints * 0.92);
        const QRectF symbolRect(circle.center().x() - symbol / 2.0,
                                circle.center().y() - symbol / 2.0, symbol, symbol);
        painter.drawPixmap(symbolRect.toRect(),
                           SymbolIcons::pixmap(QStringLiteral("sparkles"), symbol,
                                               Theme::shared().accent(), devicePixelRatioF()));
    }
};

} // namespace

// Painting draws from m_starter, not from the button's text, so a later setText would not change
// what the card shows.
StarterCard::StarterCard(const StarterPrompt &starter, QWidget *parent)
    : QAbstractButton(parent), m_starter(starter)
{
    // The title names the card; the prompt it sends is its description.
    setText(literalText(starter.title));
    setAccessibleName(starter.title);
    setAccessibleDescription(starter.prompt);
    setFocusPolicy(Qt::StrongFocus);
    // The layout may widen the card freely, but its height depends on the width, since a narrower
    // card wraps into more lines.
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    connect(&Theme::shared(), &Theme::changed, this, qOverload<>(&QWidget::update));
    connect(&AccessibilitySettings::shared(), &AccessibilitySettings::changed, this,
            qOverload<>(&QWidget::update));
}

// What is left between icon and arrow. At a width of 300 with a 12-pixel arrow: 300 - 26 - 22 - 20
// - 12 = 220.
int StarterCard::textWidth(int width) const
{
    const int arrow = QFontMetrics(promptFont()).ascent();
    return width - 2 * cardPadding - iconFrameWidth - 2 * cardSpacing - arrow;
}

QStringList StarterCard::promptLines(int width) const
{
    return wrappedLines(m_starter.prompt, promptFont(), textWidth(width), 2);
}

QSize StarterCard::sizeHint() const
{
    // Only a nominal width to derive a matching height from; the grid decides the real one and
    // asks heightForWidth for it.
    const int width = 300;
    return {width, heightForWidth(width)};
}

QSize StarterCard::minimumSizeHint() const
{
    // The small width lets the grid's columns shrink with the window instead of forcing the page
    // wider than the viewport.
    return {10, cardMinimumHeight};
}

// Measures with the same fonts, width and two-line prompt limit that paintEvent uses; otherwise
// text would be clipped. The title has no line limit. With line heights of 18 and 15, two prompt
// lines give 18 + 3 + 30 + 26 = 77, while one gives 62 and is raised to 70.
int StarterCard::heightForWidth(int width) const
{
    const int text = textWidth(width);
    const int titleLines = int(wrappedLines(m_starter.title, titleFont(), text).size());
    const int promptLineCount = int(wrappedLines(m_starter.prompt, promptFont(), text, 2).size());
    const int content = titleLines * QFontMetrics(titleFont()).lineSpacing() + titlePromptSpacing
            + promptLineCount * QFontMetrics(promptFont()).lineSpacing();
    return qMax(cardMinimumHeight, content + 2 * cardPadding);
}

void StarterCard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (isDown())
        painter.setOpacity(0.75);
    // Half a pixel inwards, so that a one-pixel outline along the edge is not cut off by the
    // widget's bounds.
    const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    glass::paintPanel(painter, bounds, cardRadius, false);
    // The ring appears only when the focus last moved by keyboard, not after a mouse click. Its
    // 2-pixel stroke is drawn one pixel further in, with the radius reduced to 11 to keep the
    // corners parallel.
    if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
        QColor ring = Theme::shared().accent();
        ring.setAlphaF(0.6f);
        painter.setPen(QPen(ring, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(glass::roundedRect(bounds.adjusted(1, 1, -1, -1), cardRadius - 1));
    }

    const qreal dpr = devicePixelRatioF();
    const int iconSize = QFontMetrics(textStyle::font(TextStyle::body)).ascent();
    const QRect iconFrame(cardPadding, 0, iconFrameWidth, height());
    // The + 1 offsets QRect::center rounding down. The frame spans 13 to 34 with centre 23, so a
    // 14-pixel icon starts at 17 and keeps 4 pixels on both sides.
    painter.drawPixmap(
            QRect(iconFrame.center().x() - iconSize / 2 + 1, (height() - iconSize) / 2, iconSize,
                  iconSize),
            SymbolIcons::pixmap(m_starter.icon, iconSize, Theme::shared().accent(), dpr));

    const int arrowSize = QFontMetrics(promptFont()).ascent();
    painter.drawPixmap(
            QRect(width() - cardPadding - arrowSize, (height() - arrowSize) / 2, arrowSize,
                  arrowSize),
            SymbolIcons::pixmap(QStringLiteral("arrow.up.right"), arrowSize, tertiaryLabel(), dpr));

    // Must agree with textWidth. In a card 300 wide with a 12-pixel arrow, text runs from 45 to
    // 265, a gap of 10 follows, and the arrow fills 275 to 287.
    const int left = cardPadding + iconFrameWidth + cardSpacing;
    const int text = textWidth(width());
    const QStringList titleLines = wrappedLines(m_starter.title, titleFont(), text);
    const QStringList prompt = promptLines(width());
    const QFontMetrics titleMetrics(titleFont());
    const QFontMetrics promptMetrics(promptFont());
    const int block = int(titleLines.size()) * titleMetrics.lineSpacing() + titlePromptSpacing
            + int(prompt.size()) * promptMetrics.lineSpacing();
    // Centres title and prompt as one block, because the card can be taller than its text through
    // the minimum height or a taller neighbour in its row.
    int y = (height() - block) / 2;
    painter.setFont(titleFont());
    painter.setPen(Theme::shared().colors().primaryLabel);
    for (const QString &line : titleLines) {
        // Drawing at a point places the baseline there, so the ascent is added to the line's top.
        painter.drawText(QPoint(left, y + titleMetrics.ascent()), line);
        y += titleMetrics.lineSpacing();
    }
    y += titlePromptSpacing;
    painter.setFont(promptFont());
    painter.setPen(Theme::shared().colors().secondaryLabel);
    for (const QString &line : prompt) {
        painter.drawText(QPoint(left, y + promptMetrics.ascent()), line);
        y += promptMetrics.lineSpacing();
    }
}

const QList<StarterPrompt> &ConversationEmptyState::starterPrompts()
{
    // Built once on the first call, so the returned reference stays valid for later callers. The
    // order decides each card's grid cell and object name.
    static const QList<StarterPrompt> prompts = {
            {QStringLiteral("lightbulb"), QStringLiteral("一起想点子"),
             QStringLiteral("帮我想三个今天就能开始的小项目")},
            {QStringLiteral("text.badge.checkmark"), QStringLiteral("整理文字"),
             QStringLiteral("帮我把一段文字整理得更清楚")},
            {QStringLiteral("function"), QStringLiteral("解决问题"),
             QStringLiteral("一步一步帮我分析这个问题")},
            {QStringLiteral("camera.viewfinder"), QStringLiteral("看懂照片"),
             QStringLiteral("我会发一张照片，请帮我仔细描述")},
    };
    return prompts;
}

ConversationEmptyState::ConversationEmptyState(AccountSyncController *account,
                                               AccountSyncAction syncAction, SendPrompt sendPrompt,
                                               QWidget *parent)
    : QScrollArea(parent), m_sendPrompt(std::move(sendPrompt))
{
    setObjectName(QStringLiteral("conversationEmptyState"));
    setFrameShape(QFrame::NoFrame);
    // Lets the content follow the viewport's width. Without it the content would keep its own
    // size, and with the horizontal bar off the excess would be out of reach.
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setAutoFillBackground(false);

    auto *content = new EmptyStateContent(this);
    content->setObjectName(QStringLiteral("emptyStateContent"));
    auto *stack = new QVBoxLayout(content);
    stack->setContentsMargins(28, 72, 28, 32);
    stack->setSpacing(22);
    stack->addSpacing(heroSide); // the hero icon, painted by the content

    auto *heroTexts = new QWidget(content);
    auto *heroLayout = new QVBoxLayout(heroTexts);
    heroLayout->setContentsMargins(0, 0, 0, 0);
    heroLayout->setSpacing(7);
    auto *headline = new QLabel(QStringLiteral("今天想做什么？"), heroTexts);
    headline->setObjectName(QStringLiteral("heroTitle"));
    headline->setTextFormat(Qt::PlainText);
    QFont headlineFont = textStyle::font(TextStyle::largeTitle, QFont::DemiBold);
    headlineFont.setLetterSpacing(QFont::AbsoluteSpacing, -0.4);
    headline->setFont(headlineFont);
    headline->setAlignment(Qt::AlignHCenter);
    // Starts with the local wording; setAnswersLocally replaces it.
    auto *subtitle = new QLabel(subtitleFor(true), heroTexts);
    m_subtitle = subtitle;
    subtitle->setObjectName(QStringLiteral("heroSubtitle"));
    subtitle->setTextFormat(Qt::PlainText);
    subtitle->setFont(textStyle::font(TextStyle::body));
    subtitle->setAlignment(Qt::AlignHCenter);
    subtitle->setWordWrap(true);
    heroLayout->addWidget(headline);
    heroLayout->addWidget(new CappedWidth(subtitle, heroTextWidth, heroTexts));
    stack->addWidget(heroTexts);

    // The action is moved into the view, so syncAction must not be used after this line.
    m_quickStart = new AccountQuickStartView(account, std::move(syncAction), content);
    stack->addWidget(new CappedWidth(m_quickStart, columnWidth, content));

    auto *grid = new QWidget(content);
    grid->setObjectName(QStringLiteral("starterGrid"));
    auto *gridLayout = new QGridLayout(grid);
    gridLayout->setContentsMargins(0, 0, 0, 0);
    gridLayout->setHorizontalSpacing(10);
    gridLayout->setVerticalSpacing(10);
    // Equal stretch and equal low minimums keep the columns the same width whatever their texts: a
    // grid 620 wide gives (620 - 10) / 2 = 305 each.
    gridLayout->setColumnStretch(0, 1);
    gridLayout->setColumnStretch(1, 1);
    gridLayout->setColumnMinimumWidth(0, 10);
    gridLayout->setColumnMinimumWidth(1, 10);
    const QList<StarterPrompt> &prompts = starterPrompts();
    for (qsizetype i = 0; i < prompts.size(); ++i) {
        auto *card = new StarterCard(prompts[i], grid);
        card->setObjectName(QStringLiteral("starterCard") + QString::number(i));
        // The handler captures its own copy of the prompt. An empty callback is allowed, and
        // clicks then do nothing.
        const QString prompt = prompts[i].prompt;
        connect(card, &QAbstractButton::clicked, this, [this, prompt] {
            if (m_sendPrompt)
                m_sendPrompt(prompt);
        });
        // Fills row by row: card 3 lands in row 1, column 1. The grid owns the cards, and m_cards
        // only points to them.
        gridLayout->addWidget(card, int(i / 2), int(i % 2));
        m_cards.append(card);
    }
    stack->addWidget(new CappedWidth(grid, columnWidth, content));
    // Takes up spare height, so the page stays at the top of a tall window.
    stack->addStretch(1);

    // Comes after the layout is set up, as QScrollArea requires, and hands the content over to the
    // scroll area.
    setWidget(content);

    // Run once by hand, because the signal reports only later changes. The captured widgets live
    // inside this view, and the connection ends with it. Updating the content repaints the hero
    // icon in the new accent.
    const auto refreshColors = [headline, subtitle, content] {
        applyColorRole(headline, ColorRole::primary);
        applyColorRole(subtitle, ColorRole::secondary);
        content->update();
    };
    refreshColors();
    connect(&Theme::shared(), &Theme::changed, this, refreshColors);
}

QString ConversationEmptyState::subtitleFor(bool answersLocally)
{
    const QString rest = QStringLiteral("你可以聊天、算题，或者发一张照片。");
    return answersLocally ? QStringLiteral("Nimbra 在这台电脑上回答。") + rest : rest;
}

void ConversationEmptyState::setAnswersLocally(bool answersLocally)
{
    m_subtitle->setText(subtitleFor(answersLocally));
}

} // namespace nimbra
