#pragma once

#include <QAbstractButton>
#include <QImage>
#include <QPixmap>
#include <QPointF>
#include <QTimer>

#include <optional>

namespace nimbra {

class DesktopPetController;

// The pet's card: the gently moving mascot, its name 小Kip and the status line on a rounded
// translucent card. A click brings the application's window forward; a press that moves 3 px or
// more drags the panel instead and is then no click.
//
// The mascot breathes and bobs with the wall clock, redrawn at most 30 times a second while the
// card is shown; the timer stops while it is hidden.
class DesktopPetView : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr QSize cardSize{172, 208};
    static constexpr qreal cornerRadius = 27;
    static constexpr QSize mascotFrame{120, 132};
    static constexpr qreal dragThreshold = 3;
    static constexpr int frameIntervalMs = 34; // just over 1/30 s

    DesktopPetView(DesktopPetController *controller, const QString &mascotPath,
                   QWidget *parent = nullptr);

    // The mascot's scale about its bottom centre and its vertical offset (negative is up) at a
    // time in seconds since 2001-01-01 UTC.
    struct Motion {
        qreal scale;
        qreal offset;
    };
    static Motion motion(double referenceSeconds);

    bool hasMascotImage() const { return !m_mascot.isNull(); }
    bool isAnimating() const { return m_timer.isActive(); }
    // An opaque card, for a window shown without a compositor.
    void setOpaque(bool opaque);

    QSize sizeHint() const override { return cardSize; }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    struct Layout {
        QRectF mascot;
        QRectF name;
        QRectF statusRow;
    };
    Layout layout() const;
    void refreshStatus();
    void refreshFonts();
    void paintMascot(QPainter &painter, const QRectF &frame, qreal scale, qreal offset);
    QRect mascotUpdateRect() const;

    DesktopPetController *m_controller;
    QImage m_mascot;
    QPixmap m_mascotCache; // m_mascot fitted to the frame at the current pixel ratio
    QTimer m_timer;
    QFont m_nameFont;
    QFont m_statusFont;
    bool m_opaque = false;
    std::optional<QPointF> m_pressAt; // global position of the left button's press
    bool m_dragging = false;
};

} // namespace nimbra
