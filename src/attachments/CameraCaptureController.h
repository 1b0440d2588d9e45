#pragma once

#include "attachments/CameraBackend.h"
#include "attachments/CameraCaptureStatus.h"
#include "attachments/PhotoSessionStore.h"
#include "platform/JobPool.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace nimbra {

// Runs the camera for the capture sheet: checks access, configures and starts the session, takes
// one photo at a time and turns it into a bounded JPEG in the photo session folder. Its whole
// progress is `status`, which the sheet draws. One controller per showing of the sheet.
//
// Promises to the sheet: `status` changes and the photo hook run on the main thread only; `ready`
// means the session was configured and told to run, and only then does capture() take a photo;
// after an accepted capture() the status stays `capturing` until exactly one outcome: `ready` and
// then the hook with the photo, or a failure. A camera that stops by itself while ready or
// capturing, or that does not deliver a photo within the capture time limit, ends in a failure
// rather than leaving the sheet waiting.
//
// Session work runs in order on the backend's session queue and holds the controller weakly:
// what is still queued when the controller goes does nothing. Pictures are encoded and normalised
// on the job pool, never on the main thread.
class CameraCaptureController : public QObject {
    Q_OBJECT
    Q_PROPERTY(nimbra::CameraCaptureStatus status READ status NOTIFY statusChanged)
public:
    using PhotoHandler = std::function<void(const QString &path)>;

    // How long a camera has to deliver a photo it was asked for.
    static constexpr std::chrono::milliseconds defaultCaptureTimeLimit{15000};

    CameraCaptureController(std::unique_ptr<CameraBackend> backend, JobPool &jobs,
                            PhotoSessionStore &store, QObject *parent = nullptr);
    ~CameraCaptureController() override;

    // The camera and its session, for the live preview.
    CameraBackend &session() const { return *m_backend; }
    CameraCaptureStatus status() const { return m_status; }

    // Called on the main thread with the normalised JPEG's path, after `status` became `ready`.
    void setOnCapturedPhoto(PhotoHandler handler) { m_onCapturedPhoto = std::move(handler); }
    // For the captures asked for from now on.
    void setCaptureTimeLimit(std::chrono::milliseconds limit) { m_captureTimeLimit = limit; }

    // Starts again from the access check, whatever the status.
    void start();
    // Stops the running session; the status stays as it is.
    void stop();
    // Takes one photo, in `ready` only.
    void capture();
    // The photo now being taken or saved reaches no one: its outcome still ends `capturing`, and
    // its file is removed. For an owner that has gone away.
    void discardPendingPhoto();

    // The texts of the failures.
    static QString permissionUnknownMessage() { return QStringLiteral("无法确认相机权限状态。"); }
    static QString cannotConnectMessage() { return QStringLiteral("无法连接这台相机。"); }
    static QString noPhotoDataMessage() { return QStringLiteral("相机没有返回可用的照片。"); }
    static QString noPhotoInTimeMessage() { return QStringLiteral("相机没有及时返回照片。"); }
    static QString cameraStoppedMessage() { return QStringLiteral("相机已断开或停止工作。"); }
    static QString startFailedPrefix() { return QStringLiteral("无法启动相机："); }
    static QString captureFailedPrefix() { return QStringLiteral("拍照失败："); }
    static QString saveFailedPrefix() { return QStringLiteral("无法保存照片："); }
    static QString cameraStoppedPrefix() { return QStringLiteral("相机已停止工作："); }

signals:
    void statusChanged();

private:
    struct PendingCapture;

    void setStatus(const CameraCaptureStatus &status);
    void configureAndStart(quint64 run);
    // Runs `work` on the session queue unless the controller has gone by then.
    void queueOnSession(std::function<void(CameraBackend &)> work);
    // From the session queue: the status, unless another start() came since `run`.
    void post(quint64 run, const CameraCaptureStatus &status);
    void photoDelivered(const std::shared_ptr<PendingCapture> &capture, const CameraPhoto &photo);
    void captureTimedOut(const std::shared_ptr<PendingCapture> &capture);
    void sessionStopped(const QString &description);

    std::unique_ptr<CameraBackend> m_backend;
    JobPool &m_jobs;
    PhotoSessionStore &m_store;
    Relay m_relay;
    std::shared_ptr<std::atomic<bool>> m_alive;
    CameraCaptureStatus m_status;
    PhotoHandler m_onCapturedPhoto;
    std::chrono::milliseconds m_captureTimeLimit = defaultCaptureTimeLimit;
    quint64 m_run = 0; // start() calls so far: a late answer to an earlier one is dropped
    std::shared_ptr<PendingCapture> m_pending; // the accepted capture awaiting its outcome
    bool m_isConfigured = false; // session queue only; set once, never cleared
};

} // namespace nimbra
