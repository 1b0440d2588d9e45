#pragma once

#include "chat/ChatHarness.h"
#include "settings/SettingsSection.h"

#include <QAccessible>
#include <QList>
#include <QWidget>

namespace nimbra::test {

// What a screen reader reads of a widget.
inline QString accessibleText(QWidget *widget, QAccessible::Text kind = QAccessible::Name)
{
    QAccessibleInterface *interface = QAccessible::queryAccessibleInterface(widget);
    return interface ? interface->text(kind) : QString();
}

// Starts an answer that does not end until it is stopped (the stand-in hangs after its first
// line).
inline void startEndlessAnswer(ChatController &chat, const QString &prompt)
{
    qputenv("NIMBRA_STANDIN_HANG", "1");
    chat.generation().send(prompt);
}

inline void stopEndlessAnswer(ChatHarness &harness)
{
    harness.controller->generation().cancelGeneration();
    qunsetenv("NIMBRA_STANDIN_HANG");
    EXPECT_TRUE(harness.jobs.waitForAll(std::chrono::minutes(1)));
    QCoreApplication::processEvents();
}

} // namespace nimbra::test
