/*
 * Drives a complete ChatController over a scratch home folder and checks what user actions leave
 * behind in the conversation list, the composer, the saved state, the error text and the spoken
 * announcements. Local answers come from a child process that NIMBRA_STANDIN_* environment
 * variables make fail or hang; the cloud test talks to a local HTTP server instead. Answers and
 * saves finish later than the call that starts them, so a test first waits for the answer, the job
 * or the pending writes and then looks. Those variables hold for the whole test process, so a test
 * that sets one must unset it before its next normal request.
 */
#include "chat/ChatController.h"
#include "ChatHarness.h"

#include "messages/AccessibilityAnnouncer.h"
#include "storage/WorkspaceJson.h"
#include "support/FakeSecretBackend.h"
#include "support/LocalHttpServer.h"

#include <QDir>
#include <QFont>
#include <QPainter>
#include <QPdfWriter>
#include <QProcess>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace nimbra;
using nimbra::test::ChatHarness;
using nimbra::test::waitUntil;

namespace {

using Announcements = QList<QPair<QString, AccessibilityAnnouncer::Priority>>;

// Makes a message for appending directly, without a generation. Each call takes a new id, so
// messages with equal text remain distinct.
WorkspaceMessage message(WorkspaceMessage::Role role, const QString &text)
{
    return WorkspaceMessage{
            .id = codec::newUuid(), .role = role, .text = text, .createdAt = codec::now()};
}

} // namespace

TEST(ChatControllerStart, SeedsOneConversationAndLoadsWhatWasSaved)
{
    ChatHarness harness;
    ChatController &first = harness.make();
    // Fatal, because the next lines index the first conversation.
    ASSERT_EQ(first.conversationList().conversations().size(), 1);
    EXPECT_EQ(first.conversationList().conversations()[0].title, u"新对话"_qs);
    EXPECT_EQ(first.conversationList().selectedConversationID(),
              first.conversationList().conversations()[0].id);
    EXPECT_EQ(first.capabilities().capabilityStatuses().size(), 5);
    EXPECT_FALSE(first.generation().errorMessage());
    EXPECT_EQ(first.cloudSettings().cloudAPIStatus(), u"回答只在这台电脑上运行。"_qs);

    first.workspaceSettings().setMemoryEnabled(true);
    WorkspacePreferences preferences = first.workspaceSettings().preferences();
    preferences.defaultMode = AnswerMode::reasoning;
    first.workspaceSettings().setPreferences(preferences);
    // The spaces around the title must be gone after reloading, see the last check.
    first.conversationList().renameConversation(first.conversationList().selectedConversationID(),
                                                u"  旅行计划  "_qs);
    const QUuid id = first.conversationList().selectedConversationID();
    // Saves run in the background. Without this wait the second controller could load a state from
    // before the rename.
    harness.saves.waitForPendingWrites();

    // Loads from the same folder. The id was copied above, and `first` is not used from here on.
    ChatController &second = harness.make();
    EXPECT_TRUE(second.workspaceSettings().memoryEnabled());
    EXPECT_EQ(second.composer().mode(), AnswerMode::reasoning)
            << "the mode starts at the default mode";
    EXPECT_EQ(second.conversationList().selectedConversationID(), id);
    EXPECT_EQ(second.conversationList().activeConversation().title, u"旅行计划"_qs);
}

TEST(ChatControllerStart, UnreadableWorkspaceIsKeptAsideAndSaid)
{
    ChatHarness harness;
    // No controller has run yet, so the data folder has to be made before a file can be put in it.
    QDir().mkpath(harness.home.dataFolder());
    // Well-formed JSON, but not a state that can be loaded, so this goes beyond a file with broken
    // syntax.
    test::writeAll(harness.store->statePath(), R"({"version":2})");
    ChatController &controller = harness.make();
    // Right after the start the message has only its first sentence; the name of the kept file is
    // added later.
    EXPECT_EQ(controller.generation().errorMessage(), u"无法读取已保存的对话，已从新对话开始。"_qs);
    EXPECT_EQ(controller.conversationList().conversations().size(), 1);

    // A change that needs saving. The unreadable file must be moved out of the way before the new
    // state takes its place.
    controller.conversationList().newConversation();
    harness.saves.waitForPendingWrites();
    // The end of the writes does not yet mean that the message has changed, so the test polls
    // until the second sentence appears.
    ASSERT_TRUE(waitUntil([&] {
        return controller.generation().errorMessage().value_or(QString()).contains(u"另存为"_qs);
    }));
    EXPECT_TRUE(controller.generation().errorMessage()->startsWith(
            u"无法读取已保存的对话，已从新对话开始。原文件已另存为“workspace-state-v1.unreadable-"_qs))
            << controller.generation().errorMessage()->toStdString();
    // The part of the name after "unreadable-" varies, hence the wildcard.
    const QStringList aside
            = QDir(harness.home.dataFolder())
                      .entryList({QStringLiteral("workspace-state-v1.unreadable-*.json")});
    ASSERT_EQ(aside.size(), 1);
    // The content kept aside must equal the original byte for byte.
    EXPECT_EQ(test::readAll(harness.home.dataFolder() + u'/' + aside[0]), R"({"version":2})");
}

TEST(ChatControllerConversations, EditingOperations)
{
    ChatHarness harness;
    ChatController &controller = harness.make();
    QSignalSpy saved(&controller.conversationList(), &ConversationListModel::workspaceChanged);

    // At most 50: the front ones go.
    const QUuid first = controller.conversationList().selectedConversationID();
    // With the seeded conversation this makes 51, one over the limit, so exactly the seeded one is
    // dropped.
    for (int i = 0; i < 50; ++i)
        controller.conversationList().newConversation();
    EXPECT_EQ(controller.conversationList().conversations().size(), 50);
    EXPECT_NE(controller.conversationList().conversations().first().id, first);
    EXPECT_EQ(controller.conversationList().selectedConversationID(),
              controller.conversationList().conversations().last().id);

    // Renaming: trimmed, never empty, at most 80 scalars, unknown ids ignored.
    const QUuid id = controller.conversationList().selectedConversationID();
    struct Rename {
        QString text, title;
    };
    // The cases run in order on one conversation. The blank title in the second is refused, so the
    // "a" from the first remains; the third is cut from 81 characters to 80.
    const Rename renames[] = {{u"  a  "_qs, u"a"_qs},
                              {u" \n "_qs, u"a"_qs},
                              {QString(81, u'名'), QString(80, u'名')}};
    for (const Rename &r : renames) {
        controller.conversationList().renameConversation(id, r.text);
        EXPECT_EQ(controller.conversationList().activeConversation().title, r.title);
    }
    controller.conversationList().renameConversation(codec::newUuid(), u"x"_qs);

    // Deleting the selected one selects the last; deleting the only one leaves a fresh one.
    QSignalSpy deleted(&controller.conversationList(),
                       &ConversationListModel::conversationsDeleted);
    // One from the middle, so that selecting the last after the deletion can be told apart from
    // selecting a neighbour.
    controller.conversationList().selectConversation(
            controller.conversationList().conversations()[10].id);
    const QUuid doomed = controller.conversationList().selectedConversationID();
    controller.conversationList().deleteConversation(doomed);
    EXPECT_EQ(controller.conversationList().conversations().size(), 49);
    EXPECT_EQ(controller.conversationList().selectedConversationID(),
              controller.conversationList().conversations().last().id);
    ASSERT_EQ(deleted.size(), 1);
    // The signal carries a list of ids, even when a single conversation is deleted.
    EXPECT_EQ(deleted[0][0].value<QList<QUuid>>(), QList<QUuid>{doomed});
    controller.conversationList().deleteConversation(codec::newUuid());
    EXPECT_EQ(deleted.size(), 1) << "an unknown id changes nothing";

    // Multi-select deletes the ticked ones and ends the selection.
    for (int i = 0; i < 49; ++i)
        controller.conversationList().toggleConversationSelection(
                controller.conversationList().conversations()[i].id);
    // All 49 are ticked by now, the first one included. If beginning a selection dropped the
    // earlier ticks and kept only the id given here, 48 conversations would remain instead of one.
    controller.conversationList().beginConversationSelection(
            controller.conversationList().conversations()[0].id);
    controller.conversationList().deleteSelectedConversations();
    // All 49 are gone, and the one left is a fresh conversation, because the list is not allowed
    // to become empty.
    EXPECT_EQ(controller.conversationList().conversations().size(), 1);
    EXPECT_FALSE(controller.conversationList().isSelectingConversations());
    EXPECT_TRUE(controller.conversationList().selectedConversationIDs().isEmpty());
    EXPECT_EQ(controller.conversationList().selectedConversationID(),
              controller.conversationList().conversations()[0].id);

    controller.conversationList().clearAllConversations();
    EXPECT_EQ(controller.conversationList().conversations().size(), 1);
    EXPECT_EQ(controller.conversationList().conversations()[0].title, u"新对话"_qs);
    // Checks that the edits are announced for saving, without fixing how often.
    EXPECT_GT(saved.size(), 0);
}

TEST(ChatControllerConversations, AppendKeepsTheNewest2000MessagesAndSearchFindsText)
{
    ChatHarness harness;
    ChatController &controller = harness.make();
    const QUuid older = controller.conversationList().selectedConversationID();
    // Numbered texts, "0" to "1499", show later which messages were dropped.
    for (int i = 0; i < 1500; ++i)
        controller.conversationList().appendMessage(
                message(WorkspaceMessage::Role::user, QString::number(i)), older);
    controller.conversationList().newConversation();
    const QUuid newer = controller.conversationList().selectedConversationID();
    for (int i = 0; i < 600; ++i)
        controller.conversationList().appendMessage(
                message(WorkspaceMessage::Role::user, u"Café 消息"_qs), newer);
    // 1500 + 600 = 2100 messages, 100 over the limit, which counts all conversations together. "0"
    // to "99" go from the older conversation, so "100" becomes its first.
    EXPECT_EQ(controller.conversationList().messageCount(), 2000);
    EXPECT_EQ(controller.conversationList().conversations()[0].messages.first().text, u"100"_qs)
            << "the oldest go first";
    // A message for a conversation that does not exist is dropped rather than put into the
    // selected one.
    controller.conversationList().appendMessage(message(WorkspaceMessage::Role::user, u"lost"_qs),
                                                codec::newUuid());
    EXPECT_EQ(controller.conversationList().messageCount(), 2000);

    struct Search {
        QString query;
        // Counts conversations, not messages: 600 matching messages in one conversation are one
        // hit.
        qsizetype found;
    };
    // A blank query filters nothing. The two spellings of "Café" differ from the stored one in
    // case, and the first also in how the accent is encoded. "1499" is only in the older
    // conversation. "新对话" matches both by title, because appending messages directly has left the
    // default titles alone.
    const Search searches[] = {
            {u""_qs, 2},     {u"   "_qs, 2},    {u"cafe\u0301"_qs, 1}, {u"CAFÉ"_qs, 1},
            {u"1499"_qs, 1}, {u"新对话"_qs, 2}, {u"无"_qs, 0},
    };
    for (const Search &s : searches) {
        controller.conversationList().setSearchText(s.query);
        EXPECT_EQ(controller.conversationList().filteredConversations().size(), s.found)
                << s.query.toStdString();
    }
    // Clearing the query brings back the full list, which runs opposite to conversations(), where
    // the newest is last.
    controller.conversationList().setSearchText(QString());
    EXPECT_EQ(controller.conversationList().filteredConversations().first().id, newer)
            << "newest first";
}

TEST(ChatControllerSaving, PersistedMembersSaveAndTheOthersDoNot)
{
    ChatHarness harness;
    ChatController &controller = harness.make();
    // A write still pending from the start would create the file again after its removal and make
    // the check below fail.
    harness.saves.waitForPendingWrites();
    const QString path = harness.store->statePath();
    // With the file gone, its mere existence later proves that something was saved.
    QFile::remove(path);
    controller.conversationList().setSearchText(u"查找"_qs);
    controller.composer().setDraft(u"草稿"_qs);
    controller.composer().setIsWebSearchEnabled(true);
    controller.composer().setSelectedSkill(AgentSkill::documents);
    // Gives a wrongly started save the time to reach the disk before the file is looked for.
    harness.saves.waitForPendingWrites();
    EXPECT_FALSE(QFile::exists(path)) << "none of these is persisted";

    controller.workspaceSettings().setMemoryEnabled(true);
    harness.saves.waitForPendingWrites();
    EXPECT_TRUE(harness.saved().memoryEnabled);
    // One character over the limit of 4000; the last one is cut off.
    controller.workspaceSettings().updateCustomMemory(QString(4001, u'记'));
    EXPECT_EQ(harness.saved().customMemory.size(), 4000);
    controller.workspaceSettings().updateCustomMemory(u"  住  "_qs);
    controller.workspaceSettings().saveMemorySettings();
    // The spaces around the text do not reach the saved state.
    EXPECT_EQ(harness.saved().customMemory, u"住"_qs);
    controller.workspaceSettings().setResponseLanguage(u"klingon"_qs);
    controller.workspaceSettings().setResponseLanguage(u"ja"_qs);
    EXPECT_EQ(harness.saved().preferences.responseLanguageCode, u"ja"_qs);
}

TEST(ChatControllerModes, SetModeAndRouting)
{
    ChatHarness harness;
    ChatController &controller = harness.make();
    controller.composer().setIsWebSearchEnabled(true);
    controller.composer().setIsDeepThinkingEnabled(true);
    controller.composer().setMode(AnswerMode::agent);
    EXPECT_TRUE(controller.composer().isWebSearchEnabled()) << "agent keeps the toggles";
    // Native mode supports neither toggle, so entering it switches both off.
    controller.composer().setMode(AnswerMode::native);
    EXPECT_FALSE(controller.composer().isWebSearchEnabled());
    EXPECT_FALSE(controller.composer().isDeepThinkingEnabled());
    controller.composer().setMode(AnswerMode::assistant);
    EXPECT_FALSE(controller.composer().isWebSearchEnabled())
            << "coming back does not switch them on";

    // Setting the default mode does two things: it changes the current mode at once and saves the
    // preference.
    controller.setDefaultMode(AnswerMode::image);
    EXPECT_EQ(controller.composer().mode(), AnswerMode::image);
    EXPECT_EQ(harness.saved().preferences.defaultMode, AnswerMode::image);

    struct Case {
        QString text;
        AgentSkill skill;
        bool image;
    };
    // The first two are recognised by their wording alone. The third has no such wording and
    // counts only because of the chosen skill, as the fourth shows with the same text and the
    // automatic skill.
    const Case instructions[] = {
            {u"帮我画一只猫"_qs, AgentSkill::automatic, true},
            {u"生成图片：海边"_qs, AgentSkill::automatic, true},
            {u"讲个故事"_qs, AgentSkill::imageCreation, true},
            {u"讲个故事"_qs, AgentSkill::automatic, false},
    };
    for (const Case &c : instructions)
        EXPECT_EQ(Generation::isImageInstruction(c.text, c.skill), c.image) << c.text.toStdString();
    // The last example is written in capitals to show that case does not matter.
    for (const QString &screen : {u"看看我的屏幕"_qs, u"截图分析"_qs, u"what's on my SCREEN"_qs})
        EXPECT_TRUE(Generation::isScreenRequest(screen));
    EXPECT_FALSE(Generation::isScreenRequest(u"写一首诗"_qs));
}

TEST(ChatControllerSend, GatingBoundsAndTheUserMessage)
{
    ChatHarness harness;
    ChatController &controller = harness.make();
    controller.composer().setDraft(u"  \n "_qs);
    controller.generation().send();
    EXPECT_TRUE(controller.conversationList().messages().isEmpty())
            << "blank text without attachments sends nothing";
    // A refused send leaves the draft as it was typed.
    EXPECT_EQ(controller.composer().draft(), u"  \n "_qs);

    controller.composer().setDraft(u"typed"_qs);
    // The text passed in is sent instead of the draft, and is cut from 4001 characters to 4000.
    controller.generation().send(QString(4001, u'长'));
    // The user's message is there as soon as send() returns; the answer follows later.
    ASSERT_EQ(controller.conversationList().messages().size(), 1);
    EXPECT_EQ(controller.conversationList().messages()[0].text.size(), 4000);
    EXPECT_EQ(controller.composer().draft(), QString()) << "a prompt also clears the draft";
    EXPECT_TRUE(controller.generation().isGenerating());
    // The first question gives the conversation its title: 28 characters and an ellipsis.
    EXPECT_EQ(controller.conversationList().activeConversation().title, QString(28, u'长') + u'…');

    // The second send is refused, but its text stays in the composer, so the user can send it
    // after the answer.
    controller.composer().setDraft(u"second"_qs);
    controller.generation().send();
    EXPECT_EQ(controller.conversationList().messages().size(), 1)
            << "nothing is sent while an answer runs";
    EXPECT_EQ(controller.composer().draft(), u"second"_qs);
    // Lets the running answer end before the harness is torn down.
    ASSERT_TRUE(harness.waitForAnswer());
}

TEST(ChatControllerGeneration, AnswerStreamsAppendsSavesAndAnnounces)
{
    ChatHarness harness;
    ChatController &controller = harness.make();
    // Thinking text is streamed only with deep thinking on, and the listener below needs some to
    // record.
    controller.composer().setIsDeepThinkingEnabled(true);
    QStringList streamed;
    QObject::connect(&controller.generation(), &Generation::streamingThinkingTextChanged,
                     &controller,
                     [&] { streamed.append(controller.generation().streamingThinkingText()); });
    controller.composer().setDraft(u"你好"_qs);
    controller.generation().send();
    // Checked before the event loop runs again, so the answer cannot have been delivered yet.
    EXPECT_TRUE(controller.generation().isGenerating());
    EXPECT_EQ(controller.generation().generationConversationID(),
              controller.conversationList().selectedConversationID());
    ASSERT_TRUE(harness.waitForAnswer());

    ASSERT_EQ(controller.conversationList().messages().size(), 2);
    const WorkspaceMessage reply = controller.conversationList().messages()[1];
    EXPECT_EQ(reply.role, WorkspaceMessage::Role::assistant);
    EXPECT_TRUE(reply.text.contains(u"离线"_qs)) << reply.text.toStdString();
    EXPECT_FALSE(streamed.isEmpty());
    // The markers around the model's thinking must be stripped before the text is shown.
    EXPECT_FALSE(streamed.last().contains(u"<think>"_qs));
    // Exactly one announcement, at medium priority; a failure is announced at high priority.
    EXPECT_EQ(harness.announcer->heard,
              (Announcements{{u"Nimbra 已完成回答"_qs, AccessibilityAnnouncer::Priority::medium}}));
    EXPECT_FALSE(controller.generation().generationConversationID());

    // A second controller over the same folder finds the conversation.
    const WorkspaceState saved = harness.saved();
    ASSERT_EQ(saved.conversations.size(), 1);
    // The question and the answer are both on disk. The title is the whole question, as it is
    // shorter than 28 characters.
    EXPECT_EQ(saved.conversations[0].messages.size(), 2);
    EXPECT_EQ(saved.conversations[0].title, u"你好"_qs);
}

TEST(ChatControllerGeneration, ReplyToAnotherConversationMarksItUnread)
{
    ChatHarness harness;
    ChatController &controller = harness.make();
    controller.generation().send(u"问题"_qs);
    // Kept before switching away, since the selected id is a different one from the next line on.
    const QUuid asked = controller.conversationList().selectedConversationID();
    // The answer must go to the conversation that asked, not to the one selected when it arrives.
    controller.conversationList().newConversation();
    ASSERT_TRUE(harness.waitForAnswer());
    EXPECT_TRUE(controller.conversationList().unreadConversationIDs().contains(asked));
    controller.conversationList().selectConversation(asked);
    // Opening the conversation is enough to mark its reply as read.
    EXPECT_TRUE(controller.conversationList().unreadConversationIDs().isEmpty());
    EXPECT_EQ(controller.conversationList().messages().size(), 2);
}

TEST(ChatControllerGeneration, FailureKeepsTheRequestForRetry)
{
    ChatHarness harness;
    ChatController &controller = harness.make();
    // A child process gets its environment when it starts, so the variable is set before the send
    // and removed only after the request has ended.
    qputenv("NIMBRA_STANDIN_EXIT", "1");
    controller.generation().send(u"会失败"_qs);
    ASSERT_TRUE(harness.waitForAnswer());
    qunsetenv("NIMBRA_STANDIN_EXIT");
    EXPECT_EQ(controller.generation().errorMessage(), u"本地模型暂时无法完成请求，请重试。"_qs);
    EXPECT_TRUE(controller.generation().canRetryLastResponse());
    // The failure is shown as an error and not added as a message, so only the question is there.
    EXPECT_EQ(controller.conversationList().messages().size(), 1);
    ASSERT_EQ(harness.announcer->heard.size(), 1);
    EXPECT_EQ(harness.announcer->heard[0].first,
              u"回答失败：本地模型暂时无法完成请求，请重试。"_qs);
    EXPECT_EQ(harness.announcer->heard[0].second, AccessibilityAnnouncer::Priority::high);

    // Retry runs the same request again; the user's message is not repeated.
    controller.generation().retryLastResponse();
    // The old error goes as soon as the retry starts, before its result is known.
    EXPECT_FALSE(controller.generation().errorMessage());
    ASSERT_TRUE(harness.waitForAnswer());
    EXPECT_FALSE(controller.generation().canRetryLastResponse());
    // One question and one answer. Sending the text again instead of retrying would have left two
    // questions.
    ASSERT_EQ(controller.conversationList().messages().size(), 2);
    EXPECT_EQ(controller.conversationList().messages()[1].role, WorkspaceMessage::Role::assistant);

    // Retry belongs to its conversation and goes with a dismissed error.
    qputenv("NIMBRA_STANDIN_EXIT", "1");
    controller.generation().send(u"又失败"_qs);
    ASSERT_TRUE(harness.waitForAnswer());
    qunsetenv("NIMBRA_STANDIN_EXIT");
    // Makes sure there is a retry to lose; otherwise the two checks below would prove nothing.
    ASSERT_TRUE(controller.generation().canRetryLastResponse());
    const QUuid failed = controller.conversationList().selectedConversationID();
    controller.conversationList().newConversation();
    EXPECT_FALSE(controller.generation().canRetryLastResponse());
    controller.conversationList().selectConversation(failed);
    EXPECT_FALSE(controller.generation().canRetryLastResponse())
            << "selecting clears the error and the record";
}

TEST(ChatControllerGeneration, CancelStopsTheChildAndDropsTheLateResult)
{
    ChatHarness harness;
    ChatController &controller = harness.make();
    qputenv("NIMBRA_STANDIN_HANG", "1");
    controller.composer().setIsDeepThinkingEnabled(true);
    controller.generation().send(u"想很久"_qs);
    // The first thinking text proves that the child is really running, so the stop hits a live
    // process and not one that has yet to start.
    ASSERT_TRUE(
            waitUntil([&] { return !controller.generation().streamingThinkingText().isEmpty(); }));
    controller.generation().cancelGeneration();
    qunsetenv("NIMBRA_STANDIN_HANG");
    // Stopping resets the visible state at once, without waiting for the child to end.
    EXPECT_FALSE(controller.generation().isGenerating());
    EXPECT_FALSE(controller.generation().generationConversationID());
    // The job must have ended and its queued events must have been handled before the checks
    // below; otherwise a late result would simply not have arrived yet.
    ASSERT_TRUE(harness.jobs.waitForAll(std::chrono::milliseconds(20000)));
    QCoreApplication::processEvents();
    EXPECT_EQ(controller.conversationList().messages().size(), 1)
            << "nothing is appended after the stop";
    EXPECT_FALSE(controller.generation().errorMessage()) << "a stop shows no error";
    EXPECT_TRUE(harness.announcer->heard.isEmpty());

    // The next request runs normally.
    controller.composer().setIsDeepThinkingEnabled(false);
    controller.generation().send(u"再问"_qs);
    ASSERT_TRUE(harness.waitForAnswer());
    // The stopped question, the new question and its answer.
    EXPECT_EQ(controller.conversationList().messages().size(), 3);
}

// Whatever a stopped run still delivers - its thinking text, its answer, its end - belongs to it:
// it never shows, and never ends the request that runs after it.
TEST(ChatControllerGeneration, AStoppedRunNeverReachesTheRequestAfterIt)
{
    ChatHarness harness;
    ChatController &controller = harness.make();
    Generation &generation = controller.generation();
    controller.composer().setIsDeepThinkingEnabled(true);

    // Stopped while thinking: the live text goes with the run.
    qputenv("NIMBRA_STANDIN_HANG", "1");
    generation.send(u"想很久"_qs);
    ASSERT_TRUE(waitUntil([&] { return !generation.streamingThinkingText().isEmpty(); }));
    generation.cancelGeneration();
    // Checked with no events processed in between, so the stop itself has to clear the text.
    EXPECT_TRUE(generation.streamingThinkingText().isEmpty());

    // A newer request starts before the stopped run has ended; the stopped run's end comes while
    // the newer one runs and changes nothing of it.
    generation.send(u"新的问题"_qs);
    // The hang variable is still set, so this run does not finish by itself and stays active while
    // the stopped one ends.
    ASSERT_TRUE(generation.isGenerating());
    const QUuid conversation = controller.conversationList().selectedConversationID();
    // Two jobs are active at first. One left means that the stopped run has ended and the newer
    // one is still going.
    ASSERT_TRUE(waitUntil([&] { return harness.jobs.activeJobs() == 1; }, 20000));
    // The second round handles events that were posted while the first one ran.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_TRUE(generation.isGenerating());
    EXPECT_EQ(generation.generationConversationID(), conversation);
    EXPECT_FALSE(generation.errorMessage());
    // Two questions and no answer: neither run has added anything.
    EXPECT_EQ(controller.conversationList().messages().size(), 2);
    // The hanging run has to be stopped and waited for, and the variable removed, so that the next
    // request can finish normally.
    generation.cancelGeneration();
    qunsetenv("NIMBRA_STANDIN_HANG");
    ASSERT_TRUE(harness.jobs.waitForAll(std::chrono::milliseconds(20000)));
    QCoreApplication::processEvents();

    // An answer that was already on its way when Stop came is dropped too.
    generation.send(u"很快的问题"_qs);
    // The job is done here, but its result has not yet been handled on this thread. The stop
    // therefore falls between the end of the work and the delivery.
    ASSERT_TRUE(harness.jobs.waitForAll(std::chrono::milliseconds(20000)));
    generation.cancelGeneration();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_FALSE(generation.isGenerating());
    EXPECT_TRUE(generation.streamingThinkingText().isEmpty());
    // Three questions, each from a run that was stopped, and no answer among them.
    ASSERT_EQ(controller.conversationList().messages().size(), 3);
    EXPECT_EQ(controller.conversationList().messages().last().role, WorkspaceMessage::Role::user);
    EXPECT_FALSE(generation.errorMessage());
    EXPECT_TRUE(harness.announcer->heard.isEmpty());
}

TEST(ChatControllerGeneration, RequestsCarryDocumentsHistoryAndFlags)
{
    ChatHarness harness;
    ChatController &controller = harness.make();
    // A CSV, a PDF and a workbook, attached the way the document button does it.
    const QString csv = harness.home.filePath(QStringLiteral("销售.csv"));
    test::writeAll(csv, "月份,金额\n一月,100\n二月,200\n");
    const QString pdf = harness.home.filePath(QStringLiteral("report.pdf"));
    {
        // The painter and the writer live in a block of their own, because the PDF is complete
        // only when they are destroyed, and it is read further down.
        QPdfWriter writer(pdf);
        QPainter painter(&writer);
        painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 12));
        painter.drawText(QPointF(200, 400), QStringLiteral("Quarterly revenue 4321"));
    }
    const QString workbook = harness.home.filePath(QStringLiteral("表格.xlsx"));
    QProcess python;
    // Needs python3 with openpyxl on the machine. The target path goes in as an argument, so it
    // needs no quoting inside the script.
    python.start(
            QStringLiteral("/usr/bin/python3"),
            {QStringLiteral("-c"),
             QStringLiteral(
                     "import sys, openpyxl; w = openpyxl.Workbook(); s = w.active; s.title = "
                     "'Sheet1'; "
                     "s.append(['城市', '人口']); s.append(['杭州', 1237]); w.save(sys.argv[1])"),
             workbook});
    ASSERT_TRUE(python.waitForFinished(60000));
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    // The files are prepared first, the composer then asks for documents, and answer() hands them
    // over. Their text is extracted in the background, hence finishReading() before the
    // attachments are counted.
    harness.panels->filesToOpen = {csv, pdf, workbook};
    controller.composer().chooseDocument();
    harness.panels->answer();
    harness.finishReading();
    ASSERT_EQ(controller.composer().pendingAttachments().size(), 3)
            << controller.generation().errorMessage().value_or(QString()).toStdString();
    EXPECT_FALSE(controller.composer().pendingAttachments()[0].isImage());

    // An empty draft is sent when there are attachments; a standard question then takes the place
    // of the missing text.
    controller.composer().setDraft(QString());
    controller.generation().send();
    ASSERT_TRUE(harness.waitForAnswer());
    ASSERT_EQ(controller.conversationList().messages().size(), 2);
    const WorkspaceMessage asked = controller.conversationList().messages()[0];
    EXPECT_EQ(asked.text, u"请阅读并总结这份文件。"_qs);
    // The first file fills the message's own attachment fields, and the other two go to
    // additionalAttachments, which makes three in all.
    EXPECT_EQ(asked.attachmentName, u"销售.csv"_qs);
    EXPECT_EQ(asked.attachmentIsImage, false);
    // The extracted text is kept apart from the text of the message, which stays the short
    // question.
    ASSERT_TRUE(asked.modelContext);
    // A row of the CSV, the line drawn into the PDF, a cell of the workbook and the heading with
    // the workbook's name: together they show that all three files were read.
    for (const QString &part :
         {u"二月,200"_qs, u"Quarterly revenue 4321"_qs, u"杭州"_qs, u"文件：表格.xlsx"_qs})
        EXPECT_TRUE(asked.modelContext->contains(part)) << part.toStdString();
    EXPECT_EQ(asked.additionalAttachments.value_or(QList<WorkspaceAttachment>{}).size(), 2);
    // The runner got the file's text with the question: the prompt is longer than the question.
    const QString reply = controller.conversationList().messages()[1].text;
    const qsizetype at = reply.indexOf(u"消息长度："_qs);
    ASSERT_GE(at, 0) << reply.toStdString();
    EXPECT_GT(reply.mid(at + 5).section(u' ', 0, 0).toInt(), asked.modelContext->size())
            << reply.toStdString();

    // Web search goes with an assistant request only.
    controller.composer().setIsWebSearchEnabled(true);
    controller.generation().send(u"今天的新闻"_qs);
    ASSERT_TRUE(harness.waitForAnswer());
    // Just this question: the one about the documents was sent with the toggle off and must not
    // have been looked up.
    EXPECT_EQ(harness.webQuestions, QStringList{u"今天的新闻"_qs});
}

TEST(ChatControllerGeneration, CloudProviderWithAStoredKeyAnswers)
{
    test::LocalHttpServer server(
            [](const test::ServedRequest &request) {
                // The server echoes the last message it was sent, so the reply shows exactly what
                // the application put there.
                const QJsonObject body = QJsonDocument::fromJson(request.body).object();
                const QString last = body.value(u"messages"_qs)
                                             .toArray()
                                             .last()
                                             .toObject()
                                             .value(u"content"_qs)
                                             .toString();
                QJsonObject message;
                message.insert(u"content"_qs, QString(QStringLiteral("云端回答：") + last));
                QJsonObject choice;
                choice.insert(u"message"_qs, message);
                QJsonObject reply;
                reply.insert(u"choices"_qs, QJsonArray{choice});
                // Without the stored key in the header the request fails with 401, so a good
                // answer also proves that the key was read back and sent.
                if (request.header("Authorization") != "Bearer sk-test")
                    return test::ServedResponse{.status = 401};
                return test::ServedResponse{.headers = {{"Content-Type", "application/json"}},
                                            .body = QJsonDocument(reply).toJson()};
            },
            true);
    ChatHarness harness;
    // Sends every provider's requests to the local server. The callback refers to `server`, which
    // is declared before the harness and so outlives it.
    harness.cloudOptions.endpoints = [&](CloudAIProvider) {
        return std::optional(server.url(u"/v1/chat/completions"_qs));
    };
    // The system's certificate store does not know the local server, so the client is given its
    // certificate for the TLS handshake to succeed.
    harness.cloudOptions.extraCaCertificates = {server.certificate()};
    // Without a session bus there is no Secret Service to talk to, and the harness keeps the
    // backend it came with.
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        harness.secretBackend
                = std::make_shared<test::IsolatedSecretBackend>(); // the real Secret Service when
                                                                   // there is one
    ChatController &controller = harness.make();
    controller.cloudSettings().selectCloudProvider(CloudAIProvider::openAI);
    controller.cloudSettings().setCloudAPIKeyDraft(u"sk-test"_qs);
    // Fatal, because without a saved key the request below could not be answered by the server.
    ASSERT_TRUE(controller.cloudSettings().saveCloudAPISettings())
            << controller.cloudSettings().cloudAPIStatus().toStdString();
    // A skill that could add instructions to the prompt; the exact comparison below shows that the
    // question goes out unchanged.
    controller.composer().setSelectedSkill(AgentSkill::documents);
    controller.generation().send(u"云端问题"_qs);
    ASSERT_TRUE(harness.waitForAnswer());
    ASSERT_EQ(controller.conversationList().messages().size(), 2);
    EXPECT_EQ(controller.conversationList().messages()[1].text, u"云端回答：云端问题"_qs)
            << "no skill wrapper, no language sentence";
    // A real Secret Service would keep the key after the test has ended, so it is deleted here.
    controller.cloudSettings().deleteCloudAPIKey();
}
