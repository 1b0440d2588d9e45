// The shell around the window: the quit sequence, and a window made again for a later launch's
// "activate" or link, or a click on the pet, after the last one was closed.
#include "app/pet/DesktopPetController.h"
#include "app/shell/AppShell.h"
#include "app/shell/ShellHarness.h"
#include "app/shell/SingleInstance.h"
#include "app/shell/WindowState.h"
#include "chat/VoiceChat.h"
#include "settings/ui/SettingsView.h"
#include "attachments/PhotoSessionStore.h"
#include "platform/Codecs.h"
#include "platform/Paths.h"
#include "runtime/ImageGenerationService.h"
#include "runtime/LocalRuntimeInstaller.h"

#include <QDir>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <latch>
#include <thread>

using namespace nimbra;

namespace {

// Ended: gone, or a zombie waiting for whoever inherited it.
bool hasEnded(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close < 0 || line.mid(close + 2, 1) == "Z";
}

class AppShellTest : public ::testing::Test {
protected:
    AppShell::Options options()
    {
        return {.instancePath = harness.home.filePath(QStringLiteral("instance")),
                .saves = &harness.saves,
                .photos = &photos,
                .makeWindow = [this](JobPool &jobs) { return harness.makeWindow(&jobs); }};
    }

    test::ShellHarness harness;
    PhotoSessionStore photos{harness.home.filePath(QStringLiteral("tmp"))};
};

} // namespace

TEST_F(AppShellTest, QuittingWritesTheQueuedSavesAndRemovesThisRunsPhotos)
{
    AppShell shell(options());
    ASSERT_TRUE(photos.prepareSession());
    test::writeAll(photos.directory() + QStringLiteral("/photo.jpg"), "jpeg");

    RootWindow *window = shell.showWindow();
    ChatController *controller = window->controller();
    // A change right before quitting: a large one, so its save is still queued.
    for (int i = 0; i < 30; ++i) {
        controller->conversationList().newConversation();
        WorkspaceMessage message;
        message.text = QStringLiteral("照片说明").repeated(1000);
        controller->conversationList().appendMessage(
                message, controller->conversationList().selectedConversationID());
    }
    const QUuid last = controller->conversationList().selectedConversationID();
    shell.runQuitSequence();

    const auto saved = WorkspacePersistenceStore(harness.home.dataFolder()).load();
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ((*saved)->selectedConversationID, last);
    EXPECT_EQ((*saved)->conversations.size(),
              controller->conversationList().conversations().size());
    EXPECT_FALSE(QDir(photos.directory()).exists());
    // Quitting stops nothing else: the window and its controllers are still there.
    EXPECT_NE(shell.window(), nullptr);
}

TEST_F(AppShellTest, QuittingWithTheSettingsOpenKeepsWhatWasChosenThere)
{
    AppShell shell(options());
    RootWindow *window = shell.showWindow();
    window->windowState()->setIsShowingSettings(true);
    ASSERT_TRUE(test::waitUntil([&] { return window->findChild<SettingsView *>(); }));
    const bool autoRead = !window->controller()->voice().autoReadResponses();
    window->controller()->voice().setAutoReadResponses(autoRead);

    shell.runQuitSequence();
    EXPECT_EQ(harness.defaults.value(VoiceChat::autoReadKey).toBool(), autoRead);
}

TEST_F(AppShellTest, QuittingTellsTheJobsToStopAndWaitsForThem)
{
    AppShell::Options shellOptions = options();
    shellOptions.jobGrace = std::chrono::minutes(1);
    AppShell shell(shellOptions);
    std::atomic<bool> sawStop = false;
    std::latch running{1};
    shell.jobs().run([&](const JobStop &stop) {
        running.count_down();
        while (!stop.isRequested())
            QThread::msleep(1);
        sawStop = true;
    });
    running.wait();
    shell.runQuitSequence();
    EXPECT_TRUE(sawStop) << "quitting returns once the job has ended";
    EXPECT_EQ(shell.jobs().activeJobs(), 0);
}

TEST_F(AppShellTest, QuittingStopsAnswersPicturesAndInstallsWithWhatTheyStarted)
{
    // The runtime's programs ignore SIGTERM and leave a grandchild of their own: each run records
    // "<its pid> <grandchild's pid>" once both are set up.
    const QString project = harness.runtime.root();
    const QString started = harness.home.filePath(QStringLiteral("started"));
    ASSERT_TRUE(QDir().mkpath(started));
    const QByteArray folder = "'" + QFile::encodeName(started) + "'";
    const QByteArray script
            = "#!/bin/sh\ncase \"$1\" in *-doctor) echo '{\"ready\": true}'; exit 0;; "
              "-c) exit 1;; esac\ntrap '' TERM\nsleep 600 &\necho \"$$ $!\" > "
            + folder + "/.$$ && mv " + folder + "/.$$ " + folder + "/$$\nwait\n";
    for (const char *program : {"nimbra", "python"}) {
        const QString path = project + QStringLiteral("/.venv/bin/") + QLatin1StringView(program);
        QFile::remove(path);
        test::writeAll(path, script);
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    }

    // The answer comes through the window's controller, as the user asks for it; the probes of
    // the controller's start answer at once.
    ImageGenerationService images;
    AppShell::Options shellOptions = options();
    shellOptions.images = &images;
    shellOptions.childGrace = std::chrono::milliseconds(100);
    AppShell shell(shellOptions);
    ChatController *controller = shell.showWindow()->controller();
    controller->generation().send(QStringLiteral("你好"));

    std::optional<tl::expected<QUrl, ImageGenerationFailure>> picture;
    std::optional<tl::expected<void, LocalRuntimeInstallError>> install;
    std::thread drawing([&] {
        picture = images.generate(QStringLiteral("一只猫"), std::nullopt, project,
                                  QUrl::fromLocalFile(harness.home.filePath(QStringLiteral("out"))),
                                  {});
    });
    std::thread installing([&] {
        install = LocalRuntimeInstaller::run(project + QStringLiteral("/.venv/bin/python"), {},
                                             QStringLiteral("运行组件安装"), project);
    });
    QList<pid_t> pids;
    const bool allStarted = test::waitUntil(
            [&] { return QDir(started).entryList(QDir::Files).size() == 3; }, 60000);
    for (const QString &name : QDir(started).entryList(QDir::Files)) {
        for (const QByteArray &pid : test::readAll(started + u'/' + name).trimmed().split(' '))
            pids.append(pid_t(pid.toInt()));
    }
    EXPECT_TRUE(allStarted) << "started: "
                            << QDir(started).entryList(QDir::Files).join(u' ').toStdString();

    shell.runQuitSequence();
    const bool allEnded = test::waitUntil(
            [&] {
                return std::all_of(pids.cbegin(), pids.cend(),
                                   [](pid_t pid) { return hasEnded(pid); });
            },
            30000);
    EXPECT_TRUE(allEnded) << "children outlived the quit sequence";
    if (!allEnded) {
        for (const pid_t pid : pids)
            ::kill(pid, SIGKILL);
    }
    drawing.join();
    installing.join();
    // The answer ends as a stop, which shows no error.
    EXPECT_TRUE(test::waitUntil([&] { return !controller->generation().isGenerating(); }, 30000));
    EXPECT_FALSE(controller->generation().errorMessage());
    ASSERT_TRUE(picture && install);
    EXPECT_TRUE(!*picture && std::get_if<ImageGenerationError>(&picture->error())
                && std::get<ImageGenerationError>(picture->error())
                        == ImageGenerationError::cancelled());
    EXPECT_EQ(*install,
              tl::unexpected(
                      LocalRuntimeInstallError::commandFailed(QStringLiteral("运行组件安装"))));
}

TEST_F(AppShellTest, ALaterLaunchBringsBackAClosedWindowAndItsLink)
{
    AppShell shell(options());
    ASSERT_TRUE(shell.claimInstance({QStringLiteral("nimbra")}));
    RootWindow *first = shell.showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(first));

    // The window open: "activate" keeps it. Handled before the close below: handled after it,
    // it would rightly open a new window.
    auto *instance = shell.findChild<SingleInstance *>();
    ASSERT_NE(instance, nullptr);
    QSignalSpy received(instance, &SingleInstance::messageReceived);
    SingleInstance later(harness.home.filePath(QStringLiteral("instance")));
    ASSERT_EQ(later.claim(SingleInstance::activateMessage()), SingleInstance::Outcome::forwarded);
    ASSERT_TRUE(test::waitUntil([&] { return received.count() == 1; }));
    EXPECT_EQ(shell.window(), first);

    // Closed, the process runs on without a window until a later launch asks for one.
    first->close();
    ASSERT_TRUE(test::waitUntil([&] { return shell.window() == nullptr; }, 30000));
    ASSERT_EQ(SingleInstance(harness.home.filePath(QStringLiteral("instance")))
                      .claim(QStringLiteral("nimbra://WeChat-Analyze")),
              SingleInstance::Outcome::forwarded);
    ASSERT_TRUE(test::waitUntil([&] { return shell.window() != nullptr; }));
    RootWindow *second = shell.window();
    EXPECT_TRUE(second->isVisible());
    EXPECT_EQ(harness.weChatAnalyses, 1);
    EXPECT_EQ(second->windowState()->settingsSection(), SettingsSection::connections);
    EXPECT_TRUE(second->windowState()->isShowingSettings());
}

TEST_F(AppShellTest, AClickOnThePetBringsTheWindowBackAndOpensOneWhenNoneIsOpen)
{
    // The run folder of an answer an earlier process left behind goes at launch.
    const auto temporary = paths::privateTempFolder();
    ASSERT_TRUE(temporary);
    const QString stale = *temporary + u"/nimbra-" + codec::uuidString(codec::newUuid());
    ASSERT_TRUE(QDir().mkpath(stale));

    AppShell shell(options());
    ASSERT_TRUE(shell.claimInstance({QStringLiteral("nimbra")}));
    shell.launch();
    EXPECT_FALSE(QFileInfo::exists(stale));
    RootWindow *first = shell.window();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(first));
    DesktopPetController &pet = DesktopPetController::shared();
    // The pet starts, with its click wired, right after the window's first frame.
    ASSERT_TRUE(test::waitUntil([&] { return pet.panel() != nullptr; }));

    first->showMinimized();
    pet.openApplication();
    EXPECT_EQ(shell.window(), first);
    EXPECT_FALSE(first->isMinimized());

    // Closed, the process runs on without a window: the pet is the way back to one.
    first->close();
    ASSERT_TRUE(test::waitUntil([&] { return shell.window() == nullptr; }, 30000));
    pet.openApplication();
    ASSERT_NE(shell.window(), nullptr);
    EXPECT_TRUE(shell.window()->isVisible());
}
