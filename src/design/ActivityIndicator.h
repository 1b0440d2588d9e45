#pragma once

#include <QTimer>
#include <QWidget>

namespace nimbra {

// An indeterminate spinner for work of unknown length: an arc turning in the secondary label
// colour. It turns only while visible, so a hidden one costs nothing. It shows no text: give it an
// accessible name where it stands alone.
class ActivityIndicator : public QWidget {
    Q_OBJECT
public:
    enum class Size { small /* 16 px */, regular /* 18 px */ };

    explicit ActivityIndicator(Size size = Size::regular, QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    Size m_size;
    int m_angle = 0;
    QTimer m_timer;
};

} // namespace nimbra
