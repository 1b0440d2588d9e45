#include "messages/ScreenReaderAnnouncer.h"

#include "AccessibilityEventLog.h"
#include "support/RecordingAnnouncer.h"
#include "support/TestSupport.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QGuiApplication>

#include <gtest/gtest.h>

using namespace nimbra;
using Priority = AccessibilityAnnouncer::Priority;

namespace {

// Qt turns its AT-SPI bridge on when a screen reader sets the bus's flag, or always with this
// switch; it is read when the bridge first meets the bus, so it is set before anything runs.
const bool alwaysOn = qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");

enum class Bridge { noXcb, noBus, active, inactive };

Bridge startBridge()
{
    if (QGuiApplication::platformName() != QLatin1StringView("xcb"))
        return Bridge::noXcb;
    QDBusConnection session = QDBusConnection::sessionBus();
    if (!alwaysOn || !session.isConnected()
        || !session.interface()->startService(QStringLiteral("org.a11y.Bus")).isValid())
        return Bridge::noBus;
    return test::waitUntil([] { return QAccessible::isActive(); }) ? Bridge::active
                                                                   : Bridge::inactive;
}

class AccessibilityAnnouncerAtSpiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_bridge = startBridge(); }
    void SetUp() override
    {
        if (s_bridge == Bridge::noXcb)
            GTEST_SKIP() << "only the xcb platform has the AT-SPI bridge";
        if (s_bridge == Bridge::noBus)
            GTEST_SKIP() << "no session bus with an AT-SPI bus (at-spi2-core) to talk to";
        ASSERT_EQ(s_bridge, Bridge::active) << "the AT-SPI bus runs but Qt's bridge stayed off";
    }
    static inline Bridge s_bridge = Bridge::noBus;
};

} // namespace

TEST_F(AccessibilityAnnouncerAtSpiTest, EachTextAppearsToTheScreenReader)
{
    using Events = QList<QAccessible::Event>;
    const Events firstShow = {QAccessible::NameChanged, QAccessible::ObjectShow};
    const Events showAgain
            = {QAccessible::ObjectHide, QAccessible::NameChanged, QAccessible::ObjectShow};
    struct Case {
        QString text;
        Priority priority;
        QAccessible::Role role;
        Events events;
    };
    const QList<Case> cases = {
            {QStringLiteral("Nimbra 已完成回答"), Priority::medium, QAccessible::Notification,
             firstShow},
            {QStringLiteral("回答失败：网络连接已断开"), Priority::high, QAccessible::AlertMessage,
             firstShow},
            // The same text again must appear again.
            {QStringLiteral("Nimbra 已完成回答"), Priority::medium, QAccessible::Notification,
             showAgain},
            {QStringLiteral(" 已打开「文本编辑」\n"), Priority::low, QAccessible::Notification,
             showAgain},
            {QString(), Priority::medium, QAccessible::Notification, showAgain},
    };
    AccessibilityEventLog log;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        log.entries().clear();
        // A new announcer each time: all of them show the application's two elements, so a
        // screen reader never meets a role it has not seen on an element.
        ScreenReaderAnnouncer announcer;
        announcer.announce(c.text, c.priority);
        Events types;
        for (const auto &entry : log.entries()) {
            types.append(entry.type);
            EXPECT_EQ(entry.role, c.role);
            EXPECT_TRUE(entry.underApplication);
        }
        EXPECT_EQ(types, c.events);
        ASSERT_FALSE(log.entries().isEmpty());
        EXPECT_EQ(log.entries().last().name, c.text) << "the shown element carries the text";
    }
}

TEST_F(AccessibilityAnnouncerAtSpiTest, AFakeTakesTheTextsInstead)
{
    AccessibilityEventLog log;
    nimbra::test::RecordingAnnouncer recording;
    AccessibilityAnnouncer &announcer = recording;
    announcer.announce(QStringLiteral("已打开「终端」"));
    EXPECT_EQ(recording.texts(), QStringList{QStringLiteral("已打开「终端」")});
    EXPECT_TRUE(log.entries().isEmpty());
}
