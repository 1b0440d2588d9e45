#pragma once

#include <QImage>
#include <QVideoFrame>
#include <QWidget>

class QVideoSink;

namespace nimbra {

class CameraBackend;

// The live picture of a camera session. Each frame fills the view at any aspect ratio of the
// view: scaled with its own aspect ratio kept, centred, the overflow cropped rather than
// letter-boxed. It neither starts nor stops the session; before the first frame it draws
// nothing, so what lies behind it shows. Its corners are clipped to cornerRadius().
class CameraPreview : public QWidget {
    Q_OBJECT
public:
    // `session` must outlive the view.
    explicit CameraPreview(CameraBackend &session, QWidget *parent = nullptr);
    ~CameraPreview() override; // unbinds the session

    // Hands the session this view's sink again; every refresh of its owner does.
    void bind();
    QVideoSink *videoSink() const { return m_sink; }

    qreal cornerRadius() const { return m_cornerRadius; }
    void setCornerRadius(qreal radius);

    // Where a frame of `frame` pixels is drawn in a view of `bounds`: it covers the bounds.
    static QRectF fillRect(const QSize &frame, const QSizeF &bounds);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    CameraBackend &m_session;
    QVideoSink *m_sink;
    QVideoFrame m_frame; // the latest frame
    QImage m_image; // m_frame converted, once per frame that is drawn
    bool m_converted = true;
    qreal m_cornerRadius = 0;
};

} // namespace nimbra
