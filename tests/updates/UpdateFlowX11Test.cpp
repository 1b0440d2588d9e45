// The update road as a user meets it, on the Xvfb display: a local feed announces a newer build,
// the card appears at the top of the sidebar, "立即更新" downloads the Debian package this build
// just made with its progress on the card and hands the verified file to the desktop (a recording
// opener here), and "稍后" hides the card until a newer build comes.
#include "updates/AppUpdateService.h"
#include "updates/ui/SidebarUpdateCard.h"

#include "UpdateHarness.h"

#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace nimbra;
using namespace nimbra::test;

namespace {

// The sidebar's column as far as the card is concerned: the card's slot above the brand header.
struct Sidebar {
    explicit Sidebar(AppUpdateService &service)
    {
        auto *layout = new QVBoxLayout(&window);
        card = new SidebarUpdateCard(service, &window);
        layout->addWidget(card);
        layout->addWidget(new QLabel(QStringLiteral("Nimbra"), &window));
        layout->addStretch(1);
        window.resize(280, 520);
        window.show();
    }

    QWidget window;
    SidebarUpdateCard *card = nullptr;
};

} // namespace

TEST(UpdateFlow, AnnouncedDownloadedAndPutOff)
{
    const QByteArray package = readAll(QStringLiteral(NIMBRA_PACKAGE_FILE));
    ASSERT_FALSE(package.isEmpty()) << "the package is made by the Package.Build test";

    // Checks follow one another without a pause, as the window's polling would, only faster.
    UpdateHarness harness(QStringLiteral("100"), std::chrono::milliseconds(0));
    harness.site.set(installerPath, ServedResponse{.body = package});
    harness.announce(201, {{QStringLiteral("sha256"), sha256Hex(package)}});
    Sidebar sidebar(*harness.service);
    harness.service->startPolling();
    ASSERT_TRUE(waitUntil([&] { return sidebar.card->isVisible(); }, 60000));
    EXPECT_EQ(sidebar.card->findChild<QLabel *>(QStringLiteral("titleLine"))->text(),
              u"Nimbra 春季更新 · 2.4（201）");

    // While it downloads, the card shows the percent the service reports and no button.
    QStringList percents;
    bool buttonsWhileDownloading = false;
    QObject watcher;
    QObject::connect(
            harness.service.get(), &AppUpdateService::downloadProgressChanged, &watcher, [&] {
                if (!harness.service->isDownloading())
                    return;
                percents.append(
                        sidebar.card->findChild<QLabel *>(QStringLiteral("percentLabel"))->text());
                buttonsWhileDownloading = buttonsWhileDownloading
                        || sidebar.card->findChild<QWidget *>(QStringLiteral("actionRow"))
                                   ->isVisible();
            });
    QTest::mouseClick(sidebar.card->findChild<QPushButton *>(QStringLiteral("installButton")),
                      Qt::LeftButton);
    EXPECT_TRUE(sidebar.card->findChild<QWidget *>(QStringLiteral("downloadSection"))->isVisible());
    ASSERT_TRUE(waitUntil([&] { return !harness.opened.isEmpty(); }, 300000));
    EXPECT_FALSE(percents.isEmpty());
    EXPECT_FALSE(buttonsWhileDownloading);
    ASSERT_EQ(harness.opened.size(), 1);
    const QString installer = harness.opened.first();
    EXPECT_TRUE(installerName.match(QFileInfo(installer).fileName()).hasMatch());
    EXPECT_EQ(sha256Hex(readAll(installer)), sha256Hex(package));
    EXPECT_TRUE(sidebar.card->isVisible()) << "the card stays after the download";
    EXPECT_TRUE(sidebar.card->findChild<QWidget *>(QStringLiteral("actionRow"))->isVisible());

    // Put off: hidden, also after later checks of the same build.
    QTest::mouseClick(sidebar.card->findChild<QPushButton *>(QStringLiteral("dismissButton")),
                      Qt::LeftButton);
    EXPECT_FALSE(sidebar.card->isVisible());
    const qsizetype asked = harness.requestLog().size();
    ASSERT_TRUE(waitUntil([&] { return harness.requestLog().size() >= asked + 2; }, 60000))
            << "a whole check after the put-off";
    EXPECT_FALSE(sidebar.card->isVisible());

    harness.announce(202, {{QStringLiteral("sha256"), sha256Hex(package)}});
    ASSERT_TRUE(waitUntil([&] { return sidebar.card->isVisible(); }, 60000));
    EXPECT_EQ(sidebar.card->findChild<QLabel *>(QStringLiteral("titleLine"))->text(),
              u"Nimbra 春季更新 · 2.4（202）");
}
