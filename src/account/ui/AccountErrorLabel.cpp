#include "account/ui/AccountErrorLabel.h"

#include <QLabel>

namespace nimbra {

AccountErrorLabel::AccountErrorLabel(QWidget *parent)
    : SymbolTextLabel(QStringLiteral("exclamationmark.triangle.fill"), QString(), parent)
{
    textLabel()->setObjectName(QStringLiteral("errorText"));
    textLabel()->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setTextStyle(TextStyle::caption);
    setColorRole(ColorRole::orange);
    // A small triangle level with the caption's capitals, close to the text.
    setSymbolHeight(SymbolHeight::ascent);
    setSpacing(4);
    setSelectable(true); // service texts are worth copying
    setWordWrap(true);
    setVisible(false);
}

void AccountErrorLabel::setMessage(const std::optional<QString> &message)
{
    setText(message.value_or(QString()));
    setVisible(message.has_value());
}

QString AccountErrorLabel::message() const
{
    return isHidden() ? QString() : text();
}

} // namespace nimbra
