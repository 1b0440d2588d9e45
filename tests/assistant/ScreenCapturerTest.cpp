// Screen captures kept as JPEG files in a private folder, with a picture given by the test.
#include "assistant/ScreenCapturer.h"

#include "support/RecordingSettingsOpener.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cerrno>

using namespace nimbra;
using nimbra::test::ScratchHome;

namespace {

// Fixes the screen answer to the argument and denies accessibility throughout, so a capture that
// succeeds with this store has done so without the accessibility permission.
ComputerPermissionStore permissions(bool screenCapture)
{
    return ComputerPermissionStore(
            {.accessibilityTrusted = [] { return false; },
             .screenCaptureAllowed = [screenCapture] { return screenCapture; }},
            std::make_shared<test::RecordingSettingsOpener>());
}

// The size is checked again when the saved file is read back, so a change here must be made in the
// first test too.
QImage screenPicture()
{
    QImage picture(320, 200, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    return picture;
}

// Each test gets its own scratch home. The capturer's folder lies below it, so no test sees the
// folder or files of another.
class ScreenCapturerTest : public ::testing::Test {
protected:
    // Returns a new capturer at each call, all of them sharing the same base folder. The base is
    // asked for through a lambda that holds this fixture's address, so a capturer must not outlive
    // the test.
    ScreenCapturer capturer(bool allowed = true, ScreenCapturer::Grabber grab = &screenPicture)
    {
        return ScreenCapturer(permissions(allowed), std::move(grab), [this] {
            return tl::expected<QString, FileSystemError>(m_home.path());
        });
    }
    // Only works out the path. Nothing is created, so a test can put something else in its place
    // before the first capture.
    QString folder() const { return m_home.filePath(ScreenCapturer::folderName()); }

    ScratchHome m_home;
};

} // namespace

TEST_F(ScreenCapturerTest, TwoCapturesAreTwoJpegFilesInOnePrivateFolder)
{
    // Two separate capturers write here: the first has to make the folder and the second finds it
    // already there. The names must differ even so, since neither knows of the other's file.
    const auto first = capturer().captureCurrentScreen();
    const auto second = capturer().captureCurrentScreen();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(test::fileMode(folder()), 0700);
    // The name is "screen-" and a UUID in upper case, in groups of 8, 4, 4, 4 and 12 hexadecimal
    // digits. The anchors reject anything before or after it, such as a temporary suffix left
    // behind.
    const QRegularExpression name(QStringLiteral(
            "^screen-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.jpg$"));
    for (const QString &path : {*first, *second}) {
        EXPECT_EQ(QFileInfo(path).absolutePath(), folder());
        EXPECT_TRUE(name.match(QFileInfo(path).fileName()).hasMatch()) << path.toStdString();
        // The reader looks at the file's data, so other contents under a .jpg name would not pass
        // as a JPEG.
        QImageReader reader(path);
        EXPECT_EQ(reader.format(), "jpeg");
        EXPECT_EQ(reader.size(), QSize(320, 200));
    }
}

TEST_F(ScreenCapturerTest, AnExistingFolderIsUsedAsItIs)
{
    QDir().mkpath(folder());
    // Sets the mode outright, because the one mkpath leaves depends on the process's umask. The
    // group bits make it 0750, which differs from the 0700 of a folder the capturer makes itself.
    QFile::setPermissions(folder(),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                  | QFile::ExeGroup);
    ASSERT_TRUE(capturer().captureCurrentScreen());
    EXPECT_EQ(test::fileMode(folder()), 0750);
}

TEST_F(ScreenCapturerTest, FailuresLeaveNoFile)
{
    // One way to fail. The arrange step runs on the folder's path before the capture, and the
    // presence of error decides which set of checks follows.
    struct Case {
        const char *name;
        bool allowed;
        ScreenCapturer::Grabber grab;
        std::function<void(const QString &folder)> arrange;
        std::optional<LocalIntegrationError> error; // absent: the file system's
        QString text; // what follows "无法读取屏幕："
    };
    const Case cases[] = {
            {"no permission", false, &screenPicture, [](const QString &) {},
             LocalIntegrationError::screenRecordingPermissionRequired(),
             LocalIntegrationError::screenRecordingPermissionRequired().description()},
            {"no picture", true, [] { return QImage(); }, [](const QString &) {},
             LocalIntegrationError::screenCaptureFailed(),
             QStringLiteral("系统没有返回可用的屏幕画面。")},
            {"a link in the folder's place", true, &screenPicture,
             [](const QString &folder) {
                 // The link leads to a real, writable folder. A capturer that followed it would
                 // succeed and leave a JPEG there, which is what the last check of the loop looks
                 // for.
                 QDir().mkpath(folder + QStringLiteral("-elsewhere"));
                 QFile::link(folder + QStringLiteral("-elsewhere"), folder);
             },
             std::nullopt, QStringLiteral("保存屏幕截图时出错。")},
            {"a file in the folder's place", true, &screenPicture,
             [](const QString &folder) { test::writeAll(folder, "x"); }, std::nullopt,
             QStringLiteral("保存屏幕截图时出错。")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new home for each case, so a link or file arranged for one is not in the way of the
        // next. It is declared before the capturer, whose lambda refers to it.
        ScratchHome home;
        const QString folder = home.filePath(ScreenCapturer::folderName());
        c.arrange(folder);
        const ScreenCapturer capturer(permissions(c.allowed), c.grab, [&] {
            return tl::expected<QString, FileSystemError>(home.path());
        });
        const auto capture = capturer.captureCurrentScreen();
        ASSERT_FALSE(capture);
        EXPECT_EQ(description(capture.error()), c.text);
        // These two cases arrange nothing, so a folder found afterwards could only have come from
        // the capturer. Permission and picture must therefore be settled before the folder is
        // made.
        if (c.error) {
            EXPECT_EQ(capture.error(), ScreenCaptureFailure(*c.error));
            EXPECT_FALSE(QFileInfo::exists(folder)) << "no folder without a picture";
        } else {
            EXPECT_TRUE(std::holds_alternative<FileSystemError>(capture.error()));
            // Tells something in the link case alone. With a plain file in the folder's place
            // there is no "-elsewhere" folder, and listing a missing folder gives an empty list.
            EXPECT_TRUE(
                    QDir(folder + QStringLiteral("-elsewhere")).entryList(QDir::Files).isEmpty());
        }
    }
}

TEST_F(ScreenCapturerTest, AFileSystemFailureIsToldAsWhatItMeans)
{
    // A case takes one of two routes: with a code the error is built by hand and only its wording
    // is checked, without one a real capture runs on the given base.
    struct Case {
        const char *name;
        std::function<tl::expected<QString, FileSystemError>()> base;
        std::optional<int> code; // set: the write fails so
        QString text;
    };
    // A path inside the scratch home that is never created, so the capture finds its base missing.
    const QString missing = m_home.filePath(QStringLiteral("gone"));
    const auto home = [this] { return tl::expected<QString, FileSystemError>(m_home.path()); };
    // The codes fall into three groups: EACCES, EPERM and EROFS speak of permission, ENOSPC and
    // EDQUOT of disk space, and EIO gets the general sentence.
    const Case cases[] = {
            {"the temporary folder is gone",
             [missing] { return tl::expected<QString, FileSystemError>(missing); }, std::nullopt,
             QStringLiteral("临时文件夹不存在，无法保存屏幕截图。")},
            {"no private temporary folder",
             [] {
                 // The base itself fails here, before there is a path to write to. Its EACCES must
                 // give the same sentence as a refused write.
                 return tl::expected<QString, FileSystemError>(
                         tl::unexpected(fileSystemError("mkdir", QStringLiteral("/run"), EACCES)));
             },
             std::nullopt, QStringLiteral("没有权限在临时文件夹中保存屏幕截图。")},
            {"permission denied", home, EACCES,
             QStringLiteral("没有权限在临时文件夹中保存屏幕截图。")},
            {"operation not permitted", home, EPERM,
             QStringLiteral("没有权限在临时文件夹中保存屏幕截图。")},
            {"a read-only file system", home, EROFS,
             QStringLiteral("没有权限在临时文件夹中保存屏幕截图。")},
            {"a full disk", home, ENOSPC, QStringLiteral("无法保存屏幕截图，请检查剩余磁盘空间。")},
            {"over quota", home, EDQUOT, QStringLiteral("无法保存屏幕截图，请检查剩余磁盘空间。")},
            {"an input/output error", home, EIO, QStringLiteral("保存屏幕截图时出错。")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A starting value that both branches replace. It is needed because the variable is
        // declared before the branch that fills it.
        ScreenCaptureFailure failure = LocalIntegrationError::screenCaptureFailed();
        if (c.code) {
            // The write's own errno, as the file system gives it.
            failure = fileSystemError("write", folder() + QStringLiteral("/screen.jpg"), *c.code);
        } else {
            const ScreenCapturer capturer(permissions(true), &screenPicture, c.base);
            const auto capture = capturer.captureCurrentScreen();
            // Reading error() of a capture that succeeded would be undefined, so the test stops
            // here in that case.
            ASSERT_FALSE(capture);
            failure = capture.error();
        }
        EXPECT_EQ(description(failure), c.text);
    }
}
