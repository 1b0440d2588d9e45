#include "attachments/ui/CameraPreview.h"

#include "attachments/CameraBackend.h"
#include "design/GlassSurface.h"

#include <QPainter>
#include <QVideoSink>

namespace nimbra {

CameraPreview::CameraPreview(CameraBackend &session, QWidget *parent)
    : QWidget(parent), m_session(session), m_sink(new QVideoSink(this))
{
    setObjectName(QStringLiteral("cameraPreview"));
    setAccessibleName(QStringLiteral("相机画面"));
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Frames may come on the camera's own threads; they are drawn here, one paint per frame at
    // most, and converted only when drawn.
    connect(m_sink, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame &frame) {
        m_frame = frame;
        m_converted = false;
        update();
    });
    bind();
}

CameraPreview::~CameraPreview()
{
    // Before the sink goes, so that the session never pushes a frame into a dead one.
    m_session.setVideoSink(nullptr);
}

void CameraPreview::bind()
{
    m_session.setVideoSink(m_sink);
}

void CameraPreview::setCornerRadius(qreal radius)
{
    if (m_cornerRadius == radius)
        return;
    m_cornerRadius = radius;
    update();
}

QRectF CameraPreview::fillRect(const QSize &frame, const QSizeF &bounds)
{
    if (frame.isEmpty() || bounds.isEmpty())
        return {};
    const QSizeF scaled = QSizeF(frame).scaled(bounds, Qt::KeepAspectRatioByExpanding);
    return {QPointF((bounds.width() - scaled.width()) / 2, (bounds.height() - scaled.height()) / 2),
            scaled};
}

void CameraPreview::paintEvent(QPaintEvent *)
{
    if (!m_converted) {
        m_image = m_frame.isValid() ? m_frame.toImage() : QImage();
        m_converted = true;
    }
    if (m_image.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (m_cornerRadius > 0)
        painter.setClipPath(glass::roundedRect(QRectF(rect()), m_cornerRadius));
    painter.drawImage(fillRect(m_image.size(), QSizeF(size())), m_image);
}

} // namespace nimbra
