#pragma once

#include <QMargins>
#include <QPixmap>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

namespace nimbra {

// A place in a column for one widget that comes and goes with a transition: when the widget is
// shown it enters, when it is hidden it leaves, and the slot's height follows, so that what
// stands below moves with it. The widget keeps deciding its own visibility; the slot follows it.
//
// While a transition runs the slot draws a picture of the widget (taken as it entered or as it
// was when it left) instead of the widget itself: faded, and moved down from the slot's top edge
// or scaled from 0.92 about its centre. Without Reduce Motion, and only while the window is on
// screen; otherwise the change is immediate. The slot takes no room while its widget is away.
class TransitionSlot : public QWidget {
    Q_OBJECT
public:
    enum class Kind {
        moveFromTop, // enters from above the top edge and leaves the same way
        scale // grows from 0.92 about its centre, and shrinks back to it
    };

    // The snappy spring: a response of 0.28 s and a damping fraction of 0.85, run over the time it
    // takes to come to rest.
    static constexpr int durationMs = 450;

    TransitionSlot(Kind kind, QMargins margins, QWidget *parent = nullptr);

    // The widget the slot holds (none: empty). The slot takes it as its child; a widget set
    // earlier is left to its owner. Shown, it enters.
    void setContent(QWidget *content);
    QWidget *content() const { return m_content; }

    bool isTransitioning() const { return m_animation.state() == QAbstractAnimation::Running; }
    // 0 away, 1 in place.
    qreal presence() const { return m_presence; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void transition(bool entering);
    void finish();
    void place();
    int contentHeight() const;
    bool animates() const;
    static qreal spring(qreal progress);

    Kind m_kind;
    QMargins m_margins;
    QPointer<QWidget> m_content;
    QPixmap m_picture;
    QVariantAnimation m_animation;
    qreal m_presence = 0;
    bool m_entering = false;
};

} // namespace nimbra
