/*
 * Draws a rounded track of checkable segments whose checked state follows m_current, not the
 * click. A click or an outside toggle first runs syncChecks(), which restores the current choice,
 * and then reaches the owner as activated(); the raised segment moves once the owner calls
 * setCurrentIndex(). Segments paint their own plate and text over the track and dividers painted
 * by the picker. Add segments before choosing one, since an index past the last becomes -1.
 */
#include "settings/ui/SegmentedPicker.h"

#include "design/GlassSurface.h"
#include "design/TextStyle.h"
#include "design/Theme.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScopedValueRollback>

namespace nimbra {

namespace {

constexpr qreal trackRadius = 6;
constexpr int trackInset = 2;

class Segment : public QAbstractButton {
public:
    Segment(const QString &text, QWidget *parent) : QAbstractButton(parent)
    {
        setText(text);
        setCheckable(true);
        // Radio-button semantics for assistive technology: one choice among its siblings.
        setAutoExclusive(true);
        // Tab reaches a segment, but a mouse click does not take the focus away from another
        // field.
        setFocusPolicy(Qt::TabFocus);
        textStyle::follow(this, TextStyle::body);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    QSize sizeHint() const override
    {
        // The text is drawn centred, so this leaves 12 px on either side and 4 px above and below:
        // a text of 40 by 16 px asks for 64 by 24.
        const QFontMetrics metrics(font());
        return {metrics.horizontalAdvance(text()) + 24, metrics.height() + 8};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    // A click only reports the choice; the picker's owner decides what becomes current.
    void nextCheckState() override { }
    // Every segment stays a Tab stop: an exclusive button's own focus handling would take the
    // others out of the Tab chain.
    void focusInEvent(QFocusEvent *event) override { QWidget::focusInEvent(event); }

    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const ThemeColors &colors = Theme::shared().colors();
        const bool dark = Theme::shared().colorScheme() == ColorScheme::dark;
        const QRectF plate = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        if (isChecked()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(dark ? QColor(255, 255, 255, 56) : QColor(Qt::white));
            // The track's radius of 6 less the 2-px inset gives 4, which keeps the plate's corners
            // parallel to the track's.
            painter.drawPath(glass::roundedRect(plate, trackRadius - trackInset));
            glass::paintOutline(painter, plate, trackRadius - trackInset);
        } else if (isDown()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(colors.quaternaryFill);
            painter.drawPath(glass::roundedRect(plate, trackRadius - trackInset));
        }
        if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
            QColor ring = Theme::shared().accent();
            ring.setAlphaF(0.6f);
            painter.setPen(QPen(ring, 2));
            painter.setBrush(Qt::NoBrush);
            // The 2-px pen straddles its path, so the path lies 1 px inside the plate to keep the
            // ring from spilling over; the radius drops by the same 1 px, from 4 to 3.
            painter.drawPath(glass::roundedRect(plate.adjusted(1, 1, -1, -1), trackRadius - 3));
        }
        painter.setPen(isEnabled() ? colors.primaryLabel : colors.secondaryLabel);
        painter.setFont(font());
        painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
    }
};

} // namespace

SegmentedPicker::SegmentedPicker(QWidget *parent) : QWidget(parent), m_layout(new QHBoxLayout(this))
{
    m_layout->setContentsMargins(trackInset, trackInset, trackInset, trackInset);
    m_layout->setSpacing(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(&Theme::shared(), &Theme::changed, this, qOverload<>(&QWidget::update));
}

QAbstractButton *SegmentedPicker::addSegment(const QString &id, const QString &text)
{
    auto *segment = new Segment(text, this);
    segment->setObjectName(id);
    // Segments are only appended, so the position captured by the handlers below stays right.
    const int index = int(m_segments.size());
    m_segments.append(segment);
    m_layout->addWidget(segment, 1);
    connect(segment, &QAbstractButton::clicked, this, [this, index] {
        syncChecks(); // the owner decides what is current
        emit activated(index);
    });
    // Checked from outside a click (a screen reader's toggle action): the same choice.
    connect(segment, &QAbstractButton::toggled, this, [this, index](bool checked) {
        // Skips the toggles made by syncChecks() itself and the unchecking of the former segment,
        // neither of which is a new choice.
        if (m_syncing || !checked)
            return;
        syncChecks();
        emit activated(index);
    });
    syncChecks();
    return segment;
}

void SegmentedPicker::setCurrentIndex(int index)
{
    // With three segments, 3 and -5 both become -1, which leaves no segment raised.
    if (index < -1 || index >= count())
        index = -1;
    m_current = index;
    syncChecks();
    update();
}

void SegmentedPicker::syncChecks()
{
    // Stays true until the function returns, so the setChecked() calls below are not reported as
    // user choices.
    const QScopedValueRollback syncing(m_syncing, true);
    // Exclusive buttons refuse to leave none checked.
    for (QAbstractButton *segment : std::as_const(m_segments))
        segment->setAutoExclusive(false);
    for (int i = 0; i < count(); ++i)
        m_segments[i]->setChecked(i == m_current);
    for (QAbstractButton *segment : std::as_const(m_segments))
        segment->setAutoExclusive(true);
}

void SegmentedPicker::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ThemeColors &colors = Theme::shared().colors();
    const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill = colors.quaternaryFill;
    fill.setAlphaF(fill.alphaF() * 1.6f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawPath(glass::roundedRect(track, trackRadius));
    glass::paintOutline(painter, track, trackRadius);

    // Thin dividers between neighbours that are both unselected.
    painter.setPen(QPen(colors.hairline(), 1));
    // Divider i lies between segments i - 1 and i. With three segments and the first one current,
    // i = 1 is skipped and i = 2 is drawn.
    for (int i = 1; i < count(); ++i) {
        if (i == m_current || i - 1 == m_current)
            continue;
        const qreal x = m_segments[i]->geometry().left();
        painter.drawLine(QPointF(x, height() * 0.28), QPointF(x, height() * 0.72));
    }
}

} // namespace nimbra
