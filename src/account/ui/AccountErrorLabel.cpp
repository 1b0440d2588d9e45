#include "account/ui/AccountErrorLabel.h"

#include "account/ui/SymbolGlyph.h"
#include "account/ui/SystemColors.h"
#include "app/design/TextStyle.h"
#include "app/design/Theme.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>

namespace nimbra {

AccountErrorLabel::AccountErrorLabel(QWidget *parent) : QWidget(parent)
{
    const QFont caption = textStyle::font(TextStyle::caption);
    m_symbol = new SymbolGlyph(QStringLiteral("exclamationmark.triangle.fill"),
                               QFontMetrics(caption).ascent(), &systemColors::orange, this);
    m_text = new QLabel(this);
    m_text->setObjectName(QStringLiteral("errorText"));
    m_text->setTextFormat(Qt::PlainText); // service texts are outside text
    m_text->setWordWrap(true);
    m_text->setFont(caption);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(m_symbol, 0, Qt::AlignTop);
    layout->addWidget(m_text, 1);

    refreshColors();
    connect(&Theme::shared(), &Theme::changed, this, [this] { refreshColors(); });
    setVisible(false);
}

void AccountErrorLabel::setMessage(const std::optional<QString> &message)
{
    m_text->setText(message.value_or(QString()));
    setVisible(message.has_value());
}

QString AccountErrorLabel::message() const
{
    return isHidden() ? QString() : m_text->text();
}

void AccountErrorLabel::refreshColors()
{
    QPalette palette = m_text->palette();
    palette.setColor(QPalette::WindowText, systemColors::orange());
    m_text->setPalette(palette);
}

} // namespace nimbra
