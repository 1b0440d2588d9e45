#pragma once

#include <QString>

namespace nimbra {

// Where the camera of the capture sheet stands. Only a failure carries a text: the whole message
// to show. The sheet has its own texts for "denied" and "unavailable".
struct CameraCaptureStatus {
    enum class Kind {
        failed,
        idle, // nothing started yet
        checkingPermission,
        configuring, // the session is being set up or restarted
        ready, // the session was told to run; a photo may be taken
        capturing, // a photo is being taken and saved
        denied, // the camera may not be used
        unavailable // there is no camera
    };

    Kind kind = Kind::idle;
    QString message; // failed only

    static CameraCaptureStatus failed(const QString &message) { return {Kind::failed, message}; }
    static CameraCaptureStatus idle() { return {Kind::idle, {}}; }
    static CameraCaptureStatus checkingPermission() { return {Kind::checkingPermission, {}}; }
    static CameraCaptureStatus configuring() { return {Kind::configuring, {}}; }
    static CameraCaptureStatus ready() { return {Kind::ready, {}}; }
    static CameraCaptureStatus capturing() { return {Kind::capturing, {}}; }
    static CameraCaptureStatus denied() { return {Kind::denied, {}}; }
    static CameraCaptureStatus unavailable() { return {Kind::unavailable, {}}; }

    // Two failures are equal when their messages are; the other cases only by kind.
    bool operator==(const CameraCaptureStatus &other) const
    {
        return kind == other.kind && (kind != Kind::failed || message == other.message);
    }

    // "ready", "failed(<message>)", ...: for logs and test output.
    QString debugText() const;
};

} // namespace nimbra
