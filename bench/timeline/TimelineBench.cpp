// The chat pane's message timeline with a conversation of 2000 messages (the workspace's limit):
// mixed lengths, code blocks and thinking sections. Prints the median main-thread time of
// - opening the conversation (making the timeline, laying out and painting its first screen),
// - appending one message at the end (laid out, scrolled to and painted),
// - one update of a reply streamed into the last row at 25 updates a second, at 100 KB
//   (the update taken over at the next frame, laid out and painted),
// each with its ratio to the goal (at most 1 meets it: open 150 ms, append 5 ms, stream update
// 8 ms), and the peak resident memory of the process.
//
// Times are the main thread's own CPU time, so that waiting for the next frame is not counted.
#include "app/shell/Composition.h"
#include "chat/ChatController.h"
#include "design/AccessibilitySettings.h"
#include "messages/ui/RichAssistantMessage.h"
#include "storage/WorkspacePersistenceStore.h"
#include "workspace/MessageRow.h"
#include "workspace/MessageTimeline.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace nimbra;

namespace {

constexpr int conversationLength = 2000;

double threadMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Lets the event loop run for `ms` without spinning, so that timers (the frame) fire.
void idle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

QString prose(int index, int sentences)
{
    QString text;
    for (int s = 0; s < sentences; ++s)
        text += QStringLiteral(
                        "第 %1 段的第 %2 句：这里解释 **关键概念**，并给出 `example_%1()` 的用法。")
                        .arg(index)
                        .arg(s);
    return text;
}

WorkspaceMessage messageAt(int index)
{
    WorkspaceMessage message;
    message.role = index % 2 ? WorkspaceMessage::Role::assistant : WorkspaceMessage::Role::user;
    if (message.role == WorkspaceMessage::Role::user) {
        message.text = prose(index, 1 + index % 4);
        return message;
    }
    switch (index % 7) {
    case 1:
        message.text = QStringLiteral("<nimbra-thinking>\n") + prose(index, 3)
                + QStringLiteral("\n</nimbra-thinking>\n") + prose(index, 6);
        break;
    case 3:
        message.text
                = prose(index, 2)
                + QStringLiteral(
                          "\n```python\ndef example(values):\n    return sorted(values)\n```\n")
                + prose(index, 2);
        break;
    case 5: message.text = prose(index, 40); break;
    default: message.text = prose(index, 1 + index % 9); break;
    }
    return message;
}

// About 100 KB of UTF-8 shaped like a long reply.
QString longReply()
{
    QString text = QStringLiteral("<nimbra-thinking>\n") + prose(0, 10)
            + QStringLiteral("\n</nimbra-thinking>\n");
    for (int p = 0; text.toUtf8().size() < 100 * 1024; ++p) {
        text += prose(p, 4) + QStringLiteral("\n\n");
        if (p % 6 == 5)
            text += QStringLiteral("```python\ndef example_%1(values):\n    return [v * %1 for v "
                                   "in sorted(values)]\n```\n")
                            .arg(p);
    }
    return text;
}

void setHome(const QString &home)
{
    const QByteArray root = QFile::encodeName(home);
    qputenv("HOME", root);
    qputenv("XDG_DATA_HOME", root + "/data");
    qputenv("XDG_CONFIG_HOME", root + "/config");
    qputenv("XDG_CACHE_HOME", root + "/cache");
    QDir().mkpath(home + QStringLiteral("/runtime"));
    QFile::setPermissions(home + QStringLiteral("/runtime"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", root + "/runtime");
}

void printFigure(const char *name, double milliseconds, double goal)
{
    std::printf("%s: median %.2f ms (goal %.0f ms), ratio to goal = %.2f\n", name, milliseconds,
                goal, milliseconds / goal);
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    setHome(home.path());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    // The conversation, saved as the workspace the window loads.
    WorkspaceState state;
    ConversationThread conversation;
    for (int i = 0; i < conversationLength; ++i)
        conversation.messages.append(messageAt(i));
    state.conversations = {conversation};
    state.selectedConversationID = conversation.id;
    {
        WorkspacePersistenceStore store(QDir(QFile::decodeName(qgetenv("XDG_DATA_HOME")))
                                                .filePath(QStringLiteral("Nimbra")));
        if (!store.save(state)) {
            std::fprintf(stderr, "cannot save the workspace\n");
            return 1;
        }
    }

    Composition composition;
    ChatController chat(composition.chatServices());
    ConversationListModel &list = chat.conversationList();
    if (list.messageCount() != conversationLength) {
        std::fprintf(stderr, "the workspace did not load\n");
        return 1;
    }
    AccessibilitySettings accessibility;
    // Jumps instead of eased scrolls: each step's whole work lands in the step measured.
    accessibility.setReduceMotion(true);

    QWidget window;
    window.resize(1000, 760);
    window.show();
    QApplication::processEvents();

    // Opening.
    std::vector<double> opens;
    std::unique_ptr<MessageTimeline> timeline;
    for (int i = 0; i < 15; ++i) {
        timeline.reset();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const double start = threadMilliseconds();
        timeline
                = std::make_unique<MessageTimeline>(chat, TimelineSpeech{}, accessibility, &window);
        timeline->setGeometry(window.rect());
        timeline->show();
        QApplication::sendPostedEvents();
        timeline->repaint();
        opens.push_back(threadMilliseconds() - start);
    }
    const qsizetype rowsMade = timeline->rows().size();

    // Appending (at the limit the oldest message goes at the same time).
    std::vector<double> appends;
    const QUuid conversationID = list.selectedConversationID();
    for (int i = 0; i < 40; ++i) {
        WorkspaceMessage message = messageAt(conversationLength + i);
        const double start = threadMilliseconds();
        list.appendMessage(message, conversationID);
        QApplication::sendPostedEvents();
        timeline->repaint();
        appends.push_back(threadMilliseconds() - start);
        idle(2);
    }

    // Streaming into the last row around 100 KB.
    const QString reply = longReply();
    WorkspaceMessage last = list.messages().last();
    last.role = WorkspaceMessage::Role::assistant;
    constexpr int updates = 48;
    constexpr qsizetype step = 200; // characters an update: a fast model at 25 updates a second
    const qsizetype end = reply.size();
    last.text = reply.left(end - updates * step);
    list.updateMessage(last, conversationID);
    idle(40);
    MessageRow *row = timeline->rowFor(last.id);
    std::vector<double> streams;
    for (int i = 1; i <= updates; ++i) {
        last.text = reply.left(end - (updates - i) * step);
        const double start = threadMilliseconds();
        list.updateMessage(last, conversationID);
        // The frame: the update is taken over when its timer fires.
        idle(20);
        QApplication::sendPostedEvents();
        timeline->repaint();
        streams.push_back(threadMilliseconds() - start);
    }
    const bool streamed
            = row && timeline->rowFor(last.id) == row && row->message().text.size() == reply.size();

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);

    std::printf("conversation: %d messages; rows made on opening: %lld; reply: %lld bytes\n",
                conversationLength, (long long)rowsMade, (long long)reply.toUtf8().size());
    printFigure("open", median(opens), 150);
    printFigure("append", median(appends), 5);
    printFigure("stream update at 100 KB", median(streams), 8);
    std::printf("peak resident memory: %.1f MiB\n", double(usage.ru_maxrss) / 1024.0);
    if (!streamed)
        std::printf("the streamed reply did not reach the same row\n");
    timeline.reset();
    composition.jobs().waitForAll(std::chrono::seconds(30));
    return streamed ? 0 : 1;
}
