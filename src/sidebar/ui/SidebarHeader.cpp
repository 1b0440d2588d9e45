/*
 * Builds the brand row, the new-conversation button and the search field, and ties them to the
 * conversation list model. Typed text goes to the model, whose change signal comes back through
 * refreshSearch() to set the field and its clear button. The buttons also act on the model alone,
 * so neither the search text nor the selection mode is kept here. The brand icon is the one part
 * drawn here, and it is drawn again when the theme changes.
 */
#include "sidebar/ui/SidebarHeader.h"

#include "chat/ConversationListModel.h"
#include "design/GlassButton.h"
#include "design/GlassSurface.h"
#include "design/PlainButton.h"
#include "design/SymbolGlyph.h"
#include "design/TextStyle.h"
#include "design/Theme.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace nimbra {

namespace { } // namespace

QPixmap SidebarHeader::appIcon(int size, qreal devicePixelRatio, int cornerRadius)
{
    const QIcon icon = QGuiApplication::windowIcon();
    QPixmap pixmap(QSize(size, size) * devicePixelRatio);
    // Set before the painter opens, because the painter takes its scale from the pixmap's ratio.
    pixmap.setDevicePixelRatio(devicePixelRatio);
    // A new pixmap's content is undefined, and the clip keeps the corners from being painted
    // later, so they have to be cleared here.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, size, size), cornerRadius, cornerRadius);
    painter.setClipPath(clip);
    if (!icon.isNull()) {
        icon.paint(&painter, QRect(0, 0, size, size));
    } else {
        // No icon installed (a build tree): the accent tile with the initial.
        painter.fillPath(clip, Theme::shared().accent());
        QFont font = painter.font();
        // Whole-number arithmetic, multiplied first: 34 * 11 / 20 is 374 / 20, so 18 pixels. A
        // size below 2 would give 0, which is no valid pixel size.
        font.setPixelSize(size * 11 / 20);
        font.setWeight(QFont::DemiBold);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QStringLiteral("N"));
    }
    return pixmap;
}

SidebarHeader::SidebarHeader(ConversationListModel &conversations, QWidget *parent)
    : QWidget(parent), m_conversations(conversations)
{
    setObjectName(QStringLiteral("sidebarHeader"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Brand header.
    auto *brand = new QWidget(this);
    auto *brandLayout = new QVBoxLayout(brand);
    brandLayout->setContentsMargins(14, 14, 14, 10);
    brandLayout->setSpacing(12);
    auto *titleRow = new QHBoxLayout;
    titleRow->setSpacing(10);
    auto *icon = new QLabel(brand);
    icon->setObjectName(QStringLiteral("brandIcon"));
    icon->setFixedSize(34, 34);
    icon->setPixmap(appIcon(34, devicePixelRatioF()));
    titleRow->addWidget(icon);
    auto *names = new QVBoxLayout;
    names->setSpacing(1);
    auto *title = new QLabel(QStringLiteral("Nimbra"), brand);
    title->setFont(textStyle::font(TextStyle::headline));
    auto *subtitle = new QLabel(QStringLiteral("你的本地 AI"), brand);
    subtitle->setFont(textStyle::font(TextStyle::caption));
    subtitle->setForegroundRole(QPalette::PlaceholderText);
    // With large text the tagline takes a second line rather than be cut.
    subtitle->setWordWrap(true);
    subtitle->setObjectName(QStringLiteral("brandTagline"));
    title->setObjectName(QStringLiteral("brandName"));
    names->addWidget(title);
    names->addWidget(subtitle);
    // The stretch gives the names all the spare width, which keeps the select button at the row's
    // far end.
    titleRow->addLayout(names, 1);
    // Borderless: the title alone, in the accent colour, so that with large text the brand
    // keeps its room.
    m_select = new PlainButton(QString(), QStringLiteral("选择"), brand);
    m_select->setObjectName(QStringLiteral("selectButton"));
    m_select->setTone(PlainButton::Tone::accent);
    m_select->setTextStyle(TextStyle::body);
    m_select->setFocusPolicy(Qt::StrongFocus);
    // The mode is read from the model at each click rather than remembered here, so the button
    // stays right when something else changes it. Leaving the mode also empties the selection, so
    // no ticks are carried into the next round.
    connect(m_select, &QAbstractButton::clicked, this, [this] {
        const bool selecting = !m_conversations.isSelectingConversations();
        m_conversations.setIsSelectingConversations(selecting);
        if (!selecting)
            m_conversations.setSelectedConversationIDs({});
    });
    titleRow->addWidget(m_select);
    brandLayout->addLayout(titleRow);

    m_newConversation = new GlassButton(QStringLiteral("新对话"), true, brand);
    m_newConversation->setObjectName(QStringLiteral("newConversationButton"));
    m_newConversation->setSymbol(QStringLiteral("square.and.pencil"));
    m_newConversation->setAccessibleDescription(QStringLiteral("创建一段空白对话"));
    m_newConversation->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(m_newConversation, &QPushButton::clicked, this,
            [this] { m_conversations.newConversation(); });
    brandLayout->addWidget(m_newConversation);
    column->addWidget(brand);

    // Search field.
    auto *searchOuter = new QHBoxLayout;
    searchOuter->setContentsMargins(14, 0, 14, 8);
    // The search field's rounded background: the control background at 0.72.
    m_searchBox = new RoundedFill(
            7, [] { return withAlpha(Theme::shared().colors().controlBackground, 0.72); }, this);
    m_searchBox->setFixedHeight(30);
    auto *searchRow = new QHBoxLayout(m_searchBox);
    searchRow->setContentsMargins(9, 0, 9, 0);
    searchRow->setSpacing(7);
    const QFont caption = textStyle::font(TextStyle::caption);
    // Sized from the caption font's line height, so the lens matches the user's text size as it is
    // when the header is built.
    auto *lens = new SymbolGlyph(
            QStringLiteral("magnifyingglass"), QFontMetrics(caption).height(),
            [] { return Theme::shared().colors().secondaryLabel; }, m_searchBox);
    searchRow->addWidget(lens);
    m_search = new QLineEdit(m_searchBox);
    m_search->setObjectName(QStringLiteral("searchField"));
    m_search->setPlaceholderText(QStringLiteral("搜索对话"));
    m_search->setAccessibleName(QStringLiteral("搜索对话"));
    m_search->setFrame(false);
    // Turns off the focus ring macOS would draw around the bare line edit, inside the rounded box.
    m_search->setAttribute(Qt::WA_MacShowFocusRect, false);
    // The box paints the field's background. Only the base is the field's own: a style sheet
    // would pin every colour and leave dark text in a dark appearance.
    QPalette transparentBase;
    transparentBase.setColor(QPalette::Base, Qt::transparent);
    m_search->setPalette(transparentBase);
    // textEdited fires for the user's edits but not for setText(), so when refreshSearch() writes
    // the field nothing is sent back to the model. With textChanged the two would call each other.
    connect(m_search, &QLineEdit::textEdited, this,
            [this](const QString &text) { m_conversations.setSearchText(text); });
    searchRow->addWidget(m_search, 1);
    m_clear = new PlainButton(QStringLiteral("xmark.circle.fill"), QString(), m_searchBox);
    m_clear->setObjectName(QStringLiteral("clearSearchButton"));
    m_clear->setAccessibleName(QStringLiteral("清除搜索"));
    m_clear->setTone(PlainButton::Tone::tertiary);
    m_clear->setFocusPolicy(Qt::StrongFocus);
    // Clears the model, not the field: the field empties and this button hides once
    // searchTextChanged reaches refreshSearch().
    connect(m_clear, &QAbstractButton::clicked, this,
            [this] { m_conversations.setSearchText(QString()); });
    searchRow->addWidget(m_clear);
    searchOuter->addWidget(m_searchBox);
    column->addLayout(searchOuter);

    connect(&m_conversations, &ConversationListModel::searchTextChanged, this,
            &SidebarHeader::refreshSearch);
    connect(&Theme::shared(), &Theme::changed, this,
            [this, icon] { icon->setPixmap(appIcon(34, devicePixelRatioF())); });
    // The signal reports later changes only; this first call picks up any text the model already
    // holds and sets the clear button's starting visibility.
    refreshSearch();
}

// Brings the field and the clear button in line with the model; it writes nothing back.
void SidebarHeader::refreshSearch()
{
    const QString &text = m_conversations.searchText();
    // While the user types, the field usually holds this text already. Setting it again would move
    // the cursor to the end and drop the undo history, which would spoil an edit in the middle of
    // a word.
    if (m_search->text() != text)
        m_search->setText(text);
    m_clear->setVisible(!text.isEmpty());
}

} // namespace nimbra
