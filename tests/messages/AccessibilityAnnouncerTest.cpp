/*
 * Checks what a caller hands over and what the real announcer does while nobody listens. One test
 * sends calls through the base-class reference into a recording fake and compares the recorded
 * pairs; the other runs the real announcer with accessibility off and watches both the event log
 * and the application's children.
 */
#include "messages/ScreenReaderAnnouncer.h"

#include "AccessibilityEventLog.h"
#include "support/RecordingAnnouncer.h"
#include "support/TestSupport.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <optional>

using namespace nimbra;
using Priority = AccessibilityAnnouncer::Priority;

TEST(AccessibilityAnnouncer, EveryTextGoesOutUnchangedWithItsPriority)
{
    struct Call {
        QString text;
        // Empty means the call leaves the priority out; such rows expect 50.
        std::optional<Priority> priority;
        int raw;
    };
    const QList<Call> calls = {
            {QStringLiteral("Nimbra 已完成回答"), std::nullopt, 50},
            {QStringLiteral("回答失败：网络连接已断开"), Priority::high, 90},
            {QString(), std::nullopt, 50},
            {QStringLiteral(" 已打开「文本编辑」\n"), Priority::low, 10},
    };
    nimbra::test::RecordingAnnouncer recording;
    AccessibilityAnnouncer &announcer = recording;
    for (const Call &call : calls) {
        if (call.priority)
            announcer.announce(call.text, *call.priority);
        else
            announcer.announce(call.text);
    }
    const auto &heard = recording.heard;
    // Stops on a missing or extra entry, since the loop below indexes both lists with the same i.
    ASSERT_EQ(heard.size(), calls.size());
    for (qsizetype i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(heard[i].first, calls[i].text);
        EXPECT_EQ(int(heard[i].second), calls[i].raw) << calls[i].text.toStdString();
    }
}

TEST(ScreenReaderAnnouncer, NothingHappensWithoutAssistiveTechnology)
{
    ASSERT_FALSE(QAccessible::isActive()) << "the offscreen platform has no assistive technology";
    AccessibilityEventLog log;
    // Taken before the announcer exists, so an element it adds to the application would raise the
    // count.
    const auto childrenBefore = QCoreApplication::instance()->children().size();
    ScreenReaderAnnouncer announcer;
    announcer.announce(QStringLiteral("Nimbra 已完成回答"));
    announcer.announce(QStringLiteral("回答失败：超时"), Priority::high);
    EXPECT_TRUE(log.entries().isEmpty());
    EXPECT_EQ(QCoreApplication::instance()->children().size(), childrenBefore)
            << "no element is made while nobody listens";
}
