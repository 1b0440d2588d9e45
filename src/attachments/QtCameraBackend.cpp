#include "attachments/QtCameraBackend.h"

#include <QCamera>
#include <QCameraDevice>
#include <QFile>
#include <QHash>
#include <QImageCapture>
#include <QList>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QPointer>
#include <QVideoSink>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbra {

namespace {

const QString notRunningText = QStringLiteral("相机没有在运行。");
const QString noAnswerText = QStringLiteral("相机没有完成这次拍摄。");

QString orFallback(const QString &text, const QString &fallback)
{
    return text.trimmed().isEmpty() ? fallback : text;
}

} // namespace

struct QtCameraBackend::Parts {
    using Delivery = std::function<void(CameraPhoto)>;

    QCameraDevice device;
    std::unique_ptr<QCamera> camera;
    std::unique_ptr<QImageCapture> imageCapture;
    std::unique_ptr<QMediaCaptureSession> session;
    QPointer<QVideoSink> sink;
    std::function<void(const QString &)> stopHandler;
    bool stopRequested = false;
    QHash<int, Delivery> pending; // requests Qt accepted, by id
    QList<Delivery> waiting; // requests made before the capture was ready
    // The receiver of the session queue and of every signal: destroyed first, it takes queued
    // work and connections with it.
    std::unique_ptr<QObject> context = std::make_unique<QObject>();

    void issue(Delivery delivered)
    {
        const int id = imageCapture->capture();
        if (id < 0) {
            delivered(tl::unexpected(orFallback(imageCapture->errorString(), noAnswerText)));
            return;
        }
        pending.insert(id, std::move(delivered));
    }

    // Ends every open request: the camera will not answer them any more.
    void failAll(const QString &description)
    {
        const QList<Delivery> open = pending.values() + waiting;
        pending.clear();
        waiting.clear();
        for (const Delivery &delivered : open)
            delivered(tl::unexpected(orFallback(description, notRunningText)));
    }

    void stopped(const QString &description)
    {
        failAll(description);
        if (stopHandler)
            stopHandler(description);
    }
};

QtCameraBackend::QtCameraBackend() : m_parts(std::make_unique<Parts>())
{ }

QtCameraBackend::~QtCameraBackend()
{
    Parts &parts = *m_parts;
    parts.context.reset(); // no queued work and no signal reaches us from here on
    parts.session.reset();
    parts.imageCapture.reset();
    parts.camera.reset();
}

bool QtCameraBackend::isDeniedDevicePath(const QString &id)
{
    if (!id.startsWith(QStringLiteral("/dev/")))
        return false;
    const QByteArray path = QFile::encodeName(id);
    struct stat info { };
    if (::stat(path.constData(), &info) != 0)
        return false; // gone: the configuration will find no camera
    return ::access(path.constData(), R_OK | W_OK) != 0 && errno == EACCES;
}

CameraAuthorization QtCameraBackend::authorizationStatus()
{
    const QCameraDevice device = QMediaDevices::defaultVideoInput();
    if (!device.isNull() && isDeniedDevicePath(QString::fromUtf8(device.id())))
        return CameraAuthorization::denied;
    return CameraAuthorization::authorized;
}

void QtCameraBackend::requestAccess(std::function<void(bool granted)> answer)
{
    // Nobody is asked here; the answer is what the device node allows.
    answer(authorizationStatus() == CameraAuthorization::authorized);
}

void QtCameraBackend::runOnSessionQueue(std::function<void()> work)
{
    QMetaObject::invokeMethod(m_parts->context.get(), std::move(work), Qt::QueuedConnection);
}

void QtCameraBackend::setVideoSink(QVideoSink *sink)
{
    m_parts->sink = sink;
    if (m_parts->session)
        m_parts->session->setVideoSink(sink);
}

void QtCameraBackend::setStopHandler(std::function<void(const QString &description)> handler)
{
    m_parts->stopHandler = std::move(handler);
}

bool QtCameraBackend::offersJpeg()
{
    return m_parts->imageCapture
            && m_parts->imageCapture->supportedFormats().contains(QImageCapture::JPEG);
}

void QtCameraBackend::capture(CameraPhotoFormat format, std::function<void(CameraPhoto)> delivered)
{
    Parts &parts = *m_parts;
    if (!parts.camera || !parts.imageCapture || !parts.camera->isActive()) {
        delivered(tl::unexpected(notRunningText));
        return;
    }
    if (format == CameraPhotoFormat::jpeg)
        parts.imageCapture->setFileFormat(QImageCapture::JPEG);
    // A camera that has just started may need a moment before it takes pictures.
    if (!parts.imageCapture->isReadyForCapture()) {
        parts.waiting.append(std::move(delivered));
        return;
    }
    parts.issue(std::move(delivered));
}

bool QtCameraBackend::hasDefaultDevice()
{
    m_parts->device = QMediaDevices::defaultVideoInput();
    return !m_parts->device.isNull();
}

std::optional<QString> QtCameraBackend::createInput()
{
    Parts &parts = *m_parts;
    auto camera = std::make_unique<QCamera>(parts.device);
    if (camera->error() != QCamera::NoError)
        return orFallback(camera->errorString(), notRunningText);
    QObject *context = parts.context.get();
    QObject::connect(camera.get(), &QCamera::errorOccurred, context,
                     [&parts](QCamera::Error error, const QString &description) {
                         if (error != QCamera::NoError)
                             parts.stopped(description);
                     });
    QObject::connect(camera.get(), &QCamera::activeChanged, context, [&parts](bool active) {
        if (!active && !parts.stopRequested)
            parts.stopped({});
    });
    parts.camera = std::move(camera);
    return std::nullopt;
}

bool QtCameraBackend::canAddInputAndOutput()
{
    return m_parts->camera && m_parts->camera->isAvailable();
}

void QtCameraBackend::addInputAndOutput()
{
    Parts &parts = *m_parts;
    parts.imageCapture = std::make_unique<QImageCapture>();
    parts.session = std::make_unique<QMediaCaptureSession>();
    parts.session->setCamera(parts.camera.get());
    parts.session->setImageCapture(parts.imageCapture.get());
    parts.session->setVideoSink(parts.sink);
    QObject *context = parts.context.get();
    QObject::connect(parts.imageCapture.get(), &QImageCapture::imageCaptured, context,
                     [&parts](int id, const QImage &image) {
                         if (auto delivered = parts.pending.take(id))
                             delivered(image);
                     });
    QObject::connect(parts.imageCapture.get(), &QImageCapture::errorOccurred, context,
                     [&parts](int id, QImageCapture::Error, const QString &description) {
                         if (auto delivered = parts.pending.take(id))
                             delivered(tl::unexpected(orFallback(description, noAnswerText)));
                     });
    QObject::connect(parts.imageCapture.get(), &QImageCapture::readyForCaptureChanged, context,
                     [&parts](bool ready) {
                         if (!ready)
                             return;
                         const QList<Parts::Delivery> waiting = std::exchange(parts.waiting, {});
                         for (const Parts::Delivery &delivered : waiting)
                             parts.issue(delivered);
                     });
}

void QtCameraBackend::startRunning()
{
    m_parts->stopRequested = false;
    if (m_parts->camera)
        m_parts->camera->start();
}

bool QtCameraBackend::isRunning()
{
    return m_parts->camera && m_parts->camera->isActive();
}

void QtCameraBackend::stopRunning()
{
    m_parts->stopRequested = true;
    if (m_parts->camera)
        m_parts->camera->stop();
    m_parts->failAll(notRunningText);
}

} // namespace nimbra
