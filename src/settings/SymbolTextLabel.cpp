/*
 * Pairs an icon label with a text label and keeps the two matched in size and colour. The setters
 * for symbol, style and role store their value and then call refresh(), which redraws the icon
 * from the text's current font and the role's current colour; a theme change takes the same path.
 */
#include "settings/SymbolTextLabel.h"

#include "app/design/SymbolIcons.h"
#include "app/design/Theme.h"

#include <QHBoxLayout>
#include <QLabel>

namespace nimbra {

SymbolTextLabel::SymbolTextLabel(const QString &symbol, const QString &text, QWidget *parent)
    : QWidget(parent), m_symbol(symbol), m_icon(new QLabel(this)), m_text(new QLabel(text, this))
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    m_icon->setObjectName(QStringLiteral("symbol"));
    m_icon->setAlignment(Qt::AlignCenter);
    m_text->setObjectName(QStringLiteral("text"));
    m_text->setTextFormat(Qt::PlainText);
    m_text->setTextInteractionFlags(Qt::NoTextInteraction);
    layout->addWidget(m_icon, 0, Qt::AlignTop);
    layout->addWidget(m_text, 1);
    // Sets the first font and, through refresh(), draws the first icon, so both labels have to
    // exist by now.
    setTextStyle(TextStyle::body);
    connect(&Theme::shared(), &Theme::changed, this, &SymbolTextLabel::refresh);
}

QString SymbolTextLabel::text() const
{
    return m_text->text();
}

void SymbolTextLabel::setText(const QString &text)
{
    // No refresh() here: the icon depends on the font and the colour, not on the words.
    m_text->setText(text);
}

void SymbolTextLabel::setSymbol(const QString &symbol)
{
    m_symbol = symbol;
    refresh();
}

void SymbolTextLabel::setTextStyle(TextStyle style, std::optional<QFont::Weight> weight)
{
    // The font goes in first because refresh() measures it to size the icon.
    m_text->setFont(textStyle::font(style, weight));
    refresh();
}

void SymbolTextLabel::setColorRole(ColorRole role)
{
    m_role = role;
    refresh();
}

void SymbolTextLabel::setWordWrap(bool wrap)
{
    m_text->setWordWrap(wrap);
}

void SymbolTextLabel::refresh()
{
    const QColor color = colorForRole(m_role);
    applyColorRole(m_text, m_role);
    // The symbol as tall as a line of the text, beside the first line.
    const QFontMetrics metrics(m_text->font());
    // A font with 17 px lines gives a 17 x 17 px icon.
    const int side = metrics.height();
    m_icon->setFixedSize(side, side);
    m_icon->setPixmap(SymbolIcons::pixmap(m_symbol, side, color, devicePixelRatioF()));
}

} // namespace nimbra
