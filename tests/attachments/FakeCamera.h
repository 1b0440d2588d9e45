#pragma once

#include "attachments/CameraBackend.h"
#include "platform/JobPool.h"

#include <QImage>
#include <QStringList>

#include <memory>
#include <optional>

class QVideoSink;

namespace nimbra::test {

// A camera that does what its script says. Its session work runs on a worker thread of its own,
// as a real session queue does, and everything it answers comes from other threads than the main
// one. The test keeps the FakeCamera; the controller owns the backend it makes.
// What a fake camera answers. (Outside the class: a nested type with member initialisers cannot be
// a default argument of its own class.)
struct FakeCameraScript {
    CameraAuthorization authorization = CameraAuthorization::authorized;
    bool hasDevice = true;
    std::optional<QString> inputError;
    bool canAdd = true;
    bool offersJpeg = true;
};

class FakeCamera {
public:
    using Script = FakeCameraScript;

    explicit FakeCamera(Script script = {});
    ~FakeCamera();

    // The one backend of this camera.
    std::unique_ptr<CameraBackend> makeBackend();

    // Answers the oldest open access request, from another thread.
    void answerAccess(bool granted);
    // Answers the oldest open photo request, from another thread.
    void deliver(const CameraPhoto &photo);
    // The session stops by itself (unplugged), reported from another thread.
    void stopByItself(const QString &description);
    // Holds the session queue until release(): what is queued meanwhile waits.
    void hold();
    void release();
    // Waits until the session queue has run what it holds (at once while it is held or when the
    // backend is gone).
    void drain();
    // Shows a frame in the sink the session was given, as the camera's thread would.
    void showFrame(const QImage &image);

    // The session's calls in order: askAccess, device, input, canAdd, add, start, isRunning,
    // stop, capture(jpeg), capture(default).
    QStringList calls() const;
    // Whether any session call ran on the main thread.
    bool sessionWorkRanOnMainThread() const;
    bool isRunning() const;
    bool backendAlive() const;
    QVideoSink *sink() const;
    int sinkBindings() const; // setVideoSink calls with a sink
    int openCaptures() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// Lets every hop finish: the session queue, the posts to the main thread, the pool's jobs and
// their continuations. Each round takes one more hop; no chain of the camera is longer than four.
void settle(FakeCamera &camera, JobPool &jobs);

} // namespace nimbra::test
