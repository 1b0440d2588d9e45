/*
 * Checks permission, grabs the screen, encodes it in memory and only then claims the folder and
 * writes the file, so a failed grab or encoding creates no captures folder. Each step returns
 * early with its own error. The grabber and the base folder are injected functions, called anew
 * for each capture.
 */
#include "assistant/ScreenCapturer.h"

#include "platform/Codecs.h"
#include "platform/FileOps.h"
#include "platform/Paths.h"

#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImageWriter>
#include <QPixmap>
#include <QScreen>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbra {

namespace {

// On Qt's scale of 0 to 100.
constexpr int jpegQuality = 90;

// Returns an empty array on failure, dropping partial output; the caller takes empty as a failed
// capture.
QByteArray encodeJpeg(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(jpegQuality);
    if (!writer.write(image))
        return {};
    return bytes;
}

// Made 0700 the first time; afterwards used as it is, but only when it is a real folder of ours,
// so a link or someone else's folder in its place never receives a picture of the screen.
tl::expected<void, FileSystemError> claimCaptureFolder(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    // Creating first and examining afterwards leaves no gap between a check for existence and the
    // creation.
    if (::mkdir(native.constData(), 0700) == 0)
        return {};
    if (errno != EEXIST)
        return tl::unexpected(fileSystemError("mkdir", path, errno));
    struct stat info { };
    // Unlike stat, lstat describes a link itself, so a link to a folder fails the directory test
    // below.
    if (::lstat(native.constData(), &info) != 0)
        return tl::unexpected(fileSystemError("lstat", path, errno));
    // The calls have succeeded by now and set no errno, so this refusal and the next supply a
    // fitting code themselves.
    if (!S_ISDIR(info.st_mode))
        return tl::unexpected(fileSystemError("mkdir", path, ENOTDIR));
    if (info.st_uid != ::getuid())
        return tl::unexpected(fileSystemError("mkdir", path, EACCES));
    return {};
}

} // namespace

ScreenCapturer::Grabber ScreenCapturer::primaryScreenGrabber()
{
    return [] {
        // Looked up at each grab, so a change of main screen is followed. Window 0 means the
        // entire screen.
        QScreen *screen = QGuiApplication::primaryScreen();
        return screen ? screen->grabWindow(0).toImage() : QImage();
    };
}

ScreenCapturer::ScreenCapturer(ComputerPermissionStore permissions, Grabber grab, BaseFolder base)
    : m_permissions(std::move(permissions)), m_grab(std::move(grab)), m_base(std::move(base))
{
    // Calling an empty std::function throws, so the default argument is replaced here, before any
    // capture.
    if (!m_base)
        m_base = &paths::privateTempFolder;
}

tl::expected<QString, ScreenCaptureFailure> ScreenCapturer::captureCurrentScreen() const
{
    if (!m_permissions.requestScreenCaptureIfNeeded())
        return tl::unexpected(LocalIntegrationError::screenRecordingPermissionRequired());
    const QImage image = m_grab();
    if (image.isNull())
        return tl::unexpected(LocalIntegrationError::screenCaptureFailed());
    const QByteArray jpeg = encodeJpeg(image);
    if (jpeg.isEmpty())
        return tl::unexpected(LocalIntegrationError::screenCaptureFailed());

    const auto base = m_base();
    if (!base)
        return tl::unexpected(base.error());
    const QString folder = *base + u'/' + folderName();
    if (auto claimed = claimCaptureFolder(folder); !claimed)
        return tl::unexpected(claimed.error());
    // A fresh UUID for each capture keeps earlier pictures, which messages still point at, from
    // being overwritten.
    const QString path = folder + QStringLiteral("/screen-") + codec::uuidString(codec::newUuid())
            + QStringLiteral(".jpg");
    if (auto written = files::atomicWrite(path, jpeg, 0600); !written)
        return tl::unexpected(written.error());
    return path;
}

} // namespace nimbra
