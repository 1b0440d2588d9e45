/*
 * Checks the tasks that travel between computer and phone in both directions. Outgoing, a chosen
 * action and its input are turned into a payload or refused, then queued on the hub, where the
 * phone peer reads them back. Incoming, the phone asks for an application, the controller's
 * polling picks the request up, and the permission decides whether it waits for an answer or runs
 * at once. The harness records launches in place of a real desktop, so a task carried out twice
 * shows as a second entry.
 */
#include "AccountHarness.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace nimbra {
namespace {

using test::AccountHarness;
using test::HubPeer;
using test::waitUntil;
using Action = RemotePhoneAction;
using Payload = QMap<QString, QString>;

TEST(AccountPhoneTasks, PayloadRules)
{
    // A fixed ID, so the expected payload is the same from run to run.
    const QUuid conversationID = QUuid::fromString(u"0f8fad5b-d9cb-469f-a165-70867728950e"_s);
    const QString emoji = u"😀"_s;
    // The input doubles as the answer mode; a conversation is selected for accepted rows only.
    const auto payloadFor = [&](Action action, const QString &input, bool selected) {
        // The input is passed twice, as the task's value and as the answer mode, so one table
        // serves set_mode along with the other actions.
        return AccountSyncController::taskPayload(
                action, input, input, selected ? std::optional(conversationID) : std::nullopt);
    };
    struct Accepted {
        Action action;
        QString input;
        QString key; // empty: an empty payload
        QString value;
    };
    // Prompts and links lose their outer spaces, and the scheme is matched without regard to case
    // but sent as typed. The prompt limit counts characters, not UTF-16 units: 2000 emoji take
    // 4000 units in a QString and are still accepted.
    const std::vector<Accepted> accepted = {
            {Action::new_chat, u"ignored"_s, {}, {}},
            {Action::start_voice, u"ignored"_s, {}, {}},
            {Action::open_conversation, {}, u"conversationID"_s, codec::uuidString(conversationID)},
            {Action::set_mode, u"reasoning"_s, u"mode"_s, u"reasoning"_s},
            {Action::send_prompt, u"  你好 \n"_s, u"prompt"_s, u"你好"_s},
            {Action::send_prompt, emoji.repeated(2000), u"prompt"_s, emoji.repeated(2000)},
            {Action::open_nimbra_url, u" NIMBRA://chat/1 "_s, u"url"_s, u"NIMBRA://chat/1"_s},
            {Action::open_nimbra_url, u"nimbra://"_s, u"url"_s, u"nimbra://"_s},
            {Action::run_shortcut, u"Morning Routine_1.2-b"_s, u"name"_s,
             u"Morning Routine_1.2-b"_s},
            {Action::run_shortcut, u"晨间 例程"_s, u"name"_s, u"晨间 例程"_s},
    };
    for (const Accepted &item : accepted) {
        // The trace holds the first 20 units of the input, which keeps the long prompts out of a
        // failure message.
        SCOPED_TRACE(toRaw(item.action).toStdString() + " " + item.input.left(20).toStdString());
        const auto payload = payloadFor(item.action, item.input, true);
        ASSERT_TRUE(payload) << payload.error().description().toStdString();
        EXPECT_EQ(*payload, item.key.isEmpty() ? Payload() : Payload({{item.key, item.value}}));
    }

    struct Refused {
        Action action;
        QString input;
        const char16_t *refusal;
    };
    // The length rows lie just past their limits: 2001 characters for a prompt and 81 for a
    // shortcut name. The long link has the right scheme but comes to 9 + 992 = 1001 characters, so
    // it is refused for its length, with the same message as a wrong scheme.
    const std::vector<Refused> refused = {
            {Action::open_conversation, {}, u"请先选择要在手机打开的对话。"},
            {Action::set_mode, u"Assistant"_s, u"请选择有效的回答模式。"},
            {Action::set_mode, u" agent"_s, u"请选择有效的回答模式。"},
            {Action::set_mode, u"image"_s, u"请选择有效的回答模式。"},
            {Action::send_prompt, u" \n "_s, u"问题应为 1–2000 个字符。"},
            {Action::send_prompt, u"问"_s.repeated(2001), u"问题应为 1–2000 个字符。"},
            {Action::open_nimbra_url, u"https://nimbra.app"_s, u"只能发送 nimbra:// 链接。"},
            {Action::open_nimbra_url, u"nimbra://"_s + u"a"_s.repeated(992),
             u"只能发送 nimbra:// 链接。"},
            {Action::run_shortcut, u"a/b"_s, u"请输入 1–80 个字符的快捷指令名称。"},
            {Action::run_shortcut, u"a"_s.repeated(81), u"请输入 1–80 个字符的快捷指令名称。"},
    };
    for (const Refused &item : refused) {
        SCOPED_TRACE(toRaw(item.action).toStdString() + " " + item.input.left(20).toStdString());
        // With no conversation selected, open_conversation is refused. The other rows do not need
        // one, so their refusal comes from the input.
        const auto payload = payloadFor(item.action, item.input, false);
        ASSERT_FALSE(payload);
        EXPECT_EQ(payload.error(), AccountSyncError::invalidTask(QString::fromUtf16(item.refusal)));
    }

    // A status without a line of its own, such as "executing", is shown as it came after a general
    // prefix, so a new status from the hub still gives readable text.
    const std::vector<std::pair<QString, QString>> statuses = {
            {u"pending_confirmation"_s, u"已发送到手机 · 等待手机确认"_s},
            {u"confirmed"_s, u"手机已确认 · 正在执行"_s},
            {u"completed"_s, u"手机已完成任务"_s},
            {u"rejected"_s, u"手机已拒绝任务"_s},
            {u"failed"_s, u"手机执行失败"_s},
            {u"expired"_s, u"任务已过期"_s},
            {u"executing"_s, u"任务状态：executing"_s},
    };
    for (const auto &[status, line] : statuses) {
        DeviceTask task;
        task.status = status;
        EXPECT_EQ(AccountSyncController::taskStatusDescription(task), line);
    }
}

TEST(AccountPhoneTasks, QueuesATaskForThePhone)
{
    AccountHarness harness;
    HubPeer phone(harness.hubURL());
    AccountSyncController &controller = harness.signedInWithPhone(phone);
    // The phone is selected by signing in, without a call from the test; the tasks below rely on
    // it as their target.
    ASSERT_EQ(controller.selectedPhoneID(), phone.deviceID);

    controller.setRemoteAction(Action::send_prompt);
    controller.setRemoteTaskValue(u"  \n"_s);
    // The callback is called for a refused input too, so the wait ends and the controller is no
    // longer working.
    AccountHarness::await([&](auto done) { controller.queuePhoneTask(std::nullopt, done); });
    EXPECT_EQ(controller.errorMessage(), u"问题应为 1–2000 个字符。");
    EXPECT_FALSE(controller.isWorking());

    controller.setRemoteTaskValue(u"  今天天气如何？ "_s);
    AccountHarness::await([&](auto done) { controller.queuePhoneTask(std::nullopt, done); });
    // A successful task clears the error left by the refused one, and the input field with it.
    EXPECT_FALSE(controller.errorMessage());
    ASSERT_TRUE(controller.latestPhoneTask());
    EXPECT_EQ(controller.taskStatus(), u"已发送到手机 · 等待手机确认");
    EXPECT_TRUE(controller.remoteTaskValue().isEmpty());

    // Read as the phone would read it, from cursor 0. Finding one task here also shows that the
    // blank prompt was not sent.
    const auto page = AccountHubClient::decodeAnswer<TasksResponse>(
            phone.call("GET", HubPaths::deviceTasksAfter(0)).body);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->tasks.size(), 1);
    EXPECT_EQ(page->tasks.first().action, u"send_prompt");
    EXPECT_EQ(page->tasks.first().payload, Payload({{u"prompt"_s, u"今天天气如何？"_s}}));
    EXPECT_EQ(page->tasks.first().sourceDeviceID, controller.session()->device.id);

    // The phone gone from the list: the selection moves on and nothing is sent.
    const DeviceSummary iphone = controller.iPhones().first();
    AccountHarness::await([&](auto done) { controller.revokeDevice(iphone, done); });
    // Puts the revoked phone back as the selection, as a stale choice would. The input is empty by
    // now as well, yet the error names the phone, so the target is checked before the payload.
    controller.setSelectedPhoneID(iphone.id);
    AccountHarness::await([&](auto done) { controller.queuePhoneTask(std::nullopt, done); });
    EXPECT_EQ(controller.errorMessage(), u"目标 iPhone 未连接或没有 Agent 能力，请刷新设备。");
    EXPECT_FALSE(controller.selectedPhoneID());
}

// Requests to open an application, under each permission, and never carried out twice: not by
// overlapping polls, and not after the app restarts with the poll cursor back at 0.
TEST(AccountPhoneTasks, RequestsFromThePhone)
{
    AccountHarness harness;
    HubPeer phone(harness.hubURL());
    AccountSyncController &controller = harness.signedInWithPhone(phone);
    const QUuid computer = controller.session()->device.id;
    using Permission = RemoteControlPermission;
    // The value none marks rows whose permission lets the task run without a question.
    enum class Answer { none, approve, reject };
    struct Case {
        const char *name;
        Permission permission;
        Answer answer;
        QString application;
        QString hubStatus;
        QString shown; // the status line afterwards
    };
    // Neighbouring rows end in different status lines. The wait in the loop compares with that
    // line, so two equal ones in a row would let it pass on what the previous case had left.
    const std::vector<Case> cases = {
            {"asked, approved", Permission::askEveryTime, Answer::approve, u"Calculator"_s,
             u"completed"_s, u"已在电脑上打开 Calculator。"_s},
            {"asked, refused", Permission::askEveryTime, Answer::reject, u"Calculator"_s,
             u"rejected"_s, u"已拒绝手机任务"_s},
            {"automatic", Permission::automatic, Answer::none, u"Notes"_s, u"completed"_s,
             u"已在电脑上打开 Notes。"_s},
            {"full", Permission::fullAllowed, Answer::none, u"Calculator"_s, u"completed"_s,
             u"已在电脑上打开 Calculator。"_s},
            {"not installed", Permission::automatic, Answer::none, u"Nonexistent App"_s,
             u"failed"_s, u"没有在这台电脑上找到 Nonexistent App。"_s},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        controller.setRemoteComputerPermission(item.permission);
        // Cleared for each case, so the comparison below sees the launches of this task alone.
        harness.applications.launched.clear();
        const QUuid task = phone.askToOpen(computer, item.application);
        // Extra polls beside the loop's own, as a permission change makes them.
        controller.pollComputerTasks();
        // None of these polls is waited for, so they can overlap and find the same request before
        // it has been marked as handled.
        controller.pollComputerTasks();
        controller.setRemoteComputerPermission(item.permission);
        if (item.answer != Answer::none) {
            ASSERT_TRUE(waitUntil([&] { return controller.pendingComputerTask().has_value(); }));
            EXPECT_EQ(controller.computerTaskStatus(), u"手机请求打开 " + item.application);
            if (item.answer == Answer::approve)
                controller.approvePendingComputerTask();
            else
                controller.rejectPendingComputerTask();
            // The request is withdrawn as soon as it is answered, before the hub has heard of it,
            // so a second answer finds nothing to act on.
            EXPECT_FALSE(controller.pendingComputerTask());
        }
        ASSERT_TRUE(
                waitUntil([&] { return controller.computerTaskStatus() == item.shown; }, 10000));
        EXPECT_EQ(phone.taskStatus(task), item.hubStatus);
        // A few more polls to give a second run every chance.
        const qint64 cursor = controller.computerTaskCursor();
        for (int i = 0; i < 3; ++i)
            AccountHarness::await([&](auto done) { controller.pollComputerTasks(done); });
        const bool opened = item.hubStatus == u"completed";
        // Compares the whole list, so opening the application twice fails as surely as not opening
        // it. Refused and failed tasks have to leave it empty.
        EXPECT_EQ(harness.applications.launched,
                  opened ? QStringList{item.application} : QStringList{});
        EXPECT_GE(controller.computerTaskCursor(), cursor);
        EXPECT_FALSE(controller.pendingComputerTask());
        EXPECT_EQ(controller.computerTaskStatus(), item.shown);
    }

    // While the app is closed the phone asks once more; the restarted app starts polling from
    // cursor 0 under the stored permission and opens only that one. (The hub ends with the
    // controller that launched it: a signed-out one that never polls starts it again.)
    const AccountSession session = *controller.session();
    harness.release(controller);
    // Removed so that the controller which restarts the hub comes up signed out and leaves the
    // late request alone. The saved copy goes back before the last controller is made.
    harness.forgetStoredSession();
    ASSERT_TRUE(harness.startHub(harness.make()));
    ASSERT_TRUE(harness.keychain().save(session,
                                        QLatin1StringView(AccountSyncController::sessionAccount)));
    harness.applications.launched.clear();
    const QUuid late = phone.askToOpen(computer, u"Notes"_s);
    AccountSyncController &restarted = harness.make();
    // Left by the last case in the table, which set automatic; reordering the rows would change
    // the value expected here.
    EXPECT_EQ(restarted.remoteComputerPermission(), Permission::automatic);
    // Checked before the event loop has run again, so the first poll has not moved the cursor yet.
    EXPECT_EQ(restarted.computerTaskCursor(), 0);
    ASSERT_TRUE(waitUntil([&] { return phone.taskStatus(late) == u"completed"; }, 10000));
    for (int i = 0; i < 3; ++i)
        AccountHarness::await([&](auto done) { restarted.pollComputerTasks(done); });
    // The five earlier tasks also lie after cursor 0, so finding Notes once shows that finished
    // ones are passed over.
    EXPECT_EQ(harness.applications.launched, QStringList{u"Notes"_s});
}

} // namespace
} // namespace nimbra
