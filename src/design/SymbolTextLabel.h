#pragma once

#include "design/ColorRole.h"
#include "design/TextStyle.h"

#include <QWidget>

class QHBoxLayout;
class QLabel;

namespace nimbra {

class SymbolGlyph;

// A symbol followed by a text, both in one colour and one text style: the heading of a settings
// card, the small notes of the settings pages, the error line of the account screens. The text is
// plain text; with word wrap on, the symbol stays beside the first line.
class SymbolTextLabel : public QWidget {
    Q_OBJECT
public:
    // How tall the symbol is: a line of the text, or only its ascent, which keeps a small symbol
    // level with the first line's capitals.
    enum class SymbolHeight { line, ascent };

    SymbolTextLabel(const QString &symbol, const QString &text, QWidget *parent = nullptr);

    QString text() const;
    void setText(const QString &text);
    QString symbol() const;
    void setSymbol(const QString &symbol);
    void setTextStyle(TextStyle style, std::optional<QFont::Weight> weight = std::nullopt);
    ColorRole colorRole() const { return m_role; }
    void setColorRole(ColorRole role);
    void setWordWrap(bool wrap);
    void setSymbolHeight(SymbolHeight height);
    // The gap between the symbol and the text, 5 px unless set.
    void setSpacing(int spacing);
    // Lets the text be selected and copied with the mouse and the keyboard.
    void setSelectable(bool selectable);

    QLabel *textLabel() const { return m_text; }
    SymbolGlyph *symbolGlyph() const { return m_symbol; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refresh();

    ColorRole m_role = ColorRole::primary;
    SymbolHeight m_symbolHeight = SymbolHeight::line;
    QHBoxLayout *m_layout;
    SymbolGlyph *m_symbol;
    QLabel *m_text;
};

} // namespace nimbra
