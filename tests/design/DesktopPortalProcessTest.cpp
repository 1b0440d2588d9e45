// The desktop's settings followed live, across processes: a stand-in portal in a process of its
// own, on a bus of this test's own, changes a setting; the running window restyles.
#include "design/AccessibilitySettings.h"
#include "design/DesktopSettingsPortal.h"
#include "design/TextStyle.h"
#include "design/Theme.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace nimbra;

namespace {

class DesktopPortalProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A bus of our own: the portal's name is not taken from tests running beside this one.
        m_bus.start(QStringLiteral("dbus-daemon"),
                    {QStringLiteral("--session"), QStringLiteral("--nofork"),
                     QStringLiteral("--print-address")});
        ASSERT_TRUE(m_bus.waitForStarted());
        ASSERT_TRUE(test::waitUntil([&] { return m_bus.canReadLine(); }, 20000));
        const QByteArray address = m_bus.readLine().trimmed();
        ASSERT_FALSE(address.isEmpty());
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);

        m_portal.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_portal.start(QStringLiteral(STANDIN_PORTAL), {});
        ASSERT_TRUE(m_portal.waitForStarted());
        ASSERT_TRUE(readLine(m_portal) == "ready");
    }

    void TearDown() override
    {
        for (QProcess *process : {&m_portal, &m_bus}) {
            process->kill();
            process->waitForFinished();
        }
    }

    static QByteArray readLine(QProcess &process)
    {
        test::waitUntil([&] { return process.canReadLine(); }, 20000);
        return process.readLine().trimmed();
    }

    // One setting changed in the portal's process; it has sent SettingChanged when this returns.
    void change(const char *line)
    {
        m_portal.write(QByteArray(line) + '\n');
        ASSERT_EQ(readLine(m_portal), "sent") << line;
    }

    QProcess m_bus;
    QProcess m_portal;
};

} // namespace

TEST_F(DesktopPortalProcessTest, TheRunningWindowFollowsTheDesktopsSchemeContrastAndTextSize)
{
    change("org.freedesktop.appearance color-scheme u 2");
    change("org.gnome.desktop.interface font-name s Cantarell 11");
    const QFont qtDefault = QApplication::font();
    Theme::shared().apply(AppAppearance::system);
    DesktopSettingsPortal::shared().start(5000);
    EXPECT_EQ(Theme::shared().colorScheme(), ColorScheme::light);
    EXPECT_DOUBLE_EQ(QApplication::font().pointSizeF(), 11);

    // A window as the views build it: a text style set on a label, the palette inherited.
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *title = new QLabel(QStringLiteral("标题"), &window);
    title->setFont(textStyle::font(TextStyle::title));
    auto *body = new QLabel(QStringLiteral("正文"), &window);
    layout->addWidget(title);
    layout->addWidget(body);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const qreal titleAt11 = title->font().pointSizeF();
    EXPECT_NEAR(titleAt11, 22.0 * 11 / 13, 0.01);
    EXPECT_GT(window.palette().color(QPalette::Window).lightnessF(), 0.5);

    change("org.freedesktop.appearance color-scheme u 1");
    EXPECT_TRUE(test::waitUntil(
            [&] { return window.palette().color(QPalette::Window).lightnessF() < 0.5; }));
    EXPECT_EQ(Theme::shared().colorScheme(), ColorScheme::dark);
    EXPECT_GT(body->palette().color(QPalette::WindowText).lightnessF(), 0.5);

    change("org.freedesktop.appearance contrast u 1");
    EXPECT_TRUE(
            test::waitUntil([] { return AccessibilitySettings::shared().reduceTransparency(); }));

    // A larger desktop font: every text style grows by the same factor, the frames with it.
    const int titleHeight = title->sizeHint().height();
    change("org.gnome.desktop.interface font-name s Cantarell 16");
    EXPECT_TRUE(test::waitUntil([] { return QApplication::font().pointSizeF() == 16; }));
    EXPECT_TRUE(test::waitUntil([&] {
        return std::abs(title->font().pointSizeF() - 22.0 * 16 / 13) < 0.01;
    })) << title->font().pointSizeF();
    EXPECT_DOUBLE_EQ(body->font().pointSizeF(), 16);
    EXPECT_GT(title->sizeHint().height(), titleHeight);

    change("org.freedesktop.appearance color-scheme u 2");
    EXPECT_TRUE(test::waitUntil(
            [&] { return window.palette().color(QPalette::Window).lightnessF() > 0.5; }));

    AccessibilitySettings::shared().setReduceTransparency(false);
    Theme::shared().setSystemColorScheme(std::nullopt);
    QApplication::setFont(qtDefault);
}
