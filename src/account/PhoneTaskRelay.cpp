/*
 * Carries tasks both ways between this computer and a paired phone through the hub. Towards the
 * phone, one call checks the session, the chosen iPhone and the typed input, posts the task and
 * shows the hub's answer. From the phone, a self-renewing loop fetches pages of requests after a
 * cursor and walks each page one task at a time, rejecting a task, parking it for the owner's
 * decision or carrying it out. The cursor, the in-hand and answered sets and the parked task
 * together decide what a later poll may take up, so the order in which they change matters.
 */
#include "account/PhoneTaskRelay.h"

#include "account/OwnerSession.h"
#include "platform/Codecs.h"
#include "platform/Notify.h"
#include "platform/Text.h"

#include <QRegularExpression>
#include <QTimer>

#include <algorithm>

namespace nimbra {

namespace {

// The one action accepted from a phone. The page walk rejects others, and `executeComputerTask`
// tests it again because approved tasks reach it without passing through that branch.
const QString openApplicationAction = QStringLiteral("open_application");
const QString applicationNameKey = QStringLiteral("applicationName");
// Compared with the start of the sentence `openApplication` returns to choose between "completed"
// and "failed", so that wording and this one have to change together.
const QString openedPrefix = QStringLiteral("已在电脑上打开");

// A task in one of these states has been answered; nothing can rely on it running again.
bool isFinished(const QString &status)
{
    // "confirmed" and "executing" are absent, so a task listed in either state is still taken up
    // unless it is in hand or answered here; the hub's refusal of a second "confirmed" then stops
    // it before anything opens.
    static const QStringList finished = {QStringLiteral("completed"), QStringLiteral("failed"),
                                         QStringLiteral("rejected"), QStringLiteral("expired")};
    return finished.contains(status);
}

} // namespace

PhoneTaskRelay::PhoneTaskRelay(HubConnection &hub, AccountStatus &status, OwnerSession &owner,
                               Options options, QObject *parent)
    : QObject(parent), m_hub(hub), m_status(status), m_owner(owner), m_options(std::move(options))
{
    // An unreadable permission counts as none; the item stays as it is.
    const auto permission
            = m_hub.keychain().load<RemoteControlPermission>(QLatin1StringView(permissionAccount));
    // Two levels: the load can fail, and a successful load can hold no value. Either way the
    // member keeps its default, askEveryTime.
    if (permission && *permission)
        m_remoteComputerPermission = **permission;
}

PhoneTaskRelay::~PhoneTaskRelay()
{
    // The loop's closures share ownership of the PollLoop, so the flag can outlive the relay.
    if (m_pollLoop)
        m_pollLoop->cancelled = true;
}

// ---- Published state ----

void PhoneTaskRelay::setTaskStatus(const QString &value)
{
    assignAndNotify(this, m_taskStatus, value, &PhoneTaskRelay::taskStatusChanged);
}

void PhoneTaskRelay::setLatestPhoneTask(const std::optional<DeviceTask> &value)
{
    assignAndNotify(this, m_latestPhoneTask, value, &PhoneTaskRelay::latestPhoneTaskChanged);
}

void PhoneTaskRelay::setRemoteAction(RemotePhoneAction value)
{
    assignAndNotify(this, m_remoteAction, value, &PhoneTaskRelay::remoteActionChanged);
}

void PhoneTaskRelay::setRemoteTaskValue(const QString &value)
{
    assignAndNotify(this, m_remoteTaskValue, value, &PhoneTaskRelay::remoteTaskValueChanged);
}

void PhoneTaskRelay::setRemoteMode(const QString &value)
{
    assignAndNotify(this, m_remoteMode, value, &PhoneTaskRelay::remoteModeChanged);
}

// While a task is parked here, polls return at once. Clearing it without approving or rejecting
// puts the task in neither set and leaves the cursor alone, so the next poll that lists it asks
// the owner again.
void PhoneTaskRelay::setPendingComputerTask(const std::optional<DeviceTask> &value)
{
    assignAndNotify(this, m_pendingComputerTask, value,
                    &PhoneTaskRelay::pendingComputerTaskChanged);
}

void PhoneTaskRelay::setComputerTaskStatus(const QString &value)
{
    assignAndNotify(this, m_computerTaskStatus, value, &PhoneTaskRelay::computerTaskStatusChanged);
}

void PhoneTaskRelay::setRemoteComputerPermission(RemoteControlPermission value)
{
    assignAndNotify(this, m_remoteComputerPermission, value,
                    &PhoneTaskRelay::remoteComputerPermissionChanged);
    // The picker's choice is stored and acted on also when it did not change.
    (void)m_hub.keychain().save(value, QLatin1StringView(permissionAccount));
    // Queued, so the setter returns before any request is handled. A task already parked is not
    // released by the new choice: the poll sees it and returns, and it still needs an explicit
    // answer.
    if (value != RemoteControlPermission::askEveryTime)
        QTimer::singleShot(0, this, [this] { pollComputerTasks(); });
}

// Clears only what was shown about tasks for the phone. The loop goes on ticking, and its polls do
// nothing until `withSession` yields a session again.
void PhoneTaskRelay::sessionForgotten()
{
    setLatestPhoneTask(std::nullopt);
    setTaskStatus({});
}

void PhoneTaskRelay::signedOut()
{
    // The flag is set before the pointer is dropped because a waiting step holds its own
    // reference. A later sign-in makes a new PollLoop, and the old one still reads true and ends,
    // so two loops don't run side by side.
    if (m_pollLoop) {
        m_pollLoop->cancelled = true;
        m_pollLoop.reset();
    }
    setPendingComputerTask(std::nullopt);
    // The next sign-in reads from the beginning again. The answered set is kept, so tasks opened
    // or refused earlier in this run are still passed over.
    m_computerTaskCursor = 0;
    setComputerTaskStatus({});
}

// ---- Tasks for the phone ----

QString PhoneTaskRelay::taskStatusDescription(const DeviceTask &task)
{
    const QString &status = task.status;
    if (status == u"pending_confirmation")
        return QStringLiteral("已发送到手机 · 等待手机确认");
    if (status == u"confirmed")
        return QStringLiteral("手机已确认 · 正在执行");
    if (status == u"completed")
        return QStringLiteral("手机已完成任务");
    if (status == u"rejected")
        return QStringLiteral("手机已拒绝任务");
    if (status == u"failed")
        return QStringLiteral("手机执行失败");
    if (status == u"expired")
        return QStringLiteral("任务已过期");
    // States without a sentence of their own show the raw word: "executing" gives
    // "任务状态：executing".
    return QStringLiteral("任务状态：") + status;
}

// Checks and builds without touching the relay's state. An empty map is a success for actions that
// need no argument; a refusal carries the text to show the owner.
tl::expected<QMap<QString, QString>, AccountSyncError> PhoneTaskRelay::taskPayload(
        RemotePhoneAction action, const QString &input, const QString &mode,
        const std::optional<QUuid> &selectedConversationID)
{
    const QString value = text::trimmed(input);
    // Counted after trimming and in graphemes, not UTF-16 units: an emoji stored as a surrogate
    // pair has size 2 in a QString but counts as one. Input of spaces alone counts 0 and fails the
    // lower limits below.
    const qsizetype characters = text::graphemeCount(value);
    const auto refuse = [](const char16_t *message) {
        return tl::unexpected(AccountSyncError::invalidTask(QString::fromUtf16(message)));
    };
    switch (action) {
    case RemotePhoneAction::new_chat:
    case RemotePhoneAction::start_voice: return QMap<QString, QString>{};
    case RemotePhoneAction::open_conversation:
        if (!selectedConversationID)
            return refuse(u"请先选择要在手机打开的对话。");
        return QMap<QString, QString>{
                {QStringLiteral("conversationID"), codec::uuidString(*selectedConversationID)}};
    case RemotePhoneAction::set_mode: {
        static const QStringList modes = {QStringLiteral("assistant"), QStringLiteral("reasoning"),
                                          QStringLiteral("native"), QStringLiteral("agent")};
        // An exact match, with no trimming or case folding: "agent" passes, "Agent" is refused.
        if (!modes.contains(mode))
            return refuse(u"请选择有效的回答模式。");
        return QMap<QString, QString>{{QStringLiteral("mode"), mode}};
    }
    case RemotePhoneAction::send_prompt:
        if (characters < 1 || characters > 2000)
            return refuse(u"问题应为 1–2000 个字符。");
        return QMap<QString, QString>{{QStringLiteral("prompt"), value}};
    case RemotePhoneAction::open_nimbra_url: {
        if (characters > 1000 || !value.toLower().startsWith(u"nimbra://"))
            return refuse(u"只能发送 nimbra:// 链接。");
        // Strict mode refuses malformed text such as a stray percent sign, which tolerant parsing
        // would quietly repair, leaving the checked URL different from the text sent.
        const QUrl url(value, QUrl::StrictMode);
        if (!url.isValid() || url.scheme().toLower() != u"nimbra")
            return refuse(u"只能发送 nimbra:// 链接。");
        return QMap<QString, QString>{{QStringLiteral("url"), value}};
    }
    case RemotePhoneAction::run_shortcut: {
        // Letters and digits of any script, plus space, underscore, dot and hyphen: "打开 Wi-Fi"
        // passes, "a/b" does not.
        static const QRegularExpression name(QStringLiteral("^[\\p{L}\\p{N} _.-]+$"));
        if (characters < 1 || characters > 80 || !name.match(value).hasMatch())
            return refuse(u"请输入 1–80 个字符的快捷指令名称。");
        return QMap<QString, QString>{{QStringLiteral("name"), value}};
    }
    }
    // Reached only by a value that no case names, since each case returns.
    return refuse(u"请选择有效的回答模式。");
}

QFuture<void> PhoneTaskRelay::queuePhoneTask(const std::optional<QUuid> &selectedConversationID)
{
    const auto call = m_owner.withSession(this);
    if (!call || !m_owner.selectedPhoneID()) {
        m_status.setErrorMessage(QStringLiteral("请先配对并选择一台 iPhone。"));
        return futures::ready();
    }
    if (!m_owner.requireCapability(QStringLiteral("agent"), call->session()))
        return futures::ready();
    // The device list may have changed since the phone was picked. If the target is gone, the
    // selection moves to the first available phone or to none, but nothing is sent: the owner has
    // to start the task again, so it can't reach a phone they did not choose.
    const QList<DeviceSummary> phones = m_owner.iPhones();
    const QUuid target = *m_owner.selectedPhoneID();
    if (std::none_of(phones.begin(), phones.end(),
                     [&](const DeviceSummary &phone) { return phone.id == target; })) {
        m_owner.setSelectedPhoneID(phones.isEmpty() ? std::nullopt
                                                    : std::optional(phones.first().id));
        m_status.setErrorMessage(
                QStringLiteral("目标 iPhone 未连接或没有 Agent 能力，请刷新设备。"));
        return futures::ready();
    }
    // From here on each way out has to clear the working flag: the payload refusal below does so,
    // and so does the answer handler.
    m_status.setIsWorking(true);
    m_status.setErrorMessage(std::nullopt);
    setTaskStatus({});
    const auto payload
            = taskPayload(m_remoteAction, m_remoteTaskValue, m_remoteMode, selectedConversationID);
    if (!payload) {
        m_status.setErrorMessage(payload.error().description());
        m_status.setIsWorking(false);
        return futures::ready();
    }
    const PhoneTaskBody body{
            .targetDeviceID = target, .action = toRaw(m_remoteAction), .payload = *payload};
    // The continuation takes its own copy of the call, because the local optional is gone by the
    // time the hub answers and `report` needs the session the task was sent with.
    return futures::then(
            call->send<DeviceTask>(HubPaths::deviceTasks(), "POST", HubCall::json(body.toJson())),
            this, [this, call = *call](const HubConnection::Answer<DeviceTask> &answer) {
                m_status.setIsWorking(false);
                if (!answer) {
                    call.report(answer.error());
                    return;
                }
                setLatestPhoneTask(*answer);
                setTaskStatus(taskStatusDescription(*answer));
                // Emptied only after the hub has taken the task; on an error the typed text stays
                // for another try.
                setRemoteTaskValue({});
            });
}

// ---- Requests from the phone ----

void PhoneTaskRelay::startComputerTaskPolling()
{
    // Calling this again is harmless while a loop exists. After a dropped session the old loop is
    // still there, and a new sign-in simply gives it work again.
    if (!m_owner.isSignedIn() || m_pollLoop)
        return;
    m_pollLoop = std::make_shared<PollLoop>();
    runPollLoop(m_pollLoop);
}

// Polls at once, then waits, then starts over. The wait begins when the poll and its handling are
// finished, so with a 2000 ms interval and a poll of 500 ms, polls start about 2500 ms apart.
void PhoneTaskRelay::runPollLoop(const std::shared_ptr<PollLoop> &loop)
{
    // The loop's only exit. Cancelling during the wait takes effect when the wait is over.
    if (loop->cancelled)
        return;
    const auto next = futures::then(pollComputerTasks(), this, [this] {
        return futures::after(std::chrono::milliseconds(m_options.pollIntervalMs), this);
    });
    futures::finally(next, this, [this, loop] { runPollLoop(loop); });
}

QFuture<void> PhoneTaskRelay::pollComputerTasks()
{
    // One poll at a time: two overlapping polls could hand one request over twice.
    if (m_isPolling || m_pendingComputerTask)
        return futures::ready();
    const auto call = m_owner.withSession(this);
    if (!call)
        return futures::ready();
    m_isPolling = true;
    using Answer = HubConnection::Answer<TasksResponse>;
    const QFuture<void> handled = futures::then(
            call->send<TasksResponse>(HubPaths::deviceTasksAfter(m_computerTaskCursor)), this,
            [this, call = *call](const Answer &answer) -> QFuture<void> {
                // No 401 rule: the poll keeps the session, whatever the hub says.
                if (!answer) {
                    // The cursor has not moved, so the next poll asks for the same tasks.
                    setComputerTaskStatus(QStringLiteral("手机控制暂时离线 · 稍后自动重试"));
                    return futures::ready();
                }
                // A page for a session that has ended since is not acted on.
                if (!call.isCurrent())
                    return futures::ready();
                QList<DeviceTask> tasks = answer->tasks;
                // Handling a task can raise the cursor to that task's own, so lower ones must come
                // first: if 9 were handled before 7 and the walk then stopped, the next poll would
                // ask after 9 and miss 7.
                std::stable_sort(tasks.begin(), tasks.end(),
                                 [](const DeviceTask &a, const DeviceTask &b) {
                                     return a.cursor < b.cursor;
                                 });
                return handleComputerTasks(call.session(), std::move(tasks), 0, answer->cursor);
            });
    // However the poll ends (its part gone included, when nothing reads the flag again).
    return futures::then(handled, this, [this] { m_isPolling = false; });
}

// Takes up at most one task per call and continues at `index + 1` when that task's future is done,
// so the tasks of a page run strictly one after another.
QFuture<void> PhoneTaskRelay::handleComputerTasks(const AccountSession &session,
                                                  QList<DeviceTask> tasks, qsizetype index,
                                                  qint64 pageCursor)
{
    // Passed over without a request: tasks for another device, in hand, opened or answered.
    while (index < tasks.size()) {
        const DeviceTask &task = tasks.at(index);
        if (task.targetDeviceID == session.device.id && !m_computerTasksInHand.contains(task.id)
            && !m_answeredComputerTasks.contains(task.id) && !isFinished(task.status))
            break;
        ++index;
    }
    if (index >= tasks.size()) {
        // The page's cursor counts only once the whole page has been walked. With tasks at 5 and 7
        // and a page cursor of 12, the next poll asks after 12; `max` keeps the cursor from going
        // back.
        m_computerTaskCursor = std::max(m_computerTaskCursor, pageCursor);
        return futures::ready();
    }
    const DeviceTask task = tasks.at(index);
    const auto next = [this, session, tasks, index, pageCursor] {
        return handleComputerTasks(session, tasks, index + 1, pageCursor);
    };
    // Refused without asking the owner, whatever the permission.
    if (task.action != openApplicationAction)
        return futures::then(rejectComputerTask(task), this, next);
    // Read anew for each task, so a choice made while a page is being handled applies to the rest
    // of it.
    if (m_remoteComputerPermission == RemoteControlPermission::askEveryTime) {
        // The rest of the page waits: the cursor stays, so later polls fetch it again.
        setPendingComputerTask(task);
        // A request without a name is shown as "应用"; approving it still ends in a rejection, since
        // `executeComputerTask` requires the name.
        setComputerTaskStatus(QStringLiteral("手机请求打开 ")
                              + task.payload.value(applicationNameKey, QStringLiteral("应用")));
        return futures::ready();
    }
    return futures::then(executeComputerTask(task), this, next);
}

void PhoneTaskRelay::approvePendingComputerTask()
{
    if (!m_pendingComputerTask)
        return;
    const DeviceTask task = *m_pendingComputerTask;
    // In hand before the sheet closes, so a poll in between passes it by.
    m_computerTasksInHand.insert(task.id);
    setPendingComputerTask(std::nullopt);
    QTimer::singleShot(0, this, [this, task] { executeComputerTask(task); });
}

void PhoneTaskRelay::rejectPendingComputerTask()
{
    if (!m_pendingComputerTask)
        return;
    const DeviceTask task = *m_pendingComputerTask;
    // Marked before the parked task is cleared, for the same reason as in an approval.
    m_computerTasksInHand.insert(task.id);
    setPendingComputerTask(std::nullopt);
    QTimer::singleShot(0, this, [this, task] { rejectComputerTask(task); });
}

QFuture<void> PhoneTaskRelay::rejectComputerTask(const DeviceTask &task)
{
    // Tasks coming straight from a page are not marked yet; for those the owner refused, the
    // second insert changes nothing.
    m_computerTasksInHand.insert(task.id);
    return futures::then(updateComputerTask(task, QStringLiteral("rejected")), this,
                         [this, task](const HubConnection::Answer<DeviceTask> &answer) {
                             // Done on failure too: the task is then neither in hand nor answered,
                             // and a later poll that lists it may take it up again.
                             m_computerTasksInHand.remove(task.id);
                             if (answer) {
                                 // A poll that left before the hub took the answer still lists
                                 // the task as waiting: it must not be asked again.
                                 m_answeredComputerTasks.insert(task.id);
                                 m_computerTaskCursor = std::max(m_computerTaskCursor, task.cursor);
                                 setComputerTaskStatus(QStringLiteral("已拒绝手机任务"));
                             } else {
                                 setComputerTaskStatus(QStringLiteral("无法更新手机任务状态"));
                             }
                         });
}

QFuture<void> PhoneTaskRelay::executeComputerTask(const DeviceTask &task)
{
    if (task.action != openApplicationAction || !task.payload.contains(applicationNameKey))
        return rejectComputerTask(task);
    m_computerTasksInHand.insert(task.id);
    using Step = tl::expected<void, AccountSyncError>;
    using Opened = tl::expected<QString, AccountSyncError>;
    // Reduces an answer to success or its error, so that the first failure passes down the chain
    // and the remaining steps are skipped.
    const auto step = [](const HubConnection::Answer<DeviceTask> &answer) -> Step {
        if (!answer)
            return tl::unexpected(answer.error());
        return {};
    };
    // The application opens only once the hub has taken both "confirmed" and "executing": the
    // hub refuses a second "confirmed", so a request is never carried out twice.
    const QFuture<Step> confirmed
            = futures::then(updateComputerTask(task, QStringLiteral("confirmed")), this, step);
    const QFuture<Step> executing
            = futures::then(confirmed, this, [this, task, step](const Step &done) -> QFuture<Step> {
                  if (!done)
                      return futures::ready(done);
                  return futures::then(updateComputerTask(task, QStringLiteral("executing")), this,
                                       step);
              });
    const QFuture<Opened> reported
            = futures::then(executing, this, [this, task](const Step &done) -> QFuture<Opened> {
                  if (!done)
                      return futures::ready(Opened(tl::unexpect, done.error()));
                  // Marked before opening, so a lost final report can't lead to the application
                  // being opened a second time.
                  m_answeredComputerTasks.insert(task.id);
                  // With no opener set the message is empty, which lacks the prefix and is
                  // reported as "failed".
                  const QString message = m_options.openApplication
                          ? m_options.openApplication(task.payload.value(applicationNameKey))
                          : QString();
                  const QString outcome = message.startsWith(openedPrefix)
                          ? QStringLiteral("completed")
                          : QStringLiteral("failed");
                  return futures::then(updateComputerTask(task, outcome), this,
                                       [message](const HubConnection::Answer<DeviceTask> &answer) {
                                           if (!answer)
                                               return Opened(tl::unexpect, answer.error());
                                           // A value here means the hub took the outcome, not that
                                           // the application opened: the sentence of a failed
                                           // opening also arrives this way and is shown as it is.
                                           return Opened(message);
                                       });
              });
    return futures::then(reported, this, [this, task](const Opened &opened) {
        if (!opened) {
            setComputerTaskStatus(QStringLiteral("电脑任务执行失败：")
                                  + opened.error().description());
        } else {
            // Moves to this task only, not to the page's end: after approving 5 from a page with 5
            // and 7, the next poll asks after 5 and finds 7.
            m_computerTaskCursor = std::max(m_computerTaskCursor, task.cursor);
            setComputerTaskStatus(*opened);
        }
        // Last, so polls pass the task by during the whole chain.
        m_computerTasksInHand.remove(task.id);
    });
}

QFuture<HubConnection::Answer<DeviceTask>> PhoneTaskRelay::updateComputerTask(
        const DeviceTask &task, const QString &status)
{
    // The session is looked up for each report. If the owner signs out between "confirmed" and
    // "executing", the second report fails here and the application is not opened.
    const auto call = m_owner.withSession(this);
    if (!call)
        return futures::ready(
                HubConnection::Answer<DeviceTask>(tl::unexpect, AccountSyncError::badResponse()));
    // No 401 rule: an expired session shows only as a failed report.
    return call->send<DeviceTask>(HubPaths::deviceTask(task.id), "PATCH",
                                  HubCall::json(TaskStatusBody{status}.toJson()));
}

} // namespace nimbra
