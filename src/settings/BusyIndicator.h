#pragma once

#include <QWidget>

class QTimer;

namespace nimbra {

// A small spinning ring for work of unknown length, 16 x 16 px; it turns only while visible.
// Give it an accessible name: it shows no text.
class BusyIndicator : public QWidget {
    Q_OBJECT
public:
    explicit BusyIndicator(QWidget *parent = nullptr);

    QSize sizeHint() const override { return {16, 16}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QTimer *m_timer;
    int m_step = 0;
};

} // namespace nimbra
