#pragma once

#include "design/TextStyle.h"

#include <QToolButton>

namespace nimbra {

// A menu button drawn as a glass capsule around a symbol and an optional title: 10 px left and
// right and 6 px top and bottom, 5 px between symbol and title, in the primary label colour. Opens
// its menu on a click or the space key; dimmed while pressed, dimmer and closed while disabled,
// ringed in the accent colour when focused from the keyboard. It keeps its natural size.
//
//     auto *mode = new CapsuleMenuButton(parent);
//     mode->setTextStyle(TextStyle::callout);
//     mode->setSymbolHeight(CapsuleMenuButton::SymbolHeight::line);
//     mode->setSymbol(u"sparkles"_s);
//     mode->setTitle(title); // also what a screen reader hears, unless given a name
//     mode->setMenu(menu);
class CapsuleMenuButton : public QToolButton {
    Q_OBJECT
public:
    // How tall the symbol is: the text's ascent (the default), or a whole line of it.
    enum class SymbolHeight { ascent, line };

    explicit CapsuleMenuButton(QWidget *parent = nullptr);

    QString symbol() const { return m_symbol; }
    void setSymbol(const QString &symbol);
    // Shown as given: an '&' is no mnemonic.
    QString title() const { return m_title; }
    void setTitle(const QString &title);
    // Body unless set.
    void setTextStyle(TextStyle style);
    void setSymbolHeight(SymbolHeight height);
    // A fixed square for the symbol, centred in it, instead of the symbol's own size: gives a
    // button without title its width (the ellipsis button).
    void setSymbolFrame(int side);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int glyphSize() const;
    int frameSize() const;
    void relayout();

    QString m_symbol;
    QString m_title;
    SymbolHeight m_symbolHeight = SymbolHeight::ascent;
    int m_symbolFrame = 0;
};

} // namespace nimbra
