#include "messages/AccessibilityAnnouncer.h"

#include "AccessibilityEventLog.h"
#include "support/TestSupport.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <optional>

using namespace nimbra;
using Priority = AccessibilityAnnouncer::Priority;

namespace {

class AccessibilityAnnouncerTest : public ::testing::Test {
protected:
    void TearDown() override { AccessibilityAnnouncer::setSinkForTesting({}); }
};

} // namespace

TEST_F(AccessibilityAnnouncerTest, SinkReceivesEveryTextUnchangedWithItsPriority)
{
    ASSERT_FALSE(QAccessible::isActive()) << "the offscreen platform has no assistive technology";
    struct Call {
        QString text;
        std::optional<Priority> priority;
        int raw;
    };
    const QList<Call> calls = {
            {QStringLiteral("Nimbra 已完成回答"), std::nullopt, 50},
            {QStringLiteral("回答失败：网络连接已断开"), Priority::high, 90},
            {QString(), std::nullopt, 50},
            {QStringLiteral(" 已打开「文本编辑」\n"), Priority::low, 10},
    };
    QList<QPair<QString, int>> heard;
    AccessibilityAnnouncer::setSinkForTesting([&](const QString &text, Priority priority) {
        heard.append({text, int(priority)});
    });
    for (const Call &call : calls) {
        if (call.priority)
            AccessibilityAnnouncer::announce(call.text, *call.priority);
        else
            AccessibilityAnnouncer::announce(call.text);
    }
    ASSERT_EQ(heard.size(), calls.size());
    for (qsizetype i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(heard[i].first, calls[i].text);
        EXPECT_EQ(heard[i].second, calls[i].raw) << calls[i].text.toStdString();
    }

    AccessibilityAnnouncer::setSinkForTesting({});
    AccessibilityAnnouncer::announce(QStringLiteral("Nimbra 已完成回答"));
    EXPECT_EQ(heard.size(), calls.size()) << "a removed sink hears nothing more";
}

TEST_F(AccessibilityAnnouncerTest, NothingHappensWithoutAssistiveTechnology)
{
    ASSERT_FALSE(QAccessible::isActive());
    AccessibilityEventLog log;
    const auto childrenBefore = QCoreApplication::instance()->children().size();
    AccessibilityAnnouncer::announce(QStringLiteral("Nimbra 已完成回答"));
    AccessibilityAnnouncer::announce(QStringLiteral("回答失败：超时"), Priority::high);
    EXPECT_TRUE(log.entries().isEmpty());
    EXPECT_EQ(QCoreApplication::instance()->children().size(), childrenBefore)
            << "no element is made while nobody listens";
}
