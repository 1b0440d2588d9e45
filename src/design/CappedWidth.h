#pragma once

#include <QWidget>

namespace nimbra {

// Holds one widget at the width offered, up to a maximum, centred: a column item that grows with
// the window until its cap and then stays in the middle. Its height is the child's for that width.
class CappedWidth : public QWidget {
    Q_OBJECT
public:
    CappedWidth(QWidget *child, int maximumWidth, QWidget *parent);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool event(QEvent *event) override;

private:
    QSize capped(QSize size) const;
    void place();

    QWidget *m_child;
    int m_maximumWidth;
};

} // namespace nimbra
