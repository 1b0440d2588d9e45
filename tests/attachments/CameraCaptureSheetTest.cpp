/*
 * Opens a real CameraCaptureSheet on a FakeCamera and checks what the user sees and what the owner
 * receives. The fixture's open() builds the camera, the controller and the sheet in that order,
 * shows the sheet and settles; the tests then click or press keys, let the camera answer and look
 * up widgets by object name. Status panels, Return, cancelling, retrying, the settings button,
 * transparency and layout each have a test, and a last one saves pictures on request. Tests that
 * open several sheets must reset the old one first, because open() replaces the camera it works
 * with.
 */
#include "attachments/ui/CameraCaptureSheet.h"

#include "FakeCamera.h"
#include "attachments/CameraCaptureController.h"
#include "design/AccessibilitySettings.h"
#include "design/GlassButton.h"
#include "design/GlassSurface.h"
#include "design/Theme.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace nimbra {
namespace {

using test::FakeCamera;

QImage sheetPicture()
{
    QImage image(320, 240, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    return image;
}

class CameraCaptureSheetTest : public ::testing::Test {
protected:
    // Both settings are shared by the whole process. The appearance is set here and not restored
    // in TearDown, so this is also what brings light back after Snapshots, which ends in dark.
    void SetUp() override
    {
        Theme::shared().apply(AppAppearance::light, BrandAccent::teal);
        AccessibilitySettings::shared().setReduceTransparency(false);
    }
    // Runs even when a test stops early on a failed assertion, so reduced transparency cannot leak
    // into tests outside this fixture.
    void TearDown() override { AccessibilitySettings::shared().setReduceTransparency(false); }

    // Opens a sheet on a camera of `script`; `before` runs once the camera exists.
    CameraCaptureSheet &open(FakeCamera::Script script = {},
                             std::function<void()> openCameraSettings = {},
                             const std::function<void()> &before = {})
    {
        // Assigning here destroys the previous camera, which is why the loops call sheet.reset()
        // at the end of each round.
        camera = std::make_unique<FakeCamera>(script);
        // The fixture keeps no pointer to the controller; tests reach it through sheet->camera().
        auto *controller = new CameraCaptureController(camera->makeBackend(), jobs, store);
        // The sheet does not exist yet, so a hold() placed here is in force before the sheet can
        // start the camera.
        if (before)
            before();
        sheet = std::make_unique<CameraCaptureSheet>(
                controller,
                [this](const QString &path) {
                    captured.append(path);
                    // Noted at the moment of the call, since the sheet is already closed by the
                    // time a test can look.
                    visibleWhenCaptured = sheet->isVisible();
                },
                std::move(openCameraSettings));
        // QDialog::open() returns at once, whereas exec() would block the test in its own event
        // loop.
        sheet->open();
        settle();
        return *sheet;
    }

    void settle() { test::settle(*camera, jobs); }

    // Searches the whole tree below the sheet. The type counts as well as the name: a widget with
    // the right name but another class is reported as missing.
    template<typename T = QWidget>
    T *child(const char *name) const
    {
        T *found = sheet->findChild<T *>(QString::fromUtf8(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    QString panelTitle() const { return child<QLabel>("statusTitle")->text(); }
    // isVisibleTo() asks about the widget and its parents up to the sheet, so the answer does not
    // depend on the sheet itself being on screen.
    bool shows(const char *name) const { return child(name)->isVisibleTo(sheet.get()); }
    int photoRequests() const
    {
        // The open bracket matches both forms the camera logs, capture(jpeg) and capture(default).
        return int(camera->calls().filter(QStringLiteral("capture(")).size());
    }
    QStringList photoFiles() const
    {
        return QDir(store.directory()).entryList(QDir::Files | QDir::Hidden);
    }

    // Order matters: the store's initialiser reads home, and members are destroyed in reverse, so
    // a sheet still open at the end goes before the camera, the pool and the store.
    test::ScratchHome home;
    PhotoSessionStore store{home.filePath(QStringLiteral("tmp"))};
    JobPool jobs;
    std::unique_ptr<FakeCamera> camera;
    std::unique_ptr<CameraCaptureSheet> sheet;
    QStringList captured;
    bool visibleWhenCaptured = false;
};

TEST_F(CameraCaptureSheetTest, ShowsAPanelOrThePreviewForEveryStatus)
{
    struct Case {
        const char *name;
        FakeCamera::Script script;
        bool holdSession; // the configuration waits
        bool capture;
        const char *status;
        const char *title; // of the panel; empty: the preview
        const char *detail;
        bool spinner;
        const char *action; // the panel's button; empty: none
        const char *captureText; // empty: no capture button
    };
    // The checking case stays as it is because nobody answers its access prompt; the configuring
    // case because its session is held. For capturing, the picture is simply never delivered.
    const Case cases[] = {
            {"checking",
             {.authorization = CameraAuthorization::notDetermined},
             false,
             false,
             "checkingPermission",
             "正在准备相机…",
             "相机画面只在这台电脑上处理。",
             true,
             "",
             ""},
            {"configuring",
             {},
             true,
             false,
             "configuring",
             "正在准备相机…",
             "相机画面只在这台电脑上处理。",
             true,
             "",
             ""},
            {"ready", {}, false, false, "ready", "", "", false, "", "拍摄照片"},
            {"capturing", {}, false, true, "capturing", "", "", false, "", "正在拍摄…"},
            {"denied",
             {.authorization = CameraAuthorization::denied},
             false,
             false,
             "denied",
             "相机权限已关闭",
             "当前用户没有使用相机设备的权限。请在系统中允许使用相机（例如将当前用户加入 video "
             "组）后重新打开此窗口。",
             false,
             "打开系统设置",
             ""},
            {"unavailable",
             {.hasDevice = false},
             false,
             false,
             "unavailable",
             "没有找到可用相机",
             "请连接相机后再试，或选择一张本地照片。",
             false,
             "",
             ""},
            {"failed",
             {.inputError = QStringLiteral("设备 & 驱动忙")},
             false,
             false,
             "failed(无法启动相机：设备 & 驱动忙)",
             "无法使用相机",
             "无法启动相机：设备 & 驱动忙",
             false,
             "重试",
             ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The settings callback does nothing but has to be there: without one, the denied panel
        // offers no button.
        open(
                c.script, [] {},
                [&] {
                    if (c.holdSession)
                        camera->hold();
                });
        if (c.capture) {
            sheet->camera().capture();
            settle();
        }
        EXPECT_EQ(sheet->camera().status().debugText(), QString::fromUtf8(c.status));

        const bool panel = *c.title != 0;
        EXPECT_EQ(shows("statusPanel"), panel);
        EXPECT_EQ(shows("cameraPreview"), !panel);
        if (panel) {
            EXPECT_EQ(panelTitle(), QString::fromUtf8(c.title));
            EXPECT_EQ(child<QLabel>("statusDetail")->text(), QString::fromUtf8(c.detail));
            // The detail can carry words from the camera, such as "设备 & 驱动忙" in the failed case. A
            // label left to guess the format could take such text for markup.
            EXPECT_EQ(child<QLabel>("statusDetail")->textFormat(), Qt::PlainText);
            EXPECT_EQ(child("statusPanel")->accessibleName(), QString::fromUtf8(c.title));
            EXPECT_EQ(shows("statusSpinner"), c.spinner);
            // The spinner and the symbol share one role, so exactly one of them shows in a panel.
            EXPECT_EQ(shows("statusSymbol"), !c.spinner);
            EXPECT_EQ(shows("statusAction"), *c.action != 0);
            if (*c.action) {
                EXPECT_EQ(child<QPushButton>("statusAction")->accessibleName(),
                          QString::fromUtf8(c.action));
            }
        }
        EXPECT_EQ(shows("capturingTag"), QByteArray(c.name) == "capturing");

        EXPECT_EQ(shows("captureButton"), *c.captureText != 0);
        if (*c.captureText) {
            auto *button = child<GlassButton>("captureButton");
            EXPECT_EQ(button->text(), QString::fromUtf8(c.captureText));
            // While capturing, the button stays visible with another text but is disabled, so a
            // click cannot ask for a second photo.
            EXPECT_EQ(button->isEnabled(), QByteArray(c.name) == "ready");
            // The accessible name is the same in both cases, although the visible text changes to
            // "正在拍摄…" during a capture.
            EXPECT_EQ(button->accessibleName(), u"拍摄照片");
            EXPECT_EQ(button->symbol(), u"camera.fill");
        }
        // Undoes the hold of the configuring case, so its waiting work can go on before the sheet
        // is destroyed.
        camera->release();
        sheet.reset();
    }
}

TEST_F(CameraCaptureSheetTest, ReturnTakesOnePhotoOnlyWhenReady)
{
    struct Case {
        const char *name;
        FakeCamera::Script script;
        int presses;
        int requests;
    };
    // No picture is delivered, so in the first case the status stays at capturing after one press:
    // 2 presses, 1 request. In the other two the panel replaces the capture button and Return must
    // request nothing.
    const Case cases[] = {
            {"ready", {}, 2, 1}, // the second press finds it capturing
            {"unavailable", {.hasDevice = false}, 1, 0},
            {"failed", {.canAdd = false}, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open(c.script);
        for (int press = 0; press < c.presses; ++press) {
            // Return on the focused "取消" reaches the sheet, which presses its default button.
            QTest::keyClick(child("cancelButton"), Qt::Key_Return);
            // Settles between presses, so the second one meets the capturing status and not a
            // capture that is still being set up.
            settle();
        }
        // open() made a new camera for this case, so the count starts from zero each time.
        EXPECT_EQ(photoRequests(), c.requests);
        EXPECT_TRUE(sheet->isVisible()) << "Return never closes the sheet";
        sheet.reset();
    }
}

TEST_F(CameraCaptureSheetTest, APhotoGoesToTheOwnerThenTheSheetCloses)
{
    open();
    child<QPushButton>("captureButton")->click();
    settle();
    // The click alone neither closes the sheet nor hands anything over; both wait for the picture.
    EXPECT_EQ(sheet->camera().status(), CameraCaptureStatus::capturing());
    camera->deliver(sheetPicture());
    settle();

    ASSERT_EQ(captured.size(), 1);
    EXPECT_EQ(QFileInfo(captured.first()).path(), store.directory());
    EXPECT_TRUE(visibleWhenCaptured) << "the owner hears of the photo before the sheet closes";
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(sheet->result(), QDialog::Accepted);
    // Only the last two calls matter here: closing the sheet asks whether the session runs and
    // then stops it.
    EXPECT_EQ(camera->calls().mid(camera->calls().size() - 2),
              QStringList({QStringLiteral("isRunning"), QStringLiteral("stop")}));
    EXPECT_FALSE(camera->isRunning());
}

TEST_F(CameraCaptureSheetTest, CancelClosesInEveryStatusAndALatePhotoIsDropped)
{
    struct Case {
        const char *name;
        FakeCamera::Script script;
        bool capture;
        bool escape; // else the button
    };
    // Both ways of closing are spread over the statuses, and capturing is tried with each, since
    // only there can a photo still be on its way.
    const Case cases[] = {
            {"checking", {.authorization = CameraAuthorization::notDetermined}, false, true},
            {"unavailable", {.hasDevice = false}, false, false},
            {"failed", {.canAdd = false}, false, true},
            {"ready", {}, false, false},
            {"capturing, by the button", {}, true, false},
            {"capturing, by Escape", {}, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open(c.script);
        if (c.capture) {
            sheet->camera().capture();
            settle();
        }
        if (c.escape)
            QTest::keyClick(sheet.get(), Qt::Key_Escape);
        else
            child<QPushButton>("cancelButton")->click();
        settle();
        // The sheet is closed but not yet destroyed, so its controller can still receive the
        // picture delivered below and has to drop it.
        EXPECT_FALSE(sheet->isVisible());
        EXPECT_EQ(sheet->result(), QDialog::Rejected);
        EXPECT_FALSE(camera->isRunning());

        // The photo that was on its way when the user cancelled.
        camera->deliver(sheetPicture());
        settle();
        // The list is never cleared between cases, so an empty one also shows that no earlier case
        // handed over a photo late.
        EXPECT_EQ(captured, QStringList());
        EXPECT_EQ(photoFiles(), QStringList());
        sheet.reset();
    }
}

TEST_F(CameraCaptureSheetTest, RetryStartsAgainInTheOpenSheet)
{
    open({.canAdd = false});
    EXPECT_EQ(panelTitle(), u"无法使用相机");
    // Keeps the retry from finishing, so the preparing panel can be seen. Without it the same
    // failure could return before the title is read.
    camera->hold();
    child<QPushButton>("statusAction")->click();
    // Read without settling: the click itself has to switch the panel.
    EXPECT_EQ(panelTitle(), u"正在准备相机…");
    EXPECT_TRUE(sheet->isVisible());
    camera->release();
    settle();
    EXPECT_EQ(panelTitle(), u"无法使用相机");
    // The camera still refuses the input, so the retry runs the same three calls once more and
    // fails at the same place.
    EXPECT_EQ(camera->calls().join(u' '), u"device input canAdd device input canAdd");
}

TEST_F(CameraCaptureSheetTest, TheSettingsButtonOnlyOpensTheSettings)
{
    int opened = 0;
    open({.authorization = CameraAuthorization::denied}, [&] { ++opened; });
    child<QPushButton>("statusAction")->click();
    settle();
    EXPECT_EQ(opened, 1);
    // Opening the settings does not check the permission again, so the sheet stays on the denied
    // panel.
    EXPECT_EQ(sheet->camera().status(), CameraCaptureStatus::denied());
    EXPECT_EQ(panelTitle(), u"相机权限已关闭");
    EXPECT_TRUE(sheet->isVisible());
    sheet.reset();

    open({.authorization = CameraAuthorization::denied}); // nowhere to send the user
    EXPECT_FALSE(shows("statusAction"));
}

TEST_F(CameraCaptureSheetTest, ReduceTransparencyMakesTheAreaOpaqueButNotTheTag)
{
    open();
    // The tag is shown only while capturing, so a capture has to be under way before its pixels
    // can be sampled.
    sheet->camera().capture();
    settle();
    QWidget *content = child("cameraContent");
    QWidget *tag = child("capturingTag");
    // Samples two points in the sheet's coordinates: one in the middle of the content, 30 pixels
    // above its bottom edge, and one 5 pixels inside the tag's left edge at half its height.
    const auto pixels = [&] {
        const QImage image = sheet->grab().toImage();
        const QPoint inArea
                = content->mapTo(sheet.get(), QPoint(content->width() / 2, content->height() - 30));
        const QPoint inTag = tag->mapTo(sheet.get(), QPoint(5, tag->height() / 2));
        return std::pair(image.pixelColor(inArea), image.pixelColor(inTag));
    };
    const ThemeColors &colors = Theme::shared().colors();

    const auto [translucentArea, translucentTag] = pixels();
    // Checked before the switch as well; otherwise an area that was always opaque would pass the
    // test.
    EXPECT_NE(translucentArea, colors.controlBackground);
    AccessibilitySettings::shared().setReduceTransparency(true);
    // No events are processed after the switch, so the new setting must already be in effect when
    // grab() paints the sheet.
    const auto [opaqueArea, opaqueTag] = pixels();
    EXPECT_EQ(opaqueArea, colors.controlBackground);
    EXPECT_NE(opaqueTag, colors.controlBackground) << "the tag keeps its material";
}

TEST_F(CameraCaptureSheetTest, TheContentTakesTheHeightBetweenHeaderAndButton)
{
    struct Case {
        const char *name;
        FakeCamera::Script script;
        bool button;
    };
    const Case cases[] = {{"ready", {}, true}, {"unavailable", {.hasDevice = false}, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open(c.script);
        EXPECT_EQ(sheet->minimumSize(), QSize(560, 480));
        sheet->resize(sheet->minimumSize());
        // Lets the layout act on the new size before any geometry is read.
        QCoreApplication::processEvents();
        const QRect content = child("cameraContent")->geometry();
        const QRect cancel = child("cancelButton")->geometry();
        EXPECT_EQ(content.left(), 20);
        // QRect::right() is the last pixel inside, left + width - 1. With a sheet 560 wide and
        // margins of 20 the content covers 20 to 539, and 560 - 21 = 539.
        EXPECT_EQ(content.right(), sheet->width() - 21);
        // bottom() is also the last pixel inside, so adding 1 gives the first free row and 16 the
        // gap below the header.
        EXPECT_EQ(content.top(), cancel.bottom() + 1 + 16);
        if (c.button) {
            QWidget *captureButton = child("captureButton");
            // geometry() is relative to the direct parent, so the button is mapped to the sheet
            // before it is compared with the content.
            const QRect button(captureButton->mapTo(sheet.get(), QPoint()), captureButton->size());
            EXPECT_EQ(content.bottom() + 1 + 16, button.top());
            EXPECT_GE(button.width(), 112);
        } else {
            // Without a capture button the content reaches down to the bottom margin: at a height
            // of 480 its last row is 459.
            EXPECT_EQ(content.bottom(), sheet->height() - 21);
        }
        sheet.reset();
    }
}

// Pictures of the sheet for a person to look at: NIMBRA_SNAPSHOTS=<folder>.
TEST_F(CameraCaptureSheetTest, Snapshots)
{
    // The folder must already exist, because saving a pixmap does not create one.
    const QString folder = qEnvironmentVariable("NIMBRA_SNAPSHOTS");
    if (folder.isEmpty())
        GTEST_SKIP() << "NIMBRA_SNAPSHOTS is not set";
    struct Look {
        const char *name;
        FakeCamera::Script script;
        bool capture;
        bool timesOut = false; // the camera never delivers the photo
    };
    // Six looks in two appearances give twelve pictures. The timed-out look gets its 1 ms limit
    // after opening but before the capture it applies to.
    const Look looks[] = {
            {"preparing", {.authorization = CameraAuthorization::notDetermined}, false},
            {"capturing", {}, true},
            {"denied", {.authorization = CameraAuthorization::denied}, false},
            {"unavailable", {.hasDevice = false}, false},
            {"failed", {.inputError = QStringLiteral("Device or resource busy")}, false},
            {"capture-timed-out", {}, true, true},
    };
    for (const AppAppearance appearance : {AppAppearance::light, AppAppearance::dark}) {
        // Applied before open(), so each sheet is built in the appearance it is pictured in.
        Theme::shared().apply(appearance, BrandAccent::teal);
        for (const Look &look : looks) {
            open(look.script, [] {});
            // A plain coloured frame stands for the live picture, so the preview has something to
            // show behind the capturing tag.
            QImage frame(640, 480, QImage::Format_RGB32);
            frame.fill(QColor(70, 110, 140));
            camera->showFrame(frame);
            if (look.timesOut)
                sheet->camera().setCaptureTimeLimit(std::chrono::milliseconds(1));
            if (look.capture)
                sheet->camera().capture();
            settle();
            if (look.timesOut) {
                // Settling does not wait for the time limit, so the failure is awaited before the
                // picture is taken.
                EXPECT_TRUE(test::waitUntil([&] {
                    return sheet->camera().status().kind == CameraCaptureStatus::Kind::failed;
                }));
            }
            // The name joins look and appearance, for example camera-denied-dark.png, so no
            // picture overwrites another.
            sheet->grab().save(folder + QStringLiteral("/camera-") + QString::fromUtf8(look.name)
                               + (appearance == AppAppearance::dark
                                          ? QStringLiteral("-dark.png")
                                          : QStringLiteral("-light.png")));
            sheet.reset();
        }
    }
}

} // namespace
} // namespace nimbra
