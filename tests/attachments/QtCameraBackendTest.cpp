#include "attachments/QtCameraBackend.h"

#include "attachments/CameraCaptureController.h"
#include "support/TestSupport.h"

#include <QCameraDevice>
#include <QFileInfo>
#include <QMediaDevices>

#include <gtest/gtest.h>

#include <unistd.h>

namespace nimbra {
namespace {

TEST(QtCameraBackendTest, WithoutACameraTheCaptureEndsUnavailable)
{
    if (!QMediaDevices::videoInputs().isEmpty())
        GTEST_SKIP() << "this machine has a camera";
    test::ScratchHome home;
    PhotoSessionStore store(home.filePath(QStringLiteral("tmp")));
    JobPool jobs;
    CameraCaptureController controller(std::make_unique<QtCameraBackend>(), jobs, store);
    QStringList seen;
    QObject::connect(&controller, &CameraCaptureController::statusChanged, &controller,
                     [&] { seen.append(controller.status().debugText()); });
    controller.start();
    ASSERT_TRUE(test::waitUntil(
            [&] { return controller.status() == CameraCaptureStatus::unavailable(); }));
    EXPECT_EQ(seen.join(u' '), u"checkingPermission configuring unavailable");
    controller.capture();
    controller.stop();
    QCoreApplication::processEvents();
    EXPECT_EQ(controller.status(), CameraCaptureStatus::unavailable());
}

TEST(QtCameraBackendTest, OnlyADeviceNodeThatRefusesThisUserIsDenied)
{
    struct Case {
        const char *id;
        bool denied;
    };
    const Case cases[] = {
            {"/dev/null", false}, // a node we may open
            {"/dev/nimbra-no-such-camera", false}, // gone: the configuration finds no camera
            {"usb-Camera_0000-video-index0", false}, // an id that is no path
            {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(QtCameraBackend::isDeniedDevicePath(QString::fromUtf8(c.id)), c.denied) << c.id;
    // A node only root may open (root itself may open every node).
    if (::geteuid() != 0 && QFileInfo::exists(QStringLiteral("/dev/mem"))) {
        EXPECT_TRUE(QtCameraBackend::isDeniedDevicePath(QStringLiteral("/dev/mem")));
    }
}

} // namespace
} // namespace nimbra
