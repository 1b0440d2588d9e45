/*
 * Shows one line of text cut with "…" to the current width, keeping the full text apart from the
 * shown one so that each resize or font change can cut it afresh.
 */
#include "workspace/ElidedLabel.h"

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
    if (text == m_fullText && !QLabel::text().isEmpty())
        return;
    m_fullText = text;
    setAccessibleName(text);
    updateGeometry();
    elide();
}

QSize ElidedLabel::sizeHint() const
{
    // Measures the full text, not the shown one; otherwise a label once cut would never ask for
    // its space back.
    const QFontMetrics metrics(font());
    // A line break in the text is shown as a space: the label holds one line.
    QString line = m_fullText;
    line.replace(u'\n', u' ');
    return {metrics.horizontalAdvance(line) + 2, metrics.height()};
}

QSize ElidedLabel::minimumSizeHint() const
{
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(QStringLiteral("…")) + 2, metrics.height()};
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
    // Setting a QLabel's text invalidates the layout, so an unchanged result is not set again.
    const QString shown = QFontMetrics(font()).elidedText(line, Qt::ElideRight, qMax(0, width()));
    if (shown != text())
        setText(shown);
}

} // namespace nimbra
