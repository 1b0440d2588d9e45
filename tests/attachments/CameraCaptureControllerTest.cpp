/*
 * Drives a CameraCaptureController against a FakeCamera and checks the statuses it sets, the calls
 * it makes on the session, the photos it hands over and the files left on disk. One table of
 * scripted steps covers the state machine; settle() runs after each step, so the next one meets a
 * finished result. Three further tests need finer control of timing: work still queued when the
 * controller is destroyed, a photo being saved at that moment, and a camera that answers after the
 * time limit. These decide for themselves when queued work and posted events may run.
 */
#include "attachments/CameraCaptureController.h"

#include "FakeCamera.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QImageReader>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace nimbra {
namespace {

using test::FakeCamera;
using test::settle;

// A picture as the camera hands it over, carrying text the photo must not keep.
QImage cameraPicture()
{
    QImage image(640, 480, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    // The value contains "secret", the word StateMachine later looks for in the bytes of the saved
    // file.
    image.setText(QStringLiteral("Location"), QStringLiteral("secret-place"));
    return image;
}

QStringList photoFiles(const PhotoSessionStore &store)
{
    // Hidden files count too, so a leftover with a dot name would be noticed. A folder that does
    // not exist gives an empty list, so cases that never save a photo can expect 0.
    return QDir(store.directory()).entryList(QDir::Files | QDir::Hidden);
}

// The statuses a controller sets, in order, each checked to be set on the main thread.
struct StatusLog {
    // The slot captures this, so a log must stay where it was built: a copy or a moved log would
    // not receive the entries.
    explicit StatusLog(CameraCaptureController &controller)
    {
        QObject::connect(&controller, &CameraCaptureController::statusChanged, &controller,
                         [this, &controller] {
                             EXPECT_EQ(QThread::currentThread(), qApp->thread());
                             // Read inside the slot, so a step that passes through several
                             // statuses leaves an entry for each. A successful start alone adds
                             // checkingPermission, configuring and ready.
                             seen.append(controller.status().debugText());
                         });
    }
    QStringList seen;
};

enum class Act {
    start,
    capture,
    stop,
    discard,
    grant, // the oldest access prompt is answered
    refuse,
    deliverPicture,
    deliverNothing,
    deliverError,
    stopByItself
};

struct Step {
    Act act;
    // Only deliverError and stopByItself pass this on, as the reason the camera gives; the other
    // acts ignore it.
    const char *text = "";
};

TEST(CameraCaptureControllerTest, StateMachine)
{
    // What a successful start sets. A second start sets all three again, even when the session is
    // reused and not configured anew.
    const std::string ready = "checkingPermission configuring ready";
    // The cases fill these fields by position, so the four with defaults can only be left out from
    // the end. A case that needs a late one spells out those before it: the photo that cannot be
    // saved writes 0, 0, true, true to reach brokenFolder.
    struct Case {
        const char *name;
        FakeCamera::Script script;
        std::vector<Step> steps;
        std::string statuses; // every status set, in order
        std::string calls; // the session's calls, in order
        int photos = 0; // photos handed to the owner
        int files = 0; // photo files left in the folder
        bool hook = true; // an owner hook is set
        bool brokenFolder = false; // the photo folder cannot be made
    };
    // A full configuration in call order. A failure cuts it short where it happens: no camera
    // gives "device", a failed input "device input", a refused one "device input canAdd". Once
    // configured, a later start logs isRunning instead, followed by start only if the session had
    // stopped.
    const std::string configure = "device input canAdd add start";
    // The dropped answer, traced: two starts leave two prompts open. The grant answers the first
    // prompt, which belongs to the outdated start, so it sets no status and configures nothing.
    // The refusal answers the second and gives denied. That leaves checkingPermission twice, then
    // denied, and two askAccess calls with no "device" after them.
    const Case cases[] = {
            {"a new controller waits", {}, {}, "", ""},
            {"capture before start does nothing", {}, {{Act::capture}}, "", ""},
            {"authorised: configured and started", {}, {{Act::start}}, ready, configure},
            {"restricted",
             {.authorization = CameraAuthorization::restricted},
             {{Act::start}, {Act::capture}},
             "checkingPermission denied",
             ""},
            {"denied",
             {.authorization = CameraAuthorization::denied},
             {{Act::start}},
             "checkingPermission denied",
             ""},
            {"an unknown authorisation",
             {.authorization = CameraAuthorization::unknown},
             {{Act::start}},
             "checkingPermission failed(无法确认相机权限状态。)",
             ""},
            {"the prompt refused",
             {.authorization = CameraAuthorization::notDetermined},
             {{Act::start}, {Act::capture}, {Act::refuse}},
             "checkingPermission denied",
             "askAccess"},
            {"the prompt granted",
             {.authorization = CameraAuthorization::notDetermined},
             {{Act::start}, {Act::grant}},
             ready,
             "askAccess " + configure},
            {"an answer to an earlier start is dropped",
             {.authorization = CameraAuthorization::notDetermined},
             {{Act::start}, {Act::start}, {Act::grant}, {Act::refuse}},
             "checkingPermission checkingPermission denied",
             "askAccess askAccess"},
            {"no camera",
             {.hasDevice = false},
             {{Act::start}, {Act::capture}},
             "checkingPermission configuring unavailable",
             "device"},
            {"the input cannot be made",
             {.inputError = QStringLiteral("设备忙")},
             {{Act::start}, {Act::capture}},
             "checkingPermission configuring failed(无法启动相机：设备忙)",
             "device input"},
            {"nothing can be added; a retry configures again",
             {.canAdd = false},
             {{Act::start}, {Act::start}},
             "checkingPermission configuring failed(无法连接这台相机。) "
             "checkingPermission configuring failed(无法连接这台相机。)",
             "device input canAdd device input canAdd"},
            {"a start on a running session reuses it",
             {},
             {{Act::start}, {Act::start}},
             ready + ' ' + ready,
             configure + " isRunning"},
            {"stop leaves the status; a start restarts",
             {},
             {{Act::start}, {Act::stop}, {Act::start}},
             ready + ' ' + ready,
             configure + " isRunning stop isRunning start"},
            {"one photo for two presses",
             {},
             {{Act::start}, {Act::capture}, {Act::capture}, {Act::deliverPicture}},
             ready + " capturing ready",
             configure + " capture(jpeg)",
             1,
             1},
            {"no JPEG offered: default settings",
             {.offersJpeg = false},
             {{Act::start}, {Act::capture}, {Act::deliverPicture}},
             ready + " capturing ready",
             configure + " capture(default)",
             1,
             1},
            {"without a hook the photo is kept",
             {},
             {{Act::start}, {Act::capture}, {Act::deliverPicture}},
             ready + " capturing ready",
             configure + " capture(jpeg)",
             0,
             1,
             false},
            {"the camera reports an error",
             {},
             {{Act::start}, {Act::capture}, {Act::deliverError, "镜头被遮挡"}},
             ready + " capturing failed(拍照失败：镜头被遮挡)",
             configure + " capture(jpeg)"},
            {"the camera returns nothing",
             {},
             {{Act::start}, {Act::capture}, {Act::deliverNothing}},
             ready + " capturing failed(相机没有返回可用的照片。)",
             configure + " capture(jpeg)"},
            {"the photo cannot be saved",
             {},
             {{Act::start}, {Act::capture}, {Act::deliverPicture}},
             ready
                     + " capturing failed(无法保存照片：文件无法打开或暂存，请确认它仍在原处，"
                       "并检查剩余磁盘空间。)",
             configure + " capture(jpeg)",
             0,
             0,
             true,
             true},
            {"a camera unplugged while ready",
             {},
             {{Act::start}, {Act::stopByItself, "USB 已断开"}, {Act::capture}},
             ready + " failed(相机已停止工作：USB 已断开)",
             configure},
            {"a camera stopping while capturing ends the capture; its late photo is dropped",
             {},
             {{Act::start}, {Act::capture}, {Act::stopByItself}, {Act::deliverPicture}},
             ready + " capturing failed(相机已断开或停止工作。)",
             configure + " capture(jpeg)"},
            {"after the camera stopped, a retry starts it again",
             {},
             {{Act::start}, {Act::stopByItself}, {Act::start}},
             ready + " failed(相机已断开或停止工作。) " + ready,
             configure + " isRunning start"},
            {"a stop report without a running session changes nothing",
             {.hasDevice = false},
             {{Act::start}, {Act::stopByItself}},
             "checkingPermission configuring unavailable",
             "device"},
            {"a discarded photo ends the capture and leaves no file",
             {},
             {{Act::start}, {Act::capture}, {Act::discard}, {Act::deliverPicture}},
             ready + " capturing ready",
             configure + " capture(jpeg)"},
    };

    // Each case builds its own folder, store, pool, camera and controller, so no session or photo
    // carries over. The controller is declared after the objects it is given and is therefore
    // destroyed before them.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::ScratchHome home;
        const QString base = home.filePath(QStringLiteral("tmp"));
        PhotoSessionStore store(base);
        // A plain file takes the name Nimbra under the store's base, so no folder of that name can
        // be made there. The camera part still succeeds; the case fails only once the picture has
        // to be saved.
        if (c.brokenFolder) {
            QDir().mkpath(base);
            test::writeAll(base + QStringLiteral("/Nimbra"), "a file where the folder belongs");
        }
        JobPool jobs;
        FakeCamera camera(c.script);
        CameraCaptureController controller(camera.makeBackend(), jobs, store);
        StatusLog log(controller);
        QStringList photos;
        if (c.hook) {
            controller.setOnCapturedPhoto([&](const QString &path) {
                EXPECT_EQ(QThread::currentThread(), qApp->thread());
                EXPECT_EQ(controller.status(), CameraCaptureStatus::ready())
                        << "ready is set before the owner hears of the photo";
                photos.append(path);
            });
        }

        for (const Step &step : c.steps) {
            const QString text = QString::fromUtf8(step.text);
            // The camera can answer a capture in three ways. A null image is not an error value,
            // yet it must fail as well, with a message of its own and without a reason from the
            // camera.
            switch (step.act) {
            case Act::start: controller.start(); break;
            case Act::capture: controller.capture(); break;
            case Act::stop: controller.stop(); break;
            case Act::discard: controller.discardPendingPhoto(); break;
            case Act::grant: camera.answerAccess(true); break;
            case Act::refuse: camera.answerAccess(false); break;
            case Act::deliverPicture: camera.deliver(cameraPicture()); break;
            case Act::deliverNothing: camera.deliver(QImage()); break;
            case Act::deliverError: camera.deliver(tl::unexpected(text)); break;
            case Act::stopByItself: camera.stopByItself(text); break;
            }
            // Both are needed because a step can start work on either side: configuring on the
            // camera's session, saving on the pool. In the case with two presses the second one
            // therefore finds the status already at capturing, and only one capture(jpeg) is
            // logged.
            settle(camera, jobs);
        }

        // Comparing the joined text makes order, repeats and missing entries all count, and a
        // failure prints the whole sequence.
        EXPECT_EQ(log.seen.join(u' ').toStdString(), c.statuses);
        // The controller is still alive here, so whatever its destruction calls on the session is
        // not part of the expected text.
        EXPECT_EQ(camera.calls().join(u' ').toStdString(), c.calls);
        EXPECT_FALSE(camera.sessionWorkRanOnMainThread());
        // Photos handed over and files on disk are counted apart because they can differ: without
        // a hook the owner gets 0 photos while 1 file stays in the folder.
        EXPECT_EQ(photos.size(), c.photos);
        EXPECT_EQ(photoFiles(store).size(), c.files);
        for (const QString &path : photos) {
            EXPECT_EQ(QFileInfo(path).path(), store.directory());
            // 640 by 480 is the size cameraPicture() makes, so a photo that was scaled on the way
            // would fail here.
            QImageReader reader(path);
            EXPECT_EQ(reader.format(), "jpeg");
            EXPECT_EQ(reader.size(), QSize(640, 480));
            // Searches the raw bytes, so the text is found wherever in the file it might have been
            // written.
            EXPECT_FALSE(test::readAll(path).contains("secret")) << "the picture's text is kept";
        }
    }
}

TEST(CameraCaptureControllerTest, WorkQueuedForAControllerThatWentDoesNothing)
{
    test::ScratchHome home;
    PhotoSessionStore store(home.filePath(QStringLiteral("tmp")));
    JobPool jobs;
    FakeCamera camera;
    auto controller = std::make_unique<CameraCaptureController>(camera.makeBackend(), jobs, store);
    // Must come before start(), or the configuration could run before the controller is destroyed.
    camera.hold();
    controller->start();
    controller->stop();
    // The start got past the permission check and now waits in the held queue. The stop queued
    // behind it leaves the status alone.
    EXPECT_EQ(controller->status(), CameraCaptureStatus::configuring());
    controller.reset(); // lets the held queue go, then ends it
    EXPECT_FALSE(camera.backendAlive());
    // Neither the queued start nor the queued stop may reach the session, although the queue was
    // let go during destruction.
    EXPECT_EQ(camera.calls(), QStringList());
    // Delivers what the queue may have posted to the main thread, which must cope with the
    // controller being gone.
    QCoreApplication::sendPostedEvents();
}

TEST(CameraCaptureControllerTest, APhotoSavedForAControllerThatWentIsRemoved)
{
    test::ScratchHome home;
    PhotoSessionStore store(home.filePath(QStringLiteral("tmp")));
    JobPool jobs;
    FakeCamera camera;
    auto controller = std::make_unique<CameraCaptureController>(camera.makeBackend(), jobs, store);
    int photos = 0;
    controller->setOnCapturedPhoto([&](const QString &) { ++photos; });
    controller->start();
    // Settling is right here, since the session must be ready before a capture is accepted. After
    // the picture is delivered it would be wrong: the save could finish and come back while the
    // controller still exists.
    settle(camera, jobs);
    controller->capture();
    camera.deliver(cameraPicture());
    QCoreApplication::sendPostedEvents(); // the picture reaches the controller: saving starts
    controller.reset(); // before the saved photo comes back
    // The save has to be over before the folder is checked; an empty folder would otherwise prove
    // only that nothing had been written yet.
    jobs.waitForAll(std::chrono::minutes(1));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(photos, 0);
    EXPECT_EQ(photoFiles(store), QStringList());
}

TEST(CameraCaptureControllerTest, ACameraThatNeverAnswersEndsTheCaptureInAFailure)
{
    test::ScratchHome home;
    PhotoSessionStore store(home.filePath(QStringLiteral("tmp")));
    JobPool jobs;
    FakeCamera camera;
    CameraCaptureController controller(camera.makeBackend(), jobs, store);
    StatusLog log(controller);
    int photos = 0;
    controller.setOnCapturedPhoto([&](const QString &) { ++photos; });
    // One millisecond lets the limit pass almost at once. It is set before capture(), the call
    // whose wait it bounds.
    controller.setCaptureTimeLimit(std::chrono::milliseconds(1));
    controller.start();
    settle(camera, jobs);
    controller.capture();
    const auto timedOut
            = CameraCaptureStatus::failed(QStringLiteral("拍照失败：相机没有及时返回照片。"));
    // Asserted, because the late answer and the retry below mean nothing unless the capture has
    // timed out first.
    ASSERT_TRUE(test::waitUntil([&] { return controller.status() == timedOut; }));

    // The late answer reaches no one.
    camera.deliver(cameraPicture());
    settle(camera, jobs);
    EXPECT_EQ(controller.status(), timedOut);
    EXPECT_EQ(photos, 0);
    EXPECT_EQ(photoFiles(store), QStringList());

    // A retry takes photos again.
    controller.setCaptureTimeLimit(std::chrono::minutes(10));
    controller.start();
    settle(camera, jobs);
    controller.capture();
    camera.deliver(cameraPicture());
    ASSERT_TRUE(test::waitUntil([&] { return photos == 1; }, 60000));
    EXPECT_EQ(controller.status(), CameraCaptureStatus::ready());
    // The late picture left no trace: the failure is followed directly by the checkingPermission
    // of the retry.
    EXPECT_EQ(log.seen.join(u' '),
              u"checkingPermission configuring ready capturing "
              u"failed(拍照失败：相机没有及时返回照片。) "
              u"checkingPermission configuring ready capturing ready");
}

} // namespace
} // namespace nimbra
