#pragma once

#include <QColor>
#include <QList>
#include <QProxyStyle>

namespace nimbra {

// Fusion, with the check boxes and radio buttons drawn from the palette the way the design's own
// controls are: an outline in the text colour that shows on either scheme (Fusion derives its
// outline from the window colour, which all but vanishes on a dark base), and the accent with a
// white mark when on. A push button's text keeps its colour's hue but is lightened or darkened
// where it would read poorly on the button's plate (the destructive red on a dark plate). The
// indicators grow with the text beside them, in proportion above the body size of 13 points.
class DesignStyle : public QProxyStyle {
    Q_OBJECT
public:
    DesignStyle();

    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget = nullptr) const override;
    int pixelMetric(PixelMetric metric, const QStyleOption *option = nullptr,
                    const QWidget *widget = nullptr) const override;

    // The contrast ratio of two opaque colours, 1 to 21.
    static qreal contrast(const QColor &a, const QColor &b);
    // `text`, moved towards white or black until it keeps `ratio` on each of the plates.
    static QColor legibleOn(QColor text, const QList<QColor> &plates, qreal ratio);
};

} // namespace nimbra
