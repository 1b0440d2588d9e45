#pragma once

#include "app/design/TextStyle.h"
#include "settings/ColorRole.h"

#include <QWidget>

class QLabel;

namespace nimbra {

// A symbol followed by a text on one line, both in one colour and one text style: the heading of
// a card and the small notes of the settings pages. The text is plain text; with word wrap on,
// the symbol stays beside the first line.
class SymbolTextLabel : public QWidget {
    Q_OBJECT
public:
    SymbolTextLabel(const QString &symbol, const QString &text, QWidget *parent = nullptr);

    QString text() const;
    void setText(const QString &text);
    QString symbol() const { return m_symbol; }
    void setSymbol(const QString &symbol);
    void setTextStyle(TextStyle style, std::optional<QFont::Weight> weight = std::nullopt);
    ColorRole colorRole() const { return m_role; }
    void setColorRole(ColorRole role);
    void setWordWrap(bool wrap);

    QLabel *textLabel() const { return m_text; }
    QLabel *iconLabel() const { return m_icon; }

private:
    void refresh();

    QString m_symbol;
    ColorRole m_role = ColorRole::primary;
    QLabel *m_icon;
    QLabel *m_text;
};

} // namespace nimbra
