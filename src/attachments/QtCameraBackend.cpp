/*
 * Runs a Qt Multimedia capture session on a thread of its own and answers photo requests from it.
 * Session work is queued to an object living on that thread and runs in order: find the device,
 * create the input, add the outputs, then start. A photo request is issued to Qt or waits for
 * readiness, and Qt's signals later match it by id to deliver a picture or an error. Preview
 * frames pass through a mutex-guarded single slot to the main thread's sink. Destruction sets a
 * flag that silences queued work and answers, then dismantles the session on its thread and waits
 * for it.
 */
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
#include <QThread>
#include <QVideoFrame>
#include <QVideoSink>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbra {

namespace {

const QString notRunningText = QStringLiteral("相机没有在运行。");
const QString noAnswerText = QStringLiteral("相机没有完成这次拍摄。");

// Text made only of spaces counts as empty too; any other text comes back untrimmed.
QString orFallback(const QString &text, const QString &fallback)
{
    return text.trimmed().isEmpty() ? fallback : text;
}

} // namespace

// Lambdas throughout hold a bare pointer or reference to this object, so it must outlive its
// thread; the destructor of QtCameraBackend waits for the thread for that reason.
struct QtCameraBackend::Parts {
    using Delivery = std::function<void(CameraPhoto)>;

    QThread thread;
    // Once set, no queued work runs and nobody is answered any more.
    std::atomic<bool> closing = false;
    // Set on the main thread before any session work is queued.
    std::function<void(const QString &)> stopHandler;
    // Stored by the session's set-up and signals but read by offersJpeg() without queueing, hence
    // atomic.
    std::atomic<bool> offersJpeg = false;

    // The session thread's: the receiver of the session queue and of every capture signal.
    std::unique_ptr<QObject> context = std::make_unique<QObject>();
    QCameraDevice device;
    std::unique_ptr<QCamera> camera;
    std::unique_ptr<QImageCapture> imageCapture;
    std::unique_ptr<QVideoSink> sessionSink; // the session's frames, handed on to `sink`
    std::unique_ptr<QMediaCaptureSession> session;
    // Lets the activeChanged handler tell a stop asked for by stopRunning() from one the camera
    // made itself.
    bool stopRequested = false;
    QHash<int, Delivery> pending; // requests Qt accepted, by id
    QList<Delivery> waiting; // requests made before the capture was ready

    // The main thread's.
    std::unique_ptr<QObject> mainContext = std::make_unique<QObject>();
    QPointer<QVideoSink> sink;

    // The newest frame not yet handed to `sink`.
    std::mutex frameMutex;
    QVideoFrame frame;
    bool frameOnItsWay = false;

    // `closing` is read when the work runs, not when it is queued, so work queued before
    // destruction began is dropped as well.
    void post(std::function<void()> work)
    {
        QMetaObject::invokeMethod(
                context.get(),
                [this, work = std::move(work)] {
                    if (!closing.load())
                        work();
                },
                Qt::QueuedConnection);
    }

    void deliver(const Delivery &delivered, const CameraPhoto &photo) const
    {
        if (!closing.load())
            delivered(photo);
    }

    void issue(Delivery delivered)
    {
        const int id = imageCapture->capture();
        // A negative id means Qt refused the request. No later signal could be matched to it, so
        // its error goes out here.
        if (id < 0) {
            deliver(delivered,
                    tl::unexpected(orFallback(imageCapture->errorString(), noAnswerText)));
            return;
        }
        pending.insert(id, std::move(delivered));
    }

    void capture(CameraPhotoFormat format, Delivery delivered)
    {
        // Checked before the wait below: a request put in `waiting` while the camera is stopped
        // might get no readiness signal to release it.
        if (!camera || !imageCapture || !camera->isActive()) {
            deliver(delivered, tl::unexpected(notRunningText));
            return;
        }
        if (format == CameraPhotoFormat::jpeg)
            imageCapture->setFileFormat(QImageCapture::JPEG);
        // A camera that has just started may need a moment before it takes pictures.
        if (!imageCapture->isReadyForCapture()) {
            waiting.append(std::move(delivered));
            return;
        }
        issue(std::move(delivered));
    }

    // Ends every open request: the camera will not answer them any more.
    void failAll(const QString &description)
    {
        // Copied out and cleared before anyone is told, so a second or nested call finds both
        // lists empty and answers nobody twice.
        const QList<Delivery> open = pending.values() + waiting;
        pending.clear();
        waiting.clear();
        for (const Delivery &delivered : open)
            deliver(delivered, tl::unexpected(orFallback(description, notRunningText)));
    }

    // Open requests fail before the handler hears of the stop. The handler gets the description
    // unchanged, so it may be empty, while the requests get the fallback text.
    void stopped(const QString &description)
    {
        failAll(description);
        if (stopHandler && !closing.load())
            stopHandler(description);
    }

    // Any thread (Qt's camera backends show frames from threads of their own).
    void frameArrived(const QVideoFrame &arrived)
    {
        std::lock_guard lock(frameMutex);
        frame = arrived;
        // Only the first frame of a burst queues a call. If frames 1, 2 and 3 arrive before the
        // main thread gets round to it, 2 and 3 just replace the stored frame and the sink is
        // given 3.
        if (std::exchange(frameOnItsWay, true))
            return;
        QMetaObject::invokeMethod(
                mainContext.get(),
                [this] {
                    QVideoFrame next;
                    {
                        // Taking the frame and clearing the flag share one lock: a frame arriving
                        // between the two would see the flag still set and queue no call. The sink
                        // is called after the lock is released, so a slow one does not hold up the
                        // camera's threads.
                        std::lock_guard lock(frameMutex);
                        next = std::exchange(frame, {});
                        frameOnItsWay = false;
                    }
                    if (sink)
                        sink->setVideoFrame(next);
                },
                Qt::QueuedConnection);
    }

    // On the session thread, last: Qt's objects go on the thread they belong to.
    void tearDown()
    {
        // Requests are dropped unanswered, as `closing` is set by now. The session goes before the
        // capture, sink and camera it refers to.
        pending.clear();
        waiting.clear();
        session.reset();
        imageCapture.reset();
        sessionSink.reset();
        camera.reset();
    }
};

QtCameraBackend::QtCameraBackend() : m_parts(std::make_unique<Parts>())
{
    m_parts->thread.setObjectName(QStringLiteral("camera-session"));
    // Moved before anything is posted, so queued calls run in the new thread's event loop and not
    // in the caller's.
    m_parts->context->moveToThread(&m_parts->thread);
    m_parts->thread.start();
}

QtCameraBackend::~QtCameraBackend()
{
    Parts &parts = *m_parts;
    parts.closing.store(true); // no queued work and no answer from here on
    // Queued directly, because post() would skip it now that `closing` is set. Work queued earlier
    // still comes first but returns at once, and quit() then ends the event loop that wait() is
    // waiting for.
    QMetaObject::invokeMethod(
            parts.context.get(),
            [&parts] {
                parts.tearDown();
                parts.thread.quit();
            },
            Qt::QueuedConnection);
    parts.thread.wait();
    // Its thread has ended: what was still queued for it goes with it.
    parts.context.reset();
    // Frames still on their way go with their receiver.
    parts.mainContext.reset();
}

bool QtCameraBackend::isDeniedDevicePath(const QString &id)
{
    if (!id.startsWith(QStringLiteral("/dev/")))
        return false;
    const QByteArray path = QFile::encodeName(id);
    struct stat info { };
    if (::stat(path.constData(), &info) != 0)
        return false; // gone: the configuration will find no camera
    // errno means something only after access() has failed, which the order of the && ensures.
    // Failures other than EACCES do not count as denial.
    return ::access(path.constData(), R_OK | W_OK) != 0 && errno == EACCES;
}

CameraAuthorization QtCameraBackend::authorizationStatus()
{
    // Having no camera at all counts as authorized here; hasDefaultDevice() is what reports its
    // absence.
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
    m_parts->post(std::move(work));
}

void QtCameraBackend::setVideoSink(QVideoSink *sink)
{
    m_parts->sink = sink;
}

void QtCameraBackend::setStopHandler(std::function<void(const QString &description)> handler)
{
    m_parts->stopHandler = std::move(handler);
}

bool QtCameraBackend::offersJpeg()
{
    return m_parts->offersJpeg.load();
}

void QtCameraBackend::capture(CameraPhotoFormat format, std::function<void(CameraPhoto)> delivered)
{
    Parts &parts = *m_parts;
    parts.post([&parts, format, delivered = std::move(delivered)]() mutable {
        parts.capture(format, std::move(delivered));
    });
}

// Stores the device that createInput() opens, so it has to run first.
bool QtCameraBackend::hasDefaultDevice()
{
    m_parts->device = QMediaDevices::defaultVideoInput();
    return !m_parts->device.isNull();
}

// Returns the error text on failure and nullopt on success.
std::optional<QString> QtCameraBackend::createInput()
{
    Parts &parts = *m_parts;
    auto camera = std::make_unique<QCamera>(parts.device);
    // A camera that fails at once stays local and goes with this call: it is not stored and no
    // signal is connected.
    if (camera->error() != QCamera::NoError)
        return orFallback(camera->errorString(), notRunningText);
    QObject *context = parts.context.get();
    QObject::connect(camera.get(), &QCamera::errorOccurred, context,
                     [&parts](QCamera::Error error, const QString &description) {
                         if (error != QCamera::NoError)
                             parts.stopped(description);
                     });
    // stopRunning() sets `stopRequested` before it stops the camera, so only an unrequested stop
    // is passed on from here.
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
    parts.sessionSink = std::make_unique<QVideoSink>();
    parts.session = std::make_unique<QMediaCaptureSession>();
    parts.session->setCamera(parts.camera.get());
    parts.session->setImageCapture(parts.imageCapture.get());
    parts.session->setVideoSink(parts.sessionSink.get());
    // Run now and again at each readiness signal, so the stored answer follows what the capture
    // object supports by then.
    const auto updateFormats = [&parts] {
        parts.offersJpeg.store(
                parts.imageCapture->supportedFormats().contains(QImageCapture::JPEG));
    };
    updateFormats();
    QObject *context = parts.context.get();
    // A direct connection runs in the thread that shows the frame, so frames do not queue up
    // behind session work; frameArrived() takes its own lock for this.
    QObject::connect(
            parts.sessionSink.get(), &QVideoSink::videoFrameChanged, context,
            [&parts](const QVideoFrame &frame) { parts.frameArrived(frame); },
            Qt::DirectConnection);
    // take() removes the request as it looks it up. An unknown or already answered id yields an
    // empty function and is ignored, so each request is answered once.
    QObject::connect(parts.imageCapture.get(), &QImageCapture::imageCaptured, context,
                     [&parts](int id, const QImage &image) {
                         if (auto delivered = parts.pending.take(id))
                             parts.deliver(delivered, image);
                     });
    QObject::connect(parts.imageCapture.get(), &QImageCapture::errorOccurred, context,
                     [&parts](int id, QImageCapture::Error, const QString &description) {
                         if (auto delivered = parts.pending.take(id))
                             parts.deliver(delivered,
                                           tl::unexpected(orFallback(description, noAnswerText)));
                     });
    QObject::connect(parts.imageCapture.get(), &QImageCapture::readyForCaptureChanged, context,
                     [&parts, updateFormats](bool ready) {
                         if (!ready)
                             return;
                         updateFormats();
                         // Emptied before issuing, so a readiness signal raised meanwhile cannot
                         // issue the same requests again.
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
    // The flag comes first, as stop() may signal the change at once. The requests still open are
    // then failed here, because the activeChanged handler stays quiet for this stop.
    m_parts->stopRequested = true;
    if (m_parts->camera)
        m_parts->camera->stop();
    m_parts->failAll(notRunningText);
}

} // namespace nimbra
