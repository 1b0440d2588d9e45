#pragma once

#include <QTimer>
#include <QWidget>

namespace nimbra {

// An indeterminate spinner: an arc turning in the secondary label colour. It turns only while
// visible, so a hidden one costs nothing.
class ActivityIndicator : public QWidget {
    Q_OBJECT
public:
    enum class Size { small, regular };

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
