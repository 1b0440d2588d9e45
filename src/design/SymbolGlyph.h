#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include <functional>

namespace nimbra {

// A symbol drawn at a fixed pixel size in one colour, e.g. the header symbol of a card. The
// colour is asked for at every paint, so it follows the theme; the glyph repaints when the theme
// changes. Decorative: it takes no focus and no clicks.
class SymbolGlyph : public QWidget {
    Q_OBJECT
public:
    using ColorSource = std::function<QColor()>;

    SymbolGlyph(const QString &symbol, int pixelSize, ColorSource color, QWidget *parent = nullptr);

    QString symbol() const { return m_symbol; }
    void setSymbol(const QString &symbol);
    int pixelSize() const { return m_pixelSize; }
    void setPixelSize(int pixelSize);

    QSize sizeHint() const override { return {m_pixelSize, m_pixelSize}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

    // The pixel size of a symbol set in a font of `pointSize` points (relative to the
    // application's body size of 13 points, as the text styles are).
    static int pixelSizeForPoints(qreal pointSize);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    int m_pixelSize;
    ColorSource m_color;
};

} // namespace nimbra
