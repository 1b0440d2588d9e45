#pragma once

#include <QProxyStyle>

namespace nimbra {

// Fusion, with the check boxes and radio buttons drawn from the palette the way the design's own
// controls are: an outline in the text colour that shows on either scheme (Fusion derives its
// outline from the window colour, which all but vanishes on a dark base), and the accent with a
// white mark when on.
class DesignStyle : public QProxyStyle {
    Q_OBJECT
public:
    DesignStyle();

    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget = nullptr) const override;
};

} // namespace nimbra
