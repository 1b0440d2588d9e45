// Tasks for the phone, and requests from the phone to open an application here.

#include "account/AccountSyncController.h"

#include "platform/Codecs.h"
#include "platform/Text.h"

#include <QRegularExpression>
#include <QTimer>

#include <algorithm>

namespace nimbra {

namespace {

// The one action that a request from the phone may carry; handleComputerTasks() and
// executeComputerTask() both test for it and reject a request with another action.
const QString openApplicationAction = QStringLiteral("open_application");
const QString applicationNameKey = QStringLiteral("applicationName");
// executeComputerTask() looks for this text at the start of what openApplication returns, to tell
// success from failure. If the wording changed on one side alone, applications that did open would
// be reported to the hub as "failed".
const QString openedPrefix = QStringLiteral("已在电脑上打开");

// A task in one of these states has been answered; nothing can rely on it running again.
bool isFinished(const QString &status)
{
    static const QStringList finished = {QStringLiteral("completed"), QStringLiteral("failed"),
                                         QStringLiteral("rejected"), QStringLiteral("expired")};
    // A status outside the list counts as unfinished, "confirmed" and "executing" included, so
    // such a task is still taken up when a poll brings it.
    return finished.contains(status);
}

} // namespace

// ---- Tasks for the phone ----

QString AccountSyncController::taskStatusDescription(const DeviceTask &task)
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
    // A status without a text of its own is shown as the hub sent it: "executing" becomes
    // "任务状态：executing".
    return QStringLiteral("任务状态：") + status;
}

// Checks the input for the chosen action and builds the key and value that go with it; the error
// holds a message ready to show. Nothing is sent or changed here, so queuePhoneTask() can stop
// before any request is made.
tl::expected<QMap<QString, QString>, AccountSyncError> AccountSyncController::taskPayload(
        RemotePhoneAction action, const QString &input, const QString &mode,
        const std::optional<QUuid> &selectedConversationID)
{
    // The trimmed text is both what is measured and what is sent. Input of blanks alone therefore
    // has length 0 and fails the lower limit of a prompt or a shortcut name.
    const QString value = text::trimmed(input);
    const qsizetype characters = text::graphemeCount(value);
    const auto refuse = [](const char16_t *message) {
        return tl::unexpected(AccountSyncError::invalidTask(QString::fromUtf16(message)));
    };
    switch (action) {
    case RemotePhoneAction::new_chat:
    // These two actions carry no data, and an empty map still counts as success for the caller.
    case RemotePhoneAction::start_voice: return QMap<QString, QString>{};
    case RemotePhoneAction::open_conversation:
        if (!selectedConversationID)
            return refuse(u"请先选择要在手机打开的对话。");
        return QMap<QString, QString>{
                {QStringLiteral("conversationID"), codec::uuidString(*selectedConversationID)}};
    case RemotePhoneAction::set_mode: {
        static const QStringList modes = {QStringLiteral("assistant"), QStringLiteral("reasoning"),
                                          QStringLiteral("native"), QStringLiteral("agent")};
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
        // Strict mode makes QUrl refuse malformed text that its default tolerant mode would try to
        // repair, so the string sent is the one that was checked.
        const QUrl url(value, QUrl::StrictMode);
        if (!url.isValid() || url.scheme().toLower() != u"nimbra")
            return refuse(u"只能发送 nimbra:// 链接。");
        return QMap<QString, QString>{{QStringLiteral("url"), value}};
    }
    case RemotePhoneAction::run_shortcut: {
        // Letters and digits of any script, blanks, underscores, dots and hyphens. The anchors
        // make the whole name match: "Lights-2" is accepted, "a/b" is refused.
        static const QRegularExpression name(QStringLiteral("^[\\p{L}\\p{N} _.-]+$"));
        if (characters < 1 || characters > 80 || !name.match(value).hasMatch())
            return refuse(u"请输入 1–80 个字符的快捷指令名称。");
        return QMap<QString, QString>{{QStringLiteral("name"), value}};
    }
    }
    // Each case above returns, so only a value outside the enumeration gets here.
    return refuse(u"请选择有效的回答模式。");
}

// Sends the action chosen in the controller's fields to the selected phone. The checks run from
// session to capability, phone and payload, and the first that fails ends the call without a
// request. Those exits hand done to later(); after a request, done runs once the answer has been
// dealt with.
void AccountSyncController::queuePhoneTask(const std::optional<QUuid> &selectedConversationID,
                                           Done done)
{
    if (!m_session || !m_selectedPhoneID) {
        setErrorMessage(QStringLiteral("请先配对并选择一台 iPhone。"));
        later(done);
        return;
    }
    // A copy, because m_session may change before the answer comes: the error handling must see
    // the token that this request was sent with.
    const AccountSession session = *m_session;
    if (!requireCapability(QStringLiteral("agent"), session)) {
        later(done);
        return;
    }
    const QList<DeviceSummary> phones = iPhones();
    const QUuid target = *m_selectedPhoneID;
    // The selected phone may have left the list since it was chosen. The selection then moves to
    // the first phone left, or to none, but the task is not sent there; the user has to send it
    // again.
    if (std::none_of(phones.begin(), phones.end(),
                     [&](const DeviceSummary &phone) { return phone.id == target; })) {
        setSelectedPhoneID(phones.isEmpty() ? std::nullopt : std::optional(phones.first().id));
        setErrorMessage(QStringLiteral("目标 iPhone 未连接或没有 Agent 能力，请刷新设备。"));
        later(done);
        return;
    }
    // Set before the payload is checked, so the refusal below has to clear it again, just as the
    // answer does.
    setIsWorking(true);
    setErrorMessage(std::nullopt);
    setTaskStatus({});
    const auto payload
            = taskPayload(m_remoteAction, m_remoteTaskValue, m_remoteMode, selectedConversationID);
    if (!payload) {
        setErrorMessage(payload.error().description());
        setIsWorking(false);
        later(done);
        return;
    }
    const PhoneTaskBody body{
            .targetDeviceID = target, .action = toRaw(m_remoteAction), .payload = *payload};
    client(session.baseURL)
            .send<DeviceTask>(
                    {.baseURL = session.baseURL,
                     .path = HubPaths::deviceTasks(),
                     .method = "POST",
                     .body = HubCall::json(body.toJson()),
                     .token = session.token},
                    this, [this, session, done](tl::expected<DeviceTask, AccountSyncError> answer) {
                        setIsWorking(false);
                        if (answer) {
                            setLatestPhoneTask(*answer);
                            setTaskStatus(taskStatusDescription(*answer));
                            // The input is cleared only on success; after a failure it stays,
                            // ready for another attempt.
                            setRemoteTaskValue({});
                        } else if (!handleAuthenticatedError(answer.error(), session.token)) {
                            setErrorMessage(answer.error().description());
                        }
                        if (done)
                            done();
                    });
}

// ---- Requests from the phone ----

void AccountSyncController::startComputerTaskPolling()
{
    // A stored loop means that polling is already set up, so a second call does not start another
    // chain of timers beside it.
    if (!m_session || m_computerTaskPollingTask)
        return;
    auto loop = std::make_shared<PollLoop>();
    m_computerTaskPollingTask = loop;
    runComputerTaskLoop(loop);
}

// Runs one poll and sets the timer for the next in its callback, so the interval counts from the
// end of a poll and a slow hub does not make polls pile up. The chain goes on only if
// pollComputerTasks() calls done on every path. Cancelling is noticed at the start of a round: a
// poll under way still finishes, and its timer fires once more before the chain ends.
void AccountSyncController::runComputerTaskLoop(std::shared_ptr<PollLoop> loop)
{
    if (loop->cancelled)
        return;
    pollComputerTasks([this, loop] {
        QTimer::singleShot(m_options.computerTaskPollIntervalMs, this,
                           [this, loop] { runComputerTaskLoop(loop); });
    });
}

void AccountSyncController::pollComputerTasks(Done done)
{
    // One poll at a time: two overlapping polls could hand one request over twice.
    if (m_isPollingComputerTasks || m_pendingComputerTask || !m_session) {
        later(done);
        return;
    }
    const AccountSession session = *m_session;
    m_isPollingComputerTasks = true;
    // Every path after the request must end here, or the flag would stay set and block all later
    // polls. It stays set while the tasks of the page are carried out, not just until the page
    // arrives.
    const auto finish = [this, done] {
        m_isPollingComputerTasks = false;
        if (done)
            done();
    };
    client(session.baseURL)
            .send<TasksResponse>(
                    {.baseURL = session.baseURL,
                     .path = HubPaths::deviceTasksAfter(m_computerTaskCursor),
                     .token = session.token},
                    this,
                    [this, session, finish](tl::expected<TasksResponse, AccountSyncError> answer) {
                        // No 401 rule: the poll keeps the session, whatever the hub says.
                        if (!answer) {
                            // A failed poll changes only the status text; the cursor stays, so the
                            // next round asks for the same tasks.
                            setComputerTaskStatus(
                                    QStringLiteral("手机控制暂时离线 · 稍后自动重试"));
                            finish();
                            return;
                        }
                        // A page for a session that has ended since is not acted on.
                        if (!hasSessionToken(session.token)) {
                            finish();
                            return;
                        }
                        QList<DeviceTask> tasks = answer->tasks;
                        // Lowest cursor first, because finishing a task raises
                        // m_computerTaskCursor to its cursor. Of the cursors 7 and 5, handling 7
                        // first would move the position past 5 while that request is still open.
                        std::stable_sort(tasks.begin(), tasks.end(),
                                         [](const DeviceTask &a, const DeviceTask &b) {
                                             return a.cursor < b.cursor;
                                         });
                        handleComputerTasks(session, std::move(tasks), 0, answer->cursor, finish);
                    });
}

// Handles the page one task at a time: each step gets a callback that continues with index + 1, so
// a task starts only after the one before it has been reported or has failed. done runs once, at
// the end of the page or when a request has to wait for the user.
void AccountSyncController::handleComputerTasks(AccountSession session, QList<DeviceTask> tasks,
                                                qsizetype index, qint64 pageCursor, Done done)
{
    if (index >= tasks.size()) {
        // The page as a whole is passed only here, after its last task. The maximum keeps the
        // position from going back: with the cursor at 12 and a page cursor of 10 it stays at 12.
        m_computerTaskCursor = std::max(m_computerTaskCursor, pageCursor);
        done();
        return;
    }
    const DeviceTask task = tasks.at(index);
    const auto next = [this, session, tasks, index, pageCursor, done] {
        handleComputerTasks(session, tasks, index + 1, pageCursor, done);
    };
    // Passes over tasks for other devices, tasks whose update is still under way, tasks already
    // opened here even if their report failed, and answered ones.
    if (task.targetDeviceID != session.device.id || m_computerTasksInHand.contains(task.id)
        || m_openedComputerTasks.contains(task.id) || isFinished(task.status)) {
        next();
        return;
    }
    if (task.action != openApplicationAction) {
        rejectComputerTask(task, next);
        return;
    }
    if (m_remoteComputerPermission == RemoteControlPermission::askEveryTime) {
        // The rest of the page waits: the cursor stays, so later polls fetch it again.
        setPendingComputerTask(task);
        setComputerTaskStatus(QStringLiteral("手机请求打开 ")
                              + task.payload.value(applicationNameKey, QStringLiteral("应用")));
        // done instead of next: this ends the page and clears the polling flag, while the pending
        // request keeps further polls from fetching until it is answered.
        done();
        return;
    }
    // Any permission other than askEveryTime leads here without a question.
    executeComputerTask(task, next);
}

void AccountSyncController::approvePendingComputerTask()
{
    if (!m_pendingComputerTask)
        return;
    // Copied first, as clearing the pending request below empties the optional it is read from.
    const DeviceTask task = *m_pendingComputerTask;
    // In hand before the sheet closes, so a poll in between passes it by.
    m_computerTasksInHand.insert(task.id);
    setPendingComputerTask(std::nullopt);
    // No callback is needed: the page this request came from has already ended, and the next poll
    // fetches what follows.
    later([this, task] { executeComputerTask(task, {}); });
}

void AccountSyncController::rejectPendingComputerTask()
{
    if (!m_pendingComputerTask)
        return;
    const DeviceTask task = *m_pendingComputerTask;
    // As in the approval, the id is marked before the pending request is cleared, because clearing
    // it lets polls through again.
    m_computerTasksInHand.insert(task.id);
    setPendingComputerTask(std::nullopt);
    later([this, task] { rejectComputerTask(task, {}); });
}

void AccountSyncController::rejectComputerTask(const DeviceTask &task, Done done)
{
    // After rejectPendingComputerTask() the id is already in the set, and inserting it again
    // changes nothing.
    m_computerTasksInHand.insert(task.id);
    updateComputerTask(task, QStringLiteral("rejected"),
                       [this, task, done](tl::expected<DeviceTask, AccountSyncError> answer) {
                           // Released whether or not the hub took the answer, so a failed report
                           // does not leave the id in hand.
                           releaseComputerTask(task.id);
                           if (answer) {
                               m_computerTaskCursor = std::max(m_computerTaskCursor, task.cursor);
                               setComputerTaskStatus(QStringLiteral("已拒绝手机任务"));
                           } else {
                               setComputerTaskStatus(QStringLiteral("无法更新手机任务状态"));
                           }
                           if (done)
                               done();
                       });
}

void AccountSyncController::executeComputerTask(const DeviceTask &task, Done done)
{
    // A request without an application name is rejected before anything is confirmed, so
    // openApplication is not called for it.
    if (task.action != openApplicationAction || !task.payload.contains(applicationNameKey)) {
        rejectComputerTask(task, std::move(done));
        return;
    }
    m_computerTasksInHand.insert(task.id);
    // The common end of all three updates when one fails: it shows the error, releases the id and
    // lets the page go on. done is empty when the user approved the request, hence the check.
    const auto fail = [this, task, done](const AccountSyncError &error) {
        setComputerTaskStatus(QStringLiteral("电脑任务执行失败：") + error.description());
        releaseComputerTask(task.id);
        if (done)
            done();
    };
    using Answer = tl::expected<DeviceTask, AccountSyncError>;
    // The application opens only once the hub has taken both "confirmed" and "executing": the hub
    // refuses a second "confirmed", so a request is never carried out twice.
    updateComputerTask(task, QStringLiteral("confirmed"), [=, this](Answer confirmed) {
        if (!confirmed) {
            fail(confirmed.error());
            return;
        }
        // The callbacks hold copies of task and done, because the references passed in may be gone
        // by the time the hub answers.
        updateComputerTask(task, QStringLiteral("executing"), [=, this](Answer executing) {
            if (!executing) {
                fail(executing.error());
                return;
            }
            // Marked before opening, so that if the final report fails and the task is fetched
            // again, it is passed over rather than opened a second time.
            m_openedComputerTasks.insert(task.id);
            const QString message
                    = m_options.openApplication(task.payload.value(applicationNameKey));
            // "已在电脑上打开 X" gives "completed"; any other message gives "failed".
            const QString outcome = message.startsWith(openedPrefix) ? QStringLiteral("completed")
                                                                     : QStringLiteral("failed");
            updateComputerTask(task, outcome, [=, this](Answer reported) {
                if (!reported) {
                    fail(reported.error());
                    return;
                }
                // For a request approved by the user no page is in progress, so this line is what
                // moves the cursor past it.
                m_computerTaskCursor = std::max(m_computerTaskCursor, task.cursor);
                // The same message is shown for both outcomes, so after a failed opening the user
                // reads the reason given by openApplication.
                setComputerTaskStatus(message);
                releaseComputerTask(task.id);
                if (done)
                    done();
            });
        });
    });
}

void AccountSyncController::updateComputerTask(
        const DeviceTask &task, const QString &status,
        std::function<void(tl::expected<DeviceTask, AccountSyncError>)> done)
{
    // Without a session the callback still gets an error, so callers release the id and continue
    // their page as after a refused update.
    if (!m_session) {
        later([done] { done(tl::unexpected(AccountSyncError::badResponse())); });
        return;
    }
    const AccountSession session = *m_session;
    // No 401 rule: an expired session shows only as a failed report.
    client(session.baseURL)
            .send<DeviceTask>({.baseURL = session.baseURL,
                               .path = HubPaths::deviceTask(task.id),
                               .method = "PATCH",
                               .body = HubCall::json(TaskStatusBody{status}.toJson()),
                               .token = session.token},
                              this, std::move(done));
}

void AccountSyncController::releaseComputerTask(const QUuid &taskID)
{
    m_computerTasksInHand.remove(taskID);
}

} // namespace nimbra
