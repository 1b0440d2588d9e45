#pragma once

#include <QLabel>
#include <QStringList>

namespace nimbra {

// Plain text wrapped to the label's width in at most `maximumLines` lines; text beyond them is
// cut at the end of the last line with an ellipsis. Screen readers get the whole text. Line
// breaks in the text count as blanks.
class LineLimitedLabel : public QLabel {
    Q_OBJECT
public:
    explicit LineLimitedLabel(int maximumLines, QWidget *parent = nullptr);

    int maximumLines() const { return m_maximumLines; }
    // The lines drawn at the label's width.
    QStringList visibleLines() const { return linesFor(width()); }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QStringList linesFor(int width) const;

    int m_maximumLines;
};

} // namespace nimbra
