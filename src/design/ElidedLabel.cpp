/*
 * Shows one line of plain text, cut with an ellipsis where the label is too narrow. The full text
 * is kept apart from the shown one, which elide() derives afresh when the text, size or font
 * changes.
 */
#include "design/ElidedLabel.h"

#include <QEvent>
#include <QFontMetrics>

namespace nimbra {

ElidedLabel::ElidedLabel(QWidget *parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setFullText(const QString &text)
{
    // The same text is still processed while nothing is shown, as after eliding at zero width.
    if (text == m_fullText && !QLabel::text().isEmpty())
        return;
    m_fullText = text;
    setAccessibleName(text);
    updateGeometry();
    elide();
}

QSize ElidedLabel::sizeHint() const
{
    // Measured from the full text, not the shown one, so a shortened label still asks for the room
    // to grow back.
    const QFontMetrics metrics(font());
    // A line break in the text is shown as a space: the label holds one line.
    QString line = m_fullText;
    line.replace(u'\n', u' ');
    const QMargins margins = contentsMargins();
    return {metrics.horizontalAdvance(line) + 2 + margins.left() + margins.right(),
            metrics.height() + margins.top() + margins.bottom()};
}

QSize ElidedLabel::minimumSizeHint() const
{
    const QFontMetrics metrics(font());
    const QMargins margins = contentsMargins();
    return {metrics.horizontalAdvance(QStringLiteral("…")) + 2 + margins.left() + margins.right(),
            metrics.height() + margins.top() + margins.bottom()};
}

void ElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        updateGeometry();
        elide();
    }
}

void ElidedLabel::elide()
{
    QString line = m_fullText;
    line.replace(u'\n', u' ');
    const QString shown = QFontMetrics(font()).elidedText(line, Qt::ElideRight,
                                                          qMax(0, contentsRect().width()));
    // setText() can trigger a new layout, and the resize leads back here; comparing first ends
    // that cycle.
    if (shown != text())
        setText(shown);
}

} // namespace nimbra
