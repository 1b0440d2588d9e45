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
    ASSERT_EQ(first.conversations().size(), 1);
    EXPECT_EQ(first.conversations()[0].title, u"新对话"_qs);
    EXPECT_EQ(first.selectedConversationID(), first.conversations()[0].id);
    EXPECT_EQ(first.capabilityStatuses().size(), 5);
    EXPECT_FALSE(first.errorMessage());
    EXPECT_EQ(first.cloudAPIStatus(), u"回答只在这台电脑上运行。"_qs);

    first.setMemoryEnabled(true);
    WorkspacePreferences preferences = first.preferences();
    preferences.defaultMode = AnswerMode::reasoning;
    first.setPreferences(preferences);
    first.renameConversation(first.selectedConversationID(), u"  旅行计划  "_qs);
    const QUuid id = first.selectedConversationID();
    harness.saves.waitForPendingWrites();

    ChatController &second = harness.make();
    EXPECT_TRUE(second.memoryEnabled());
    EXPECT_EQ(second.mode(), AnswerMode::reasoning) << "the mode starts at the default mode";
    EXPECT_EQ(second.selectedConversationID(), id);
    EXPECT_EQ(second.activeConversation().title, u"旅行计划"_qs);
}

TEST(ChatControllerStart, UnreadableWorkspaceIsKeptAsideAndSaid)
{
    ChatHarness harness;
    QDir().mkpath(harness.home.dataFolder());
    test::writeAll(harness.store->statePath(), R"({"version":2})");
    ChatController &controller = harness.make();
    EXPECT_EQ(controller.errorMessage(), u"无法读取已保存的对话，已从新对话开始。"_qs);
    EXPECT_EQ(controller.conversations().size(), 1);

    controller.newConversation();
    harness.saves.waitForPendingWrites();
    ASSERT_TRUE(waitUntil(
            [&] { return controller.errorMessage().value_or(QString()).contains(u"另存为"_qs); }));
    EXPECT_TRUE(controller.errorMessage()->startsWith(
            u"无法读取已保存的对话，已从新对话开始。原文件已另存为“workspace-state-v1.unreadable-"_qs))
            << controller.errorMessage()->toStdString();
    const QStringList aside
            = QDir(harness.home.dataFolder())
                      .entryList({QStringLiteral("workspace-state-v1.unreadable-*.json")});
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(test::readAll(harness.home.dataFolder() + u'/' + aside[0]), R"({"version":2})");
}

TEST(ChatControllerConversations, EditingOperations)
{
    ChatHarness harness;
    ChatController &controller = harness.make();
    QSignalSpy saved(&controller, &ChatController::conversationsChanged);

    // At most 50: the front ones go.
    const QUuid first = controller.selectedConversationID();
    for (int i = 0; i < 50; ++i)
        controller.newConversation();
    EXPECT_EQ(controller.conversations().size(), 50);
    EXPECT_NE(controller.conversations().first().id, first);
    EXPECT_EQ(controller.selectedConversationID(), controller.conversations().last().id);

    // Renaming: trimmed, never empty, at most 80 scalars, unknown ids ignored.
    const QUuid id = controller.selectedConversationID();
    struct Rename {
        QString text, title;
    };
    const Rename renames[] = {{u"  a  "_qs, u"a"_qs},
                              {u" \n "_qs, u"a"_qs},
                              {QString(81, u'名'), QString(80, u'名')}};
    for (const Rename &r : renames) {
        controller.renameConversation(id, r.text);
        EXPECT_EQ(controller.activeConversation().title, r.title);
    }
    controller.renameConversation(codec::newUuid(), u"x"_qs);

    // Deleting the selected one selects the last; deleting the only one leaves a fresh one.
    QSignalSpy deleted(&controller, &ChatController::conversationsDeleted);
    controller.selectConversation(controller.conversations()[10].id);
    const QUuid doomed = controller.selectedConversationID();
    controller.deleteConversation(doomed);
    EXPECT_EQ(controller.conversations().size(), 49);
    EXPECT_EQ(controller.selectedConversationID(), controller.conversations().last().id);
    ASSERT_EQ(deleted.size(), 1);
    EXPECT_EQ(deleted[0][0].value<QList<QUuid>>(), QList<QUuid>{doomed});
    controller.deleteConversation(codec::newUuid());
    EXPECT_EQ(deleted.size(), 1) << "an unknown id changes nothing";

    // Multi-select deletes the ticked ones and ends the selection.
    for (int i = 0; i < 49; ++i)
        controller.toggleConversationSelection(controller.conversations()[i].id);
    controller.beginConversationSelection(controller.conversations()[0].id);
    controller.deleteSelectedConversations();
    EXPECT_EQ(controller.conversations().size(), 1);
    EXPECT_FALSE(controller.isSelectingConversations());
    EXPECT_TRUE(controller.selectedConversationIDs().isEmpty());
    EXPECT_EQ(controller.selectedConversationID(), controller.conversations()[0].id);

    controller.clearAllConversations();
    EXPECT_EQ(controller.conversations().size(), 1);
    EXPECT_EQ(controller.conversations()[0].title, u"新对话"_qs);
    EXPECT_GT(saved.size(), 0);
}

TEST(ChatControllerConversations, AppendKeepsTheNewest2000MessagesAndSearchFindsText)
{
    ChatHarness harness;
    ChatController &controller = harness.make();
    const QUuid older = controller.selectedConversationID();
    for (int i = 0; i < 1500; ++i)
        controller.appendMessage(message(WorkspaceMessage::Role::user, QString::number(i)), older);
    controller.newConversation();
    const QUuid newer = controller.selectedConversationID();
    for (int i = 0; i < 600; ++i)
        controller.appendMessage(message(WorkspaceMessage::Role::user, u"Café 消息"_qs), newer);
    EXPECT_EQ(controller.messageCount(), 2000);
    EXPECT_EQ(controller.conversations()[0].messages.first().text, u"100"_qs)
            << "the oldest go first";
    controller.appendMessage(message(WorkspaceMessage::Role::user, u"lost"_qs), codec::newUuid());
    EXPECT_EQ(controller.messageCount(), 2000);

    struct Search {
        QString query;
        qsizetype found;
    };
    const Search searches[] = {
            {u""_qs, 2},     {u"   "_qs, 2},    {u"cafe\u0301"_qs, 1}, {u"CAFÉ"_qs, 1},
            {u"1499"_qs, 1}, {u"新对话"_qs, 2}, {u"无"_qs, 0},
    };
    for (const Search &s : searches) {
        controller.setSearchText(s.query);
        EXPECT_EQ(controller.filteredConversations().size(), s.found) << s.query.toStdString();
    }
    controller.setSearchText(QString());
    EXPECT_EQ(controller.filteredConversations().first().id, newer) << "newest first";
}

TEST(ChatControllerSaving, PersistedMembersSaveAndTheOthersDoNot)
{
    ChatHarness harness;
    ChatController &controller = harness.make();
    harness.saves.waitForPendingWrites();
    const QString path = harness.store->statePath();
    QFile::remove(path);
    controller.setSearchText(u"查找"_qs);
    controller.setDraft(u"草稿"_qs);
    controller.setIsWebSearchEnabled(true);
    controller.setSelectedSkill(AgentSkill::documents);
    harness.saves.waitForPendingWrites();
    EXPECT_FALSE(QFile::exists(path)) << "none of these is persisted";

    controller.setMemoryEnabled(true);
    harness.saves.waitForPendingWrites();
    EXPECT_TRUE(harness.saved().memoryEnabled);
    controller.updateCustomMemory(QString(4001, u'记'));
    EXPECT_EQ(harness.saved().customMemory.size(), 4000);
    controller.updateCustomMemory(u"  住  "_qs);
    controller.saveMemorySettings();
    EXPECT_EQ(harness.saved().customMemory, u"住"_qs);
    controller.setResponseLanguage(u"klingon"_qs);
    controller.setResponseLanguage(u"ja"_qs);
    EXPECT_EQ(harness.saved().preferences.responseLanguageCode, u"ja"_qs);
}

TEST(ChatControllerModes, SetModeAndRouting)
{
    ChatHarness harness;
    ChatController &controller = harness.make();
    controller.setIsWebSearchEnabled(true);
    controller.setIsDeepThinkingEnabled(true);
    controller.setMode(AnswerMode::agent);
    EXPECT_TRUE(controller.isWebSearchEnabled()) << "agent keeps the toggles";
    controller.setMode(AnswerMode::native);
    EXPECT_FALSE(controller.isWebSearchEnabled());
    EXPECT_FALSE(controller.isDeepThinkingEnabled());
    controller.setMode(AnswerMode::assistant);
    EXPECT_FALSE(controller.isWebSearchEnabled()) << "coming back does not switch them on";

    controller.setDefaultMode(AnswerMode::image);
    EXPECT_EQ(controller.mode(), AnswerMode::image);
    EXPECT_EQ(harness.saved().preferences.defaultMode, AnswerMode::image);

    struct Case {
        QString text;
        AgentSkill skill;
        bool image;
    };
    const Case instructions[] = {
            {u"帮我画一只猫"_qs, AgentSkill::automatic, true},
            {u"生成图片：海边"_qs, AgentSkill::automatic, true},
            {u"讲个故事"_qs, AgentSkill::imageCreation, true},
            {u"讲个故事"_qs, AgentSkill::automatic, false},
    };
    for (const Case &c : instructions)
        EXPECT_EQ(ChatController::isImageInstruction(c.text, c.skill), c.image)
                << c.text.toStdString();
    for (const QString &screen : {u"看看我的屏幕"_qs, u"截图分析"_qs, u"what's on my SCREEN"_qs})
        EXPECT_TRUE(ChatController::isScreenRequest(screen));
    EXPECT_FALSE(ChatController::isScreenRequest(u"写一首诗"_qs));
}

TEST(ChatControllerSend, GatingBoundsAndTheUserMessage)
{
    ChatHarness harness;
    ChatController &controller = harness.make();
    controller.setDraft(u"  \n "_qs);
    controller.send();
    EXPECT_TRUE(controller.messages().isEmpty()) << "blank text without attachments sends nothing";
    EXPECT_EQ(controller.draft(), u"  \n "_qs);

    controller.setDraft(u"typed"_qs);
    controller.send(QString(4001, u'长'));
    ASSERT_EQ(controller.messages().size(), 1);
    EXPECT_EQ(controller.messages()[0].text.size(), 4000);
    EXPECT_EQ(controller.draft(), QString()) << "a prompt also clears the draft";
    EXPECT_TRUE(controller.isGenerating());
    EXPECT_EQ(controller.activeConversation().title, QString(28, u'长') + u'…');

    controller.setDraft(u"second"_qs);
    controller.send();
    EXPECT_EQ(controller.messages().size(), 1) << "nothing is sent while an answer runs";
    EXPECT_EQ(controller.draft(), u"second"_qs);
    ASSERT_TRUE(harness.waitForAnswer());
}

TEST(ChatControllerGeneration, AnswerStreamsAppendsSavesAndAnnounces)
{
    ChatHarness harness;
    ChatController &controller = harness.make();
    controller.setIsDeepThinkingEnabled(true);
    QStringList streamed;
    QObject::connect(&controller, &ChatController::streamingThinkingTextChanged, &controller,
                     [&] { streamed.append(controller.streamingThinkingText()); });
    controller.setDraft(u"你好"_qs);
    controller.send();
    EXPECT_TRUE(controller.isGenerating());
    EXPECT_EQ(controller.generationConversationID(), controller.selectedConversationID());
    ASSERT_TRUE(harness.waitForAnswer());

    ASSERT_EQ(controller.messages().size(), 2);
    const WorkspaceMessage reply = controller.messages()[1];
    EXPECT_EQ(reply.role, WorkspaceMessage::Role::assistant);
    EXPECT_TRUE(reply.text.contains(u"离线"_qs)) << reply.text.toStdString();
    EXPECT_FALSE(streamed.isEmpty());
    EXPECT_FALSE(streamed.last().contains(u"<think>"_qs));
    EXPECT_EQ(harness.announcer->heard,
              (Announcements{{u"Nimbra 已完成回答"_qs, AccessibilityAnnouncer::Priority::medium}}));
    EXPECT_FALSE(controller.generationConversationID());

    // A second controller over the same folder finds the conversation.
    const WorkspaceState saved = harness.saved();
    ASSERT_EQ(saved.conversations.size(), 1);
    EXPECT_EQ(saved.conversations[0].messages.size(), 2);
    EXPECT_EQ(saved.conversations[0].title, u"你好"_qs);
}

TEST(ChatControllerGeneration, ReplyToAnotherConversationMarksItUnread)
{
    ChatHarness harness;
    ChatController &controller = harness.make();
    controller.send(u"问题"_qs);
    const QUuid asked = controller.selectedConversationID();
    controller.newConversation();
    ASSERT_TRUE(harness.waitForAnswer());
    EXPECT_TRUE(controller.unreadConversationIDs().contains(asked));
    controller.selectConversation(asked);
    EXPECT_TRUE(controller.unreadConversationIDs().isEmpty());
    EXPECT_EQ(controller.messages().size(), 2);
}

TEST(ChatControllerGeneration, FailureKeepsTheRequestForRetry)
{
    ChatHarness harness;
    ChatController &controller = harness.make();
    qputenv("NIMBRA_STANDIN_EXIT", "1");
    controller.send(u"会失败"_qs);
    ASSERT_TRUE(harness.waitForAnswer());
    qunsetenv("NIMBRA_STANDIN_EXIT");
    EXPECT_EQ(controller.errorMessage(), u"本地模型暂时无法完成请求，请重试。"_qs);
    EXPECT_TRUE(controller.canRetryLastResponse());
    EXPECT_EQ(controller.messages().size(), 1);
    ASSERT_EQ(harness.announcer->heard.size(), 1);
    EXPECT_EQ(harness.announcer->heard[0].first,
              u"回答失败：本地模型暂时无法完成请求，请重试。"_qs);
    EXPECT_EQ(harness.announcer->heard[0].second, AccessibilityAnnouncer::Priority::high);

    // Retry runs the same request again; the user's message is not repeated.
    controller.retryLastResponse();
    EXPECT_FALSE(controller.errorMessage());
    ASSERT_TRUE(harness.waitForAnswer());
    EXPECT_FALSE(controller.canRetryLastResponse());
    ASSERT_EQ(controller.messages().size(), 2);
    EXPECT_EQ(controller.messages()[1].role, WorkspaceMessage::Role::assistant);

    // Retry belongs to its conversation and goes with a dismissed error.
    qputenv("NIMBRA_STANDIN_EXIT", "1");
    controller.send(u"又失败"_qs);
    ASSERT_TRUE(harness.waitForAnswer());
    qunsetenv("NIMBRA_STANDIN_EXIT");
    ASSERT_TRUE(controller.canRetryLastResponse());
    const QUuid failed = controller.selectedConversationID();
    controller.newConversation();
    EXPECT_FALSE(controller.canRetryLastResponse());
    controller.selectConversation(failed);
    EXPECT_FALSE(controller.canRetryLastResponse()) << "selecting clears the error and the record";
}

TEST(ChatControllerGeneration, CancelStopsTheChildAndDropsTheLateResult)
{
    ChatHarness harness;
    ChatController &controller = harness.make();
    qputenv("NIMBRA_STANDIN_HANG", "1");
    controller.setIsDeepThinkingEnabled(true);
    controller.send(u"想很久"_qs);
    ASSERT_TRUE(waitUntil([&] { return !controller.streamingThinkingText().isEmpty(); }));
    controller.cancelGeneration();
    qunsetenv("NIMBRA_STANDIN_HANG");
    EXPECT_FALSE(controller.isGenerating());
    EXPECT_FALSE(controller.generationConversationID());
    ASSERT_TRUE(harness.jobs.waitForAll(std::chrono::milliseconds(20000)));
    QCoreApplication::processEvents();
    EXPECT_EQ(controller.messages().size(), 1) << "nothing is appended after the stop";
    EXPECT_FALSE(controller.errorMessage()) << "a stop shows no error";
    EXPECT_TRUE(harness.announcer->heard.isEmpty());

    // The next request runs normally.
    controller.setIsDeepThinkingEnabled(false);
    controller.send(u"再问"_qs);
    ASSERT_TRUE(harness.waitForAnswer());
    EXPECT_EQ(controller.messages().size(), 3);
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
        QPdfWriter writer(pdf);
        QPainter painter(&writer);
        painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 12));
        painter.drawText(QPointF(200, 400), QStringLiteral("Quarterly revenue 4321"));
    }
    const QString workbook = harness.home.filePath(QStringLiteral("表格.xlsx"));
    QProcess python;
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
    harness.panels->filesToOpen = {csv, pdf, workbook};
    controller.chooseDocument();
    harness.finishReading();
    ASSERT_EQ(controller.pendingAttachments().size(), 3)
            << controller.errorMessage().value_or(QString()).toStdString();
    EXPECT_FALSE(controller.pendingAttachments()[0].isImage());

    controller.setDraft(QString());
    controller.send();
    ASSERT_TRUE(harness.waitForAnswer());
    ASSERT_EQ(controller.messages().size(), 2);
    const WorkspaceMessage asked = controller.messages()[0];
    EXPECT_EQ(asked.text, u"请阅读并总结这份文件。"_qs);
    EXPECT_EQ(asked.attachmentName, u"销售.csv"_qs);
    EXPECT_EQ(asked.attachmentIsImage, false);
    ASSERT_TRUE(asked.modelContext);
    for (const QString &part :
         {u"二月,200"_qs, u"Quarterly revenue 4321"_qs, u"杭州"_qs, u"文件：表格.xlsx"_qs})
        EXPECT_TRUE(asked.modelContext->contains(part)) << part.toStdString();
    EXPECT_EQ(asked.additionalAttachments.value_or(QList<WorkspaceAttachment>{}).size(), 2);
    // The runner got the file's text with the question: the prompt is longer than the question.
    const QString reply = controller.messages()[1].text;
    const qsizetype at = reply.indexOf(u"消息长度："_qs);
    ASSERT_GE(at, 0) << reply.toStdString();
    EXPECT_GT(reply.mid(at + 5).section(u' ', 0, 0).toInt(), asked.modelContext->size())
            << reply.toStdString();

    // Web search goes with an assistant request only.
    controller.setIsWebSearchEnabled(true);
    controller.send(u"今天的新闻"_qs);
    ASSERT_TRUE(harness.waitForAnswer());
    EXPECT_EQ(harness.webQuestions, QStringList{u"今天的新闻"_qs});
}

TEST(ChatControllerGeneration, CloudProviderWithAStoredKeyAnswers)
{
    test::LocalHttpServer server(
            [](const test::ServedRequest &request) {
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
                if (request.header("Authorization") != "Bearer sk-test")
                    return test::ServedResponse{.status = 401};
                return test::ServedResponse{.headers = {{"Content-Type", "application/json"}},
                                            .body = QJsonDocument(reply).toJson()};
            },
            true);
    ChatHarness harness;
    harness.cloudOptions.endpoints = [&](CloudAIProvider) {
        return std::optional(server.url(u"/v1/chat/completions"_qs));
    };
    harness.cloudOptions.extraCaCertificates = {server.certificate()};
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        harness.secretBackend
                = std::make_shared<test::IsolatedSecretBackend>(); // the real Secret Service when
                                                                   // there is one
    ChatController &controller = harness.make();
    controller.selectCloudProvider(CloudAIProvider::openAI);
    controller.setCloudAPIKeyDraft(u"sk-test"_qs);
    ASSERT_TRUE(controller.saveCloudAPISettings()) << controller.cloudAPIStatus().toStdString();
    controller.setSelectedSkill(AgentSkill::documents);
    controller.send(u"云端问题"_qs);
    ASSERT_TRUE(harness.waitForAnswer());
    ASSERT_EQ(controller.messages().size(), 2);
    EXPECT_EQ(controller.messages()[1].text, u"云端回答：云端问题"_qs)
            << "no skill wrapper, no language sentence";
    controller.deleteCloudAPIKey();
}
