#pragma once

#include "platform/Errors.h"

#include <QString>

#include <variant>

namespace nimbra {

// Why the computer assistant could not see the screen or a window. Equal by case alone.
struct LocalIntegrationError {
    enum class Kind {
        screenRecordingPermissionRequired,
        screenCaptureFailed,
        weChatWindowUnavailable,
        noVisibleText
    };
    Kind kind = Kind::screenCaptureFailed;

    static LocalIntegrationError screenRecordingPermissionRequired()
    {
        return {Kind::screenRecordingPermissionRequired};
    }
    static LocalIntegrationError screenCaptureFailed() { return {Kind::screenCaptureFailed}; }
    static LocalIntegrationError weChatWindowUnavailable()
    {
        return {Kind::weChatWindowUnavailable};
    }
    static LocalIntegrationError noVisibleText() { return {Kind::noVisibleText}; }

    // What the user sees; always present.
    QString description() const;
    bool operator==(const LocalIntegrationError &) const = default;
};

// The text recognition engine could not run (its language data missing, say).
struct TextRecognitionError {
    QString reason; // for the log

    static QString description() { return QStringLiteral("文字识别暂时无法使用，请稍后重试。"); }
    bool operator==(const TextRecognitionError &) const = default;
};

// A screen capture fails for want of permission or an image, or in the file system underneath.
using ScreenCaptureFailure = std::variant<LocalIntegrationError, FileSystemError>;
QString description(const ScreenCaptureFailure &failure);

// A window reading fails for want of permission, a window or text, or in the recognition engine.
using WindowReadingFailure = std::variant<LocalIntegrationError, TextRecognitionError>;
QString description(const WindowReadingFailure &failure);

} // namespace nimbra
