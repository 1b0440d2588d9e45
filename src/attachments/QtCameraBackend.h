#pragma once

#include "attachments/CameraBackend.h"

#include <memory>

namespace nimbra {

// The computer's default camera through Qt Multimedia. The session queue is the event loop of a
// thread of the backend's own, in order; Qt's capture objects are made there, so they belong to
// that thread and the main thread does none of the session's work. Photo requests go through the
// same queue. The live picture reaches the main thread's sink one frame at a time: a frame that
// arrives while the previous one is still on its way replaces it.
//
// Linux has no camera permission of its own: access counts as granted, except when the default
// camera's device node exists but may not be opened by this user (then "denied"). Without any
// camera the configuration finds no default device.
//
// Every photo request ends in one delivery: a picture, or an error when the camera cannot take it
// now, refuses it or stops before it is taken.
class QtCameraBackend final : public CameraBackend {
public:
    QtCameraBackend();
    ~QtCameraBackend() override;

    CameraAuthorization authorizationStatus() override;
    void requestAccess(std::function<void(bool granted)> answer) override;
    void runOnSessionQueue(std::function<void()> work) override;
    void setVideoSink(QVideoSink *sink) override;
    void setStopHandler(std::function<void(const QString &description)> handler) override;
    bool offersJpeg() override;
    void capture(CameraPhotoFormat format, std::function<void(CameraPhoto)> delivered) override;

    bool hasDefaultDevice() override;
    std::optional<QString> createInput() override;
    bool canAddInputAndOutput() override;
    void addInputAndOutput() override;
    void startRunning() override;
    bool isRunning() override;
    void stopRunning() override;

    // True when `id` names a device node that exists but that this user may not open for
    // reading and writing. Camera ids that are no device paths are never denied.
    static bool isDeniedDevicePath(const QString &id);

private:
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};

} // namespace nimbra
