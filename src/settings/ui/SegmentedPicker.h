#pragma once

#include <QAbstractButton>
#include <QList>
#include <QWidget>

class QHBoxLayout;

namespace nimbra {

// A segmented choice: equal segments side by side on one rounded track, the current one raised.
// It only shows a choice; a click tells the owner through activated(), and the owner (which reads
// the value from its controller) sets the current index back; a screen reader's toggle or press
// action on a segment does the same. Each segment is an exclusive (radio) button whose objectName
// is the id it was added with.
class SegmentedPicker : public QWidget {
    Q_OBJECT
public:
    explicit SegmentedPicker(QWidget *parent = nullptr);

    QAbstractButton *addSegment(const QString &id, const QString &text);
    int count() const { return int(m_segments.size()); }
    QAbstractButton *segment(int index) const { return m_segments.value(index); }
    int currentIndex() const { return m_current; }
    void setCurrentIndex(int index);

signals:
    // The user chose a segment (the current one too).
    void activated(int index);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void syncChecks();

    QHBoxLayout *m_layout;
    QList<QAbstractButton *> m_segments;
    int m_current = -1;
    bool m_syncing = false;
};

} // namespace nimbra
