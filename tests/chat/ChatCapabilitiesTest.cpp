// The capability probe: only the latest check may publish what it found; an install that
// cannot start.
#include "chat/ChatHarness.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace nimbra {
namespace {

using test::ChatHarness;

TEST(ChatCapabilities, AnOlderProbeThatEndsLastIsIgnored)
{
    ChatHarness harness;
    // A project whose probe children say they started and then wait for the test's gate before
    // they fail: a check of it ends only when the test lets it.
    const QString slowProject = harness.home.filePath(u"slow-project"_s);
    const QString started = harness.home.filePath(u"probe-started"_s);
    const QString gate = harness.home.filePath(u"probe-gate"_s);
    const QString probe = slowProject + u"/.venv/bin/nimbra"_s;
    QDir().mkpath(QFileInfo(probe).absolutePath());
    test::writeAll(probe,
                   "#!/bin/sh\n: > '" + QFile::encodeName(started) + "'\nwhile [ ! -e '"
                           + QFile::encodeName(gate) + "' ]; do sleep 0.05; done\nexit 1\n");
    QFile::setPermissions(probe, QFileDevice::ReadOwner | QFileDevice::ExeOwner);

    std::optional<QString> root = slowProject;
    harness.customize
            = [&](ChatServices &services) { services.projectRoot = [&] { return root; }; };
    ChatController &chat = harness.make();
    // The check queued at start runs against the slow project.
    ASSERT_TRUE(test::waitUntil([&] { return QFile::exists(started); }, 30000));

    // The user checks again once the runtime is in place; that check ends first.
    root = harness.runtime.root();
    chat.capabilities().refreshCapabilityStatuses();
    for (LocalCapability capability : allCases<LocalCapability>())
        EXPECT_EQ(chat.capabilities().capabilityStatuses().value(capability),
                  CapabilityReadiness::checking);
    ASSERT_TRUE(test::waitUntil(
            [&] {
                return chat.capabilities().overallCapabilityReadiness()
                        != CapabilityReadiness::checking;
            },
            30000));
    const CapabilityStatuses fresh = chat.capabilities().capabilityStatuses();
    EXPECT_EQ(fresh.value(LocalCapability::assistant), CapabilityReadiness::ready);

    // The older check now ends, finding nothing ready; what it found is not shown.
    QSignalSpy changes(&chat.capabilities(), &LocalCapabilities::capabilityStatusesChanged);
    test::writeAll(gate, {});
    ASSERT_TRUE(harness.jobs.waitForAll(std::chrono::milliseconds(60000)));
    QCoreApplication::processEvents();
    EXPECT_EQ(chat.capabilities().capabilityStatuses(), fresh);
    EXPECT_EQ(changes.count(), 0);
}

// Without a runtime project nothing can run the image download: the install says so instead of
// returning without a word.
TEST(ChatCapabilities, AnImageInstallThatCannotStartSaysWhy)
{
    ChatHarness harness;
    harness.hasProject = false;
    ChatController &chat = harness.make();
    QSignalSpy starts(&chat.capabilities(), &LocalCapabilities::isInstallingImageModelChanged);
    chat.capabilities().installImageModel();
    EXPECT_EQ(chat.capabilities().imageModelInstallStatus(),
              u"应用缺少项目路径，无法安装本地生图。"_s);
    EXPECT_FALSE(chat.capabilities().isInstallingImageModel());
    EXPECT_EQ(starts.count(), 0);
}

} // namespace
} // namespace nimbra
