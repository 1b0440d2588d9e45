#pragma once

#include <QImage>
#include <QString>

#include <tl/expected.hpp>

#include <functional>
#include <optional>

class QVideoSink;

namespace nimbra {

// Whether this program may use the camera.
enum class CameraAuthorization {
    notDetermined, // the user has not been asked yet
    restricted,
    denied,
    authorized,
    unknown // an answer the controller does not know
};

// What a photo request asks of the camera: its own JPEG when it offers one, else its default.
enum class CameraPhotoFormat { jpeg, platformDefault };

// One photo as the camera delivered it: the picture (null when the camera gave nothing usable),
// or the camera's description of why it could not take it.
using CameraPhoto = tl::expected<QImage, QString>;

// A camera and its capture session, as the capture controller drives it. The real one is Qt
// Multimedia's; tests drive the controller through a fake.
//
// Threads: the operations marked "main" are called on the main thread. The session operations are
// called only from work given to runOnSessionQueue(), which runs in order on the thread that owns
// the session. Answers, deliveries and stop reports may come on any thread.
//
// Once the destructor has begun, no answer, delivery or report is made and no queued work runs;
// the destructor returns only after session work already running has ended.
class CameraBackend {
public:
    virtual ~CameraBackend();

    // main
    virtual CameraAuthorization authorizationStatus() = 0;
    // main; asks the user, then answers once whether access was granted.
    virtual void requestAccess(std::function<void(bool granted)> answer) = 0;
    // main, or from the session queue itself; runs `work` after everything queued before it.
    virtual void runOnSessionQueue(std::function<void()> work) = 0;
    // main; where the live picture goes (none: nowhere).
    virtual void setVideoSink(QVideoSink *sink) = 0;
    // main, before anything else; told, with the camera's description where it gives one, when the
    // session stops without being asked to (the camera was unplugged or failed).
    virtual void setStopHandler(std::function<void(const QString &description)> handler) = 0;

    // main: whether photo requests may ask for the camera's JPEG.
    virtual bool offersJpeg() = 0;
    // main: takes one photo; `delivered` is called exactly once for the request.
    virtual void capture(CameraPhotoFormat format, std::function<void(CameraPhoto)> delivered) = 0;

    // session queue
    virtual bool hasDefaultDevice() = 0;
    // Opens the default device as the session's input-to-be; the failure's description otherwise.
    virtual std::optional<QString> createInput() = 0;
    virtual bool canAddInputAndOutput() = 0;
    // Adds the input and the photo output to the session.
    virtual void addInputAndOutput() = 0;
    virtual void startRunning() = 0;
    virtual bool isRunning() = 0;
    virtual void stopRunning() = 0;
};

} // namespace nimbra
