#pragma once

// A message timeline over a real chat controller (the stand-in runtime answering), shown offscreen
// at a fixed size, with the real speech controller reading through the stand-in's worker into a
// playback that only records.
#include "chat/ChatHarness.h"
#include "design/AccessibilitySettings.h"
#include "voice/LocalSpeechController.h"
#include "voice/VoiceTestSupport.h"
#include "workspace/GenerationStatusCard.h"
#include "workspace/MessageRow.h"
#include "workspace/MessageTimeline.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QPointer>
#include <QScrollBar>
#include <QTest>

#include <memory>

namespace nimbra::test {

inline WorkspaceMessage userMessage(const QString &text)
{
    return WorkspaceMessage{.role = WorkspaceMessage::Role::user, .text = text};
}

inline WorkspaceMessage assistantMessage(const QString &text)
{
    return WorkspaceMessage{.role = WorkspaceMessage::Role::assistant, .text = text};
}

inline QString accessibleName(QObject *object)
{
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(object);
    return face ? face->text(QAccessible::Name) : QString();
}

// Counts the events that mean a widget was laid out, moved or drawn again, on a widget and
// everything inside it.
class TouchCounter : public QObject {
public:
    void watch(QWidget *widget)
    {
        widget->installEventFilter(this);
        for (QWidget *child : widget->findChildren<QWidget *>())
            child->installEventFilter(this);
    }
    int touches = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::Resize:
        case QEvent::Move:
        case QEvent::LayoutRequest:
        case QEvent::Paint: ++touches; break;
        default: break;
        }
        return false;
    }
};

class TimelineHarness {
public:
    explicit TimelineHarness(QSize size = {800, 600}) : m_size(size)
    {
        layOutModel(chat.home);
        chat.make();
        speech = std::make_unique<LocalSpeechController>(LocalSpeechServices{
                .projectRoot = [this] { return chat.projectRoot(); },
                .installVoiceSupport = {},
                .jobs = nullptr,
                .makePlayback = [log = playback]() -> std::unique_ptr<SpeechPlayback> {
                    return std::make_unique<RecordingPlayback>(log);
                }});
    }
    ~TimelineHarness()
    {
        timeline.reset();
        speech.reset();
    }

    ChatController &controller() { return *chat.controller; }
    ConversationListModel &list() { return chat.controller->conversationList(); }
    Generation &generation() { return chat.controller->generation(); }
    QUuid selected() { return list().selectedConversationID(); }

    // Adds messages to the selected conversation; returns their ids.
    QList<QUuid> add(const QList<WorkspaceMessage> &messages)
    {
        QList<QUuid> ids;
        for (const WorkspaceMessage &message : messages) {
            list().appendMessage(message, selected());
            ids.append(message.id);
        }
        return ids;
    }
    // `count` messages, asking and answering in turn, of mixed lengths.
    QList<QUuid> addConversation(int count)
    {
        QList<WorkspaceMessage> messages;
        for (int i = 0; i < count; ++i) {
            const QString text = QStringLiteral("第 %1 条消息。").arg(i).repeated(1 + (i * 7) % 23);
            messages.append(i % 2 ? assistantMessage(text) : userMessage(text));
        }
        return add(messages);
    }

    MessageTimeline &show()
    {
        TimelineSpeech seam{
                .controller = speech.get(), .toggle = [this](const WorkspaceMessage &message) {
                    toggled.append(message.id);
                    if (speech->activeMessageID() == message.id)
                        speech->stop();
                    else
                        speech->speak(message.id, message.text, LocalVoicePreset::xiaoxiao,
                                      SpeechRatePreset::natural, *chat.projectRoot());
                }};
        timeline = std::make_unique<MessageTimeline>(controller(), seam, accessibility);
        timeline->resize(m_size);
        timeline->show();
        settle();
        return *timeline;
    }

    // Lets what the layout posted to itself run out.
    static void settle()
    {
        for (int i = 0; i < 4; ++i) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
    }

    int scrollValue() const { return timeline->verticalScrollBar()->value(); }
    // The scroll value that puts the bottom of a content rectangle at the bottom of the view.
    int bottomAligned(const QRect &rect) const
    {
        return std::clamp(rect.bottom() + 1 - timeline->viewport()->height(), 0,
                          timeline->verticalScrollBar()->maximum());
    }
    bool settlesAt(const std::function<int()> &target)
    {
        return waitUntil([&] { return scrollValue() == target(); }, 20000);
    }

    // Keeps the stand-in's answer running until the test ends it.
    void slowAnswers() { qputenv("NIMBRA_STANDIN_DELAY", "2"); }

    ChatHarness chat;
    AccessibilitySettings accessibility;
    std::shared_ptr<RecordingPlayback::Log> playback = std::make_shared<RecordingPlayback::Log>();
    std::unique_ptr<LocalSpeechController> speech;
    std::unique_ptr<MessageTimeline> timeline;
    QList<QUuid> toggled;

private:
    QSize m_size;
};

} // namespace nimbra::test
