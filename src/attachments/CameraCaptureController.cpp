#include "attachments/CameraCaptureController.h"

#include "attachments/PhotoNormalizer.h"

#include <QBuffer>
#include <QFile>
#include <QImageWriter>
#include <QTimer>

namespace nimbra {

namespace {

// The camera's picture as the encoded bytes a camera hands over. Near-lossless, since the
// normaliser encodes once more; a JPEG keeps a large frame far below the normaliser's input cap.
constexpr int frameQuality = 95;

QByteArray encodeFrame(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, QByteArrayLiteral("jpeg"));
    writer.setQuality(frameQuality);
    if (!writer.write(image))
        return {};
    return bytes;
}

// A photo file in the session folder that is removed again unless its owner takes it: a photo
// whose controller or owner went away while it was saved is not left behind.
class CapturedFile {
public:
    explicit CapturedFile(QString path) : m_path(std::move(path)) { }
    ~CapturedFile()
    {
        if (!m_kept)
            QFile::remove(m_path);
    }
    CapturedFile(const CapturedFile &) = delete;
    CapturedFile &operator=(const CapturedFile &) = delete;

    QString keep()
    {
        m_kept = true;
        return m_path;
    }

private:
    QString m_path;
    bool m_kept = false;
};

struct SavedPhoto {
    std::shared_ptr<CapturedFile> file; // none on failure
    QString failure; // the message to show
};

} // namespace

struct CameraCaptureController::PendingCapture {
    bool discarded = false;
    bool delivered = false; // the camera answered; saving is ours and has no time limit
};

CameraCaptureController::CameraCaptureController(std::unique_ptr<CameraBackend> backend,
                                                 JobPool &jobs, PhotoSessionStore &store,
                                                 QObject *parent)
    : QObject(parent),
      m_backend(std::move(backend)),
      m_jobs(jobs),
      m_store(store),
      m_relay(this),
      m_alive(std::make_shared<std::atomic<bool>>(true))
{
    CameraBackend *session = m_backend.get();
    // Through the session queue, so that a stop comes after the "ready" of the start it ends.
    m_backend->setStopHandler([this, session, alive = m_alive](const QString &description) {
        if (!alive->load())
            return;
        session->runOnSessionQueue([this, alive, description] {
            if (alive->load())
                m_relay.post([this, description] { sessionStopped(description); });
        });
    });
}

CameraCaptureController::~CameraCaptureController()
{
    // Queued session work finds the controller gone; work already running ends first.
    m_alive->store(false);
    m_backend.reset();
}

void CameraCaptureController::setStatus(const CameraCaptureStatus &status)
{
    // Every assignment is told, as observers expect of the published status.
    m_status = status;
    emit statusChanged();
}

void CameraCaptureController::start()
{
    const quint64 run = ++m_run;
    setStatus(CameraCaptureStatus::checkingPermission());
    switch (m_backend->authorizationStatus()) {
    case CameraAuthorization::authorized: configureAndStart(run); return;
    case CameraAuthorization::restricted:
    case CameraAuthorization::denied: setStatus(CameraCaptureStatus::denied()); return;
    case CameraAuthorization::notDetermined:
        m_backend->requestAccess([relay = m_relay, this, run](bool granted) {
            relay.post([this, run, granted] {
                if (run != m_run)
                    return;
                if (granted)
                    configureAndStart(run);
                else
                    setStatus(CameraCaptureStatus::denied());
            });
        });
        return;
    case CameraAuthorization::unknown: break;
    }
    setStatus(CameraCaptureStatus::failed(permissionUnknownMessage()));
}

void CameraCaptureController::configureAndStart(quint64 run)
{
    setStatus(CameraCaptureStatus::configuring());
    queueOnSession([this, run](CameraBackend &session) {
        if (m_isConfigured) {
            // A configured session is reused as it is; only a stopped one is started again.
            if (!session.isRunning())
                session.startRunning();
            post(run, CameraCaptureStatus::ready());
            return;
        }
        if (!session.hasDefaultDevice()) {
            post(run, CameraCaptureStatus::unavailable());
            return;
        }
        if (const auto error = session.createInput()) {
            post(run, CameraCaptureStatus::failed(startFailedPrefix() + *error));
            return;
        }
        if (!session.canAddInputAndOutput()) {
            // Nothing was added: the next start() configures from the beginning.
            post(run, CameraCaptureStatus::failed(cannotConnectMessage()));
            return;
        }
        session.addInputAndOutput();
        m_isConfigured = true;
        session.startRunning();
        post(run, CameraCaptureStatus::ready());
    });
}

void CameraCaptureController::queueOnSession(std::function<void(CameraBackend &)> work)
{
    // The pointer, not m_backend: the destructor empties m_backend before the backend's own
    // destructor waits for this work to end.
    CameraBackend *session = m_backend.get();
    session->runOnSessionQueue([alive = m_alive, session, work = std::move(work)] {
        if (alive->load())
            work(*session);
    });
}

void CameraCaptureController::post(quint64 run, const CameraCaptureStatus &status)
{
    m_relay.post([this, run, status] {
        if (run == m_run)
            setStatus(status);
    });
}

void CameraCaptureController::stop()
{
    queueOnSession([](CameraBackend &session) {
        if (session.isRunning())
            session.stopRunning();
    });
}

void CameraCaptureController::capture()
{
    if (m_status.kind != CameraCaptureStatus::Kind::ready)
        return;
    setStatus(CameraCaptureStatus::capturing());
    auto pending = std::make_shared<PendingCapture>();
    m_pending = pending;
    const CameraPhotoFormat format = m_backend->offersJpeg() ? CameraPhotoFormat::jpeg
                                                             : CameraPhotoFormat::platformDefault;
    m_backend->capture(format, [relay = m_relay, this, pending](CameraPhoto photo) {
        relay.post([this, pending, photo = std::move(photo)] { photoDelivered(pending, photo); });
    });
    // A camera that never answers must not leave the sheet taking a photo for ever.
    QTimer::singleShot(m_captureTimeLimit, this, [this, pending] { captureTimedOut(pending); });
}

void CameraCaptureController::captureTimedOut(const std::shared_ptr<PendingCapture> &capture)
{
    if (capture != m_pending || capture->delivered)
        return;
    // Its late answer finds another capture, or none, and is dropped.
    m_pending.reset();
    setStatus(CameraCaptureStatus::failed(captureFailedPrefix() + noPhotoInTimeMessage()));
}

void CameraCaptureController::discardPendingPhoto()
{
    if (m_pending)
        m_pending->discarded = true;
}

void CameraCaptureController::photoDelivered(const std::shared_ptr<PendingCapture> &capture,
                                             const CameraPhoto &photo)
{
    // The capture already ended (the camera stopped meanwhile): its photo reaches no one.
    if (capture != m_pending)
        return;
    capture->delivered = true;
    if (!photo) {
        m_pending.reset();
        setStatus(CameraCaptureStatus::failed(captureFailedPrefix() + photo.error()));
        return;
    }
    if (photo->isNull()) {
        m_pending.reset();
        setStatus(CameraCaptureStatus::failed(noPhotoDataMessage()));
        return;
    }
    const QImage image = *photo;
    PhotoSessionStore *store = &m_store;
    auto save = [image, store](const JobStop &) {
        const QByteArray data = encodeFrame(image);
        if (data.isEmpty())
            return SavedPhoto{{},
                              saveFailedPrefix()
                                      + PhotoNormalizationError::encodingFailed().description()};
        const auto normalized = PhotoNormalizer::normalize(data, *store);
        if (!normalized)
            return SavedPhoto{{}, saveFailedPrefix() + description(normalized.error())};
        return SavedPhoto{std::make_shared<CapturedFile>(*normalized), {}};
    };
    whenDone(m_jobs.run(std::move(save)), this, [this, capture](const SavedPhoto &saved) {
        if (capture != m_pending)
            return;
        m_pending.reset();
        if (!saved.file) {
            setStatus(CameraCaptureStatus::failed(saved.failure));
            return;
        }
        setStatus(CameraCaptureStatus::ready());
        if (capture->discarded)
            return;
        // Without a hook the photo stays in the folder, as any other photo of this run.
        const QString path = saved.file->keep();
        if (PhotoHandler handler = m_onCapturedPhoto)
            handler(path);
    });
}

void CameraCaptureController::sessionStopped(const QString &description)
{
    const auto kind = m_status.kind;
    if (kind != CameraCaptureStatus::Kind::ready && kind != CameraCaptureStatus::Kind::capturing)
        return;
    m_pending.reset();
    setStatus(CameraCaptureStatus::failed(
            description.isEmpty() ? cameraStoppedMessage() : cameraStoppedPrefix() + description));
}

} // namespace nimbra
