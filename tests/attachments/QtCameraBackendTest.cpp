/*
 * Drives QtCameraBackend three ways: under a CameraCaptureController, under the
 * CameraCaptureSheet, and directly. The first two tests need a machine without a camera and skip
 * themselves elsewhere; the direct ones need no particular hardware. Results arrive later, partly
 * from the backend's own thread, so the tests wait for a condition before they check, and values
 * written on that thread are atomic or guarded by a mutex.
 */
#include "attachments/QtCameraBackend.h"

#include "attachments/CameraCaptureController.h"
#include "attachments/ui/CameraCaptureSheet.h"
#include "support/TestSupport.h"

#include <QCameraDevice>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QThread>
#include <QMediaDevices>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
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
    // Connected before start(), so that the first status is recorded too and the whole sequence
    // can be compared.
    QObject::connect(&controller, &CameraCaptureController::statusChanged, &controller,
                     [&] { seen.append(controller.status().debugText()); });
    controller.start();
    ASSERT_TRUE(test::waitUntil(
            [&] { return controller.status() == CameraCaptureStatus::unavailable(); }));
    EXPECT_EQ(seen.join(u' '), u"checkingPermission configuring unavailable");
    // Neither call may move the controller out of its final status. Processing the events first
    // gives a queued change the chance to show up before the check.
    controller.capture();
    controller.stop();
    QCoreApplication::processEvents();
    EXPECT_EQ(controller.status(), CameraCaptureStatus::unavailable());
}

TEST(QtCameraBackendTest, WithoutACameraTheSheetSaysSoAndGoesWhenClosed)
{
    if (!QMediaDevices::videoInputs().isEmpty())
        GTEST_SKIP() << "this machine has a camera";
    test::ScratchHome home;
    PhotoSessionStore store(home.filePath(QStringLiteral("tmp")));
    JobPool jobs;
    QWidget window;
    // The QPointer turns null once the sheet is destroyed, which is how the last check sees the
    // deletion without touching a dead object.
    QPointer<CameraCaptureSheet> sheet = CameraCaptureSheet::present(
            &window, std::make_unique<QtCameraBackend>(), jobs, store,
            [](const QString &) { ADD_FAILURE() << "no photo without a camera"; });
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    auto *title = sheet->findChild<QLabel *>(QStringLiteral("statusTitle"));
    ASSERT_TRUE(title);
    ASSERT_TRUE(test::waitUntil([&] { return title->text() == u"没有找到可用相机"; }));
    // isVisibleTo() asks whether the button would show with the sheet, so the answer depends on
    // the button's own hiding and not on the window, which is never shown.
    EXPECT_FALSE(sheet->findChild<QWidget *>(QStringLiteral("captureButton"))->isVisibleTo(sheet));

    int finished = 0;
    QObject::connect(sheet, &QDialog::finished, [&] { ++finished; });
    sheet->reject();
    // Checked straight after reject(): the signal comes during the call and once only, while the
    // deletion follows later and has to be waited for.
    EXPECT_EQ(finished, 1);
    ASSERT_TRUE(test::waitUntil([&] { return sheet.isNull(); })) << "the sheet deletes itself";
}

TEST(QtCameraBackendTest, SessionWorkAndPhotoRequestsRunOnAThreadOfItsOwn)
{
    QtCameraBackend backend;
    // Written on the session thread and polled from this one, hence atomic.
    std::atomic<QThread *> sessionThread = nullptr;
    backend.runOnSessionQueue([&] { sessionThread = QThread::currentThread(); });
    ASSERT_TRUE(test::waitUntil([&] { return sessionThread.load() != nullptr; }));
    EXPECT_NE(sessionThread.load(), QCoreApplication::instance()->thread());

    // A request to a session that was never started is answered there, in the queue's order.
    std::mutex mutex;
    QThread *answeredOn = nullptr;
    std::optional<CameraPhoto> answer;
    backend.capture(CameraPhotoFormat::jpeg, [&](CameraPhoto photo) {
        std::lock_guard lock(mutex);
        answeredOn = QThread::currentThread();
        // The thread is stored before the answer and under the same lock, so whoever sees an
        // answer also sees the thread that gave it.
        answer = std::move(photo);
    });
    ASSERT_TRUE(test::waitUntil([&] {
        std::lock_guard lock(mutex);
        return answer.has_value();
    }));
    // Held to the end of the test, since the checks below read both values.
    std::lock_guard lock(mutex);
    EXPECT_EQ(answeredOn, sessionThread.load());
    // Two layers: the optional says that an answer came, the CameraPhoto inside it says whether it
    // holds a photo or an error text.
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error(), QStringLiteral("相机没有在运行。"));
}

TEST(QtCameraBackendTest, OnlyADeviceNodeThatRefusesThisUserIsDenied)
{
    // Being denied takes a node that exists and refuses to open. A missing node, an id that is no
    // path and an empty id all count as not denied.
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
