#pragma once

#include "chat/ChatHarness.h"
#include "platform/Codecs.h"
#include "settings/SettingsSection.h"
#include "sidebar/ui/ConversationListView.h"
#include "sidebar/ui/ConversationSidebar.h"

#include <QAccessible>
#include <QApplication>
#include <QTest>

#include <ctime>
#include "BuildPaths.h"

namespace nimbra::test {

// Local days are those of one fixed zone without clock changes, whatever the machine's.
class FixedTimeZone {
public:
    explicit FixedTimeZone(const char *zone) : m_tz("TZ", QByteArray(zone)) { ::tzset(); }
    ~FixedTimeZone() { ::tzset(); }

private:
    ScopedEnvironmentVariable m_tz;
};

// Types `text` one character at a time, as a keyboard (or an input method) would: QTest's own
// typing takes ASCII only.
inline void typeText(QWidget *widget, const QString &text)
{
    for (const QChar c : text)
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

inline Date dateOf(const QDateTime &time)
{
    return codec::fromUnixSeconds(double(time.toSecsSinceEpoch()));
}

inline ConversationThread thread(const QString &title, const QDateTime &updatedAt,
                                 const QStringList &texts = {})
{
    ConversationThread conversation;
    conversation.id = QUuid::createUuid();
    conversation.title = title;
    conversation.createdAt = dateOf(updatedAt) - 60;
    conversation.updatedAt = dateOf(updatedAt);
    for (const QString &text : texts) {
        WorkspaceMessage message;
        message.id = QUuid::createUuid();
        message.role = WorkspaceMessage::Role::user;
        message.text = text;
        message.createdAt = conversation.createdAt;
        conversation.messages.append(message);
    }
    return conversation;
}

// A sidebar over a real chat controller (the stand-in runtime, a scratch home), its clock fixed at
// 10:00 on 12 March 2026 in Shanghai, recording what it asks of the window.
class SidebarHarness {
public:
    SidebarHarness() : zone("Asia/Shanghai") { }
    ~SidebarHarness() { sidebar.reset(); }

    ConversationListModel &list() { return chat.controller->conversationList(); }

    // The controller, with `conversations` as the workspace (the last one selected).
    ConversationSidebar &make(const QList<ConversationThread> &conversations = {},
                              AppUpdateService *updates = nullptr)
    {
        ChatController &controller = chat.make();
        if (!conversations.isEmpty())
            controller.conversationList().restore(conversations, conversations.last().id);
        SidebarWindow window{
                .openSettings = [this](SettingsSection section) { opened.append(section); },
                .openVoiceCall = [this] { ++voiceCalls; },
                .copyText = [this](const QString &text) { copied.append(text); },
                .mascotPath = [this] { return mascotPath; },
                .clock = [this] { return now; },
        };
        sidebar = std::make_unique<ConversationSidebar>(controller, updates, chat.defaults,
                                                        std::move(window));
        sidebar->resize(ConversationSidebar::columnIdealWidth, 640);
        sidebar->show();
        QApplication::setActiveWindow(sidebar.get());
        EXPECT_TRUE(QTest::qWaitForWindowExposed(sidebar.get()));
        settle();
        return *sidebar;
    }

    // Lets queued work and the list's delayed layout run.
    void settle()
    {
        QCoreApplication::processEvents();
        sidebar->list()->doItemsLayout();
        QCoreApplication::processEvents();
    }

    ConversationListView &view() { return *sidebar->list(); }

    // The listed titles, top to bottom.
    QStringList titles()
    {
        QStringList result;
        QAbstractItemModel *rows = view().model();
        for (int row = 0; row < rows->rowCount(); ++row)
            result.append(rows->index(row, 0).data(ConversationListModel::TitleRole).toString());
        return result;
    }

    QModelIndex rowOf(const QString &title)
    {
        QAbstractItemModel *rows = view().model();
        for (int row = 0; row < rows->rowCount(); ++row) {
            const QModelIndex index = rows->index(row, 0);
            if (index.data(ConversationListModel::TitleRole).toString() == title)
                return index;
        }
        return {};
    }

    // Where a user clicks on a row's text.
    QPoint textPoint(const QString &title)
    {
        const QRect row = view().rowRect(rowOf(title));
        return {row.left() + row.width() / 2, row.center().y()};
    }

    // What a screen reader reads for a row.
    QString accessibleRow(const QString &title)
    {
        QAccessibleInterface *list = QAccessible::queryAccessibleInterface(&view());
        if (!list)
            return {};
        for (int i = 0; i < list->childCount(); ++i) {
            QAccessibleInterface *child = list->child(i);
            const QString name = child ? child->text(QAccessible::Name) : QString();
            if (name.startsWith(title + QStringLiteral("，")))
                return name;
        }
        return {};
    }

    FixedTimeZone zone;
    QDateTime now{QDate(2026, 3, 12), QTime(10, 0)};
    ChatHarness chat;
    QString mascotPath = QStringLiteral(NIMBRA_SOURCE_DIR "/resources/Mascot/NimbraMascot.png");
    QList<SettingsSection> opened;
    int voiceCalls = 0;
    QStringList copied;
    std::unique_ptr<ConversationSidebar> sidebar;
};

} // namespace nimbra::test
