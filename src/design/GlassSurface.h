#pragma once

#include "design/Theme.h"

#include <QColor>
#include <QMarginsF>
#include <QPainterPath>
#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <functional>

class QHBoxLayout;
class QPainter;

namespace nimbra {

// The glass look of the window's cards, panels and short labels. Blurred materials do not exist
// in Qt Widgets: a material is a translucent fill over what lies behind the widget. Under Reduce
// Transparency the fill is the opaque control background; outlines and shadows stay.
namespace glass {

enum class Material {
    regular, // panels, capsules, glass buttons
    thin, // icon buttons: lighter and more translucent
    ultraThin // the sidebar column and its cards: the most translucent
};

// The fill for a material, for given colours and setting, or for the shared theme and settings.
QColor fill(Material material, const ThemeColors &colors, bool reduceTransparency);
QColor fill(Material material = Material::regular);

// A rounded rectangle; a radius of at least half the height makes a capsule.
QPainterPath roundedRect(const QRectF &rect, qreal radius);

// The outline of the design system: 0.75 px in the separator colour at 0.55 of its opacity,
// drawn just inside `rect` so that nothing of it is clipped.
void paintOutline(QPainter &painter, const QRectF &rect, qreal radius);

// The soft shadow of a rounded rectangle: black at 0.08, blur radius 10, 3 px downward. It
// spreads shadowMargins() beyond the rectangle; the rectangle's own area is left to the caller.
void paintShadow(QPainter &painter, const QRectF &rect, qreal radius);
QMarginsF shadowMargins();

// Shadow (when asked), fill and outline of a panel: for views that paint rows themselves.
void paintPanel(QPainter &painter, const QRectF &rect, qreal cornerRadius = 12, bool shadow = true);
// Fill and outline of a capsule (no shadow).
void paintCapsule(QPainter &painter, const QRectF &rect);
// The keyboard focus ring around a control: 2 px of the accent at 0.6 along `shape`, drawn only
// while `widget` has the focus and the window was last moved through from the keyboard.
void paintFocusRing(QPainter &painter, const QWidget &widget, const QPainterPath &shape);

} // namespace glass

class GlassShadow;

// A container drawn as a glass panel: the rounded, translucent fill behind its children, the
// hairline outline and, when asked, the soft shadow outside its rectangle (painted by a sibling
// beneath it, so the shadow takes no layout space). The panel adds no inset: give it a layout
// with the content's own margins.
//
//     auto *panel = new GlassPanel(10, /*shadow*/ false, parent);
//     auto *layout = new QVBoxLayout(panel);
//     layout->setContentsMargins(11, 11, 11, 11);
class GlassPanel : public QWidget {
    Q_OBJECT
public:
    explicit GlassPanel(QWidget *parent = nullptr); // 12-px corners, with shadow
    GlassPanel(qreal cornerRadius, bool shadow, QWidget *parent = nullptr);
    ~GlassPanel() override;

    qreal cornerRadius() const { return m_cornerRadius; }
    bool hasShadow() const { return m_shadow; }
    void setCornerRadius(qreal radius);
    void setShadow(bool shadow);

protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;

private:
    void syncShadow();

    qreal m_cornerRadius = 12;
    bool m_shadow = true;
    QPointer<GlassShadow> m_shadowWidget;
};

// A container drawn as a glass capsule: its content inset by 10 px left and right and 6 px top
// and bottom, on a fully rounded translucent fill with the hairline outline; no shadow. Add the
// content to contentLayout().
class GlassCapsule : public QWidget {
    Q_OBJECT
public:
    explicit GlassCapsule(QWidget *parent = nullptr);
    QHBoxLayout *contentLayout() const { return m_layout; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QHBoxLayout *m_layout;
};

// A container on a plain rounded fill, no outline: a field's box, a tinted card. `fill` is read
// at every paint, so the fill follows the appearance, the accent and Reduce Transparency.
class RoundedFill : public QWidget {
    Q_OBJECT
public:
    RoundedFill(qreal cornerRadius, std::function<QColor()> fill, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal m_cornerRadius;
    std::function<QColor()> m_fill;
};

} // namespace nimbra
