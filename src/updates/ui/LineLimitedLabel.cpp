/*
 * Draws plain text in a limited number of wrapped lines. linesFor() does the layout for painting,
 * for the height and for the size hint, so the space asked for matches what is drawn. Nothing is
 * cached, so a new text or font needs no extra step here.
 */
#include "updates/ui/LineLimitedLabel.h"

#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

namespace nimbra {

namespace {

QString singleLine(QString text)
{
    for (QChar &c : text) {
        if (c == u'\n' || c == u'\r' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = u' ';
    }
    return text;
}

} // namespace

LineLimitedLabel::LineLimitedLabel(int maximumLines, QWidget *parent)
    : QLabel(parent), m_maximumLines(qMax(1, maximumLines))
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QStringList LineLimitedLabel::linesFor(int width) const
{
    const QString content = singleLine(text());
    if (content.isEmpty() || width <= 0)
        return {};
    QTextLayout layout(content, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        // The constructor keeps the limit at 1 or more, so this is reached before the list is too
        // long. With a limit of 2 it holds once one line is stored.
        if (lines.size() == m_maximumLines - 1) {
            // The last line allowed takes the rest, cut to fit.
            const QString rest = content.mid(line.textStart());
            lines.append(QFontMetrics(font()).elidedText(rest, Qt::ElideRight, width));
            break;
        }
        lines.append(content.mid(line.textStart(), line.textLength()));
    }
    layout.endLayout();
    return lines;
}

int LineLimitedLabel::heightForWidth(int width) const
{
    // An empty text still takes the height of one line.
    const qsizetype count = qMax<qsizetype>(1, linesFor(width).size());
    return QFontMetrics(font()).lineSpacing() * int(count);
}

QSize LineLimitedLabel::sizeHint() const
{
    const QFontMetrics metrics(font());
    // The extra pixel leaves room for rounding, so a short text does not wrap at its own width.
    const int natural = metrics.horizontalAdvance(singleLine(text())) + 1;
    // A text 500 pixels wide asks for 240 and the height of its wrapped lines.
    const int width = qMin(natural, 240);
    return {width, heightForWidth(width)};
}

QSize LineLimitedLabel::minimumSizeHint() const
{
    return {QFontMetrics(font()).averageCharWidth() * 4, QFontMetrics(font()).lineSpacing()};
}

void LineLimitedLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.setFont(font());
    const QFontMetrics metrics(font());
    // drawText() takes the baseline, so the first line starts one ascent below the top.
    int y = metrics.ascent();
    for (const QString &line : linesFor(width())) {
        painter.drawText(QPoint(0, y), line);
        y += metrics.lineSpacing();
    }
}

} // namespace nimbra
