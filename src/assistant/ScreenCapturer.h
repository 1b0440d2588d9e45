#pragma once

#include "assistant/ComputerPermissionStore.h"
#include "assistant/LocalIntegrationError.h"
#include "platform/Errors.h"

#include <QImage>
#include <QString>

#include <tl/expected.hpp>

#include <functional>

namespace nimbra {

// Takes a picture of the main screen for a request that asks about what is on it, and keeps it as
// a JPEG file in a folder of the user's private temporary folder, where no other user can read it.
// The files stay: the messages that carry them point at them.
//
// GUI thread only (the screen is grabbed through Qt's screen, which lives there).
class ScreenCapturer {
public:
    // The whole main screen, unscaled, or a null image.
    using Grabber = std::function<QImage()>;
    // The folder the captures' folder is made in.
    using BaseFolder = std::function<tl::expected<QString, FileSystemError>()>;

    static QString folderName() { return QStringLiteral("Nimbra Screen Captures"); }
    static Grabber primaryScreenGrabber();

    explicit ScreenCapturer(ComputerPermissionStore permissions,
                            Grabber grab = primaryScreenGrabber(), BaseFolder base = {});

    // The new file's path: "<folder>/screen-<UUID>.jpg".
    tl::expected<QString, ScreenCaptureFailure> captureCurrentScreen() const;

private:
    ComputerPermissionStore m_permissions;
    Grabber m_grab;
    BaseFolder m_base;
};

} // namespace nimbra
