#pragma once

#include "account/AccountRecords.h"
#include "account/AccountStatus.h"
#include "account/AccountSyncError.h"
#include "account/HubConnection.h"

#include <QFuture>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>

#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace nimbra {

class OwnerSession;

// Tasks between this computer and a paired phone: a task for the selected iPhone, and the phone's
// requests to open an application here, polled every 2 seconds from sign-in to sign-out and
// carried out with the owner's approval or by the standing permission. Main thread only.
//
// A request is opened only after the hub has taken both "confirmed" and "executing" (it refuses a
// second "confirmed"), and one poll runs at a time, so no request is ever carried out twice.
class PhoneTaskRelay : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString taskStatus READ taskStatus NOTIFY taskStatusChanged)
    Q_PROPERTY(std::optional<DeviceTask> latestPhoneTask READ latestPhoneTask NOTIFY
                       latestPhoneTaskChanged)
    Q_PROPERTY(RemotePhoneAction remoteAction READ remoteAction WRITE setRemoteAction NOTIFY
                       remoteActionChanged)
    Q_PROPERTY(QString remoteTaskValue READ remoteTaskValue WRITE setRemoteTaskValue NOTIFY
                       remoteTaskValueChanged)
    Q_PROPERTY(QString remoteMode READ remoteMode WRITE setRemoteMode NOTIFY remoteModeChanged)
    Q_PROPERTY(std::optional<DeviceTask> pendingComputerTask READ pendingComputerTask WRITE
                       setPendingComputerTask NOTIFY pendingComputerTaskChanged)
    Q_PROPERTY(QString computerTaskStatus READ computerTaskStatus NOTIFY computerTaskStatusChanged)
    Q_PROPERTY(RemoteControlPermission remoteComputerPermission READ remoteComputerPermission WRITE
                       setRemoteComputerPermission NOTIFY remoteComputerPermissionChanged)

public:
    static constexpr auto permissionAccount = "nimbra-remote-computer-permission-v1";

    struct Options {
        int pollIntervalMs = 2000;
        // Opens an installed application by the name a phone sent; the answer is the sentence
        // shown, beginning with "已在电脑上打开" exactly when it was opened.
        std::function<QString(const QString &name)> openApplication;
    };

    // Restores the phone-control permission from the store (without storing it again or polling).
    PhoneTaskRelay(HubConnection &hub, AccountStatus &status, OwnerSession &owner, Options options,
                   QObject *parent = nullptr);
    ~PhoneTaskRelay() override;

    const QString &taskStatus() const { return m_taskStatus; }
    const std::optional<DeviceTask> &latestPhoneTask() const { return m_latestPhoneTask; }
    RemotePhoneAction remoteAction() const { return m_remoteAction; }
    const QString &remoteTaskValue() const { return m_remoteTaskValue; }
    const QString &remoteMode() const { return m_remoteMode; }
    const std::optional<DeviceTask> &pendingComputerTask() const { return m_pendingComputerTask; }
    const QString &computerTaskStatus() const { return m_computerTaskStatus; }
    RemoteControlPermission remoteComputerPermission() const { return m_remoteComputerPermission; }

    void setRemoteAction(RemotePhoneAction value);
    void setRemoteTaskValue(const QString &value);
    void setRemoteMode(const QString &value);
    void setPendingComputerTask(const std::optional<DeviceTask> &value);
    // Every assignment, also of the value already set, stores it and, unless it is
    // askEveryTime, polls the phone requests once.
    void setRemoteComputerPermission(RemoteControlPermission value);

    // ---- Tasks for the phone ----
    QFuture<void> queuePhoneTask(const std::optional<QUuid> &selectedConversationID);
    static QString taskStatusDescription(const DeviceTask &task);
    // The payload of a task for the phone; `input` is the text field as typed.
    static tl::expected<QMap<QString, QString>, AccountSyncError> taskPayload(
            RemotePhoneAction action, const QString &input, const QString &mode,
            const std::optional<QUuid> &selectedConversationID);

    // ---- Requests from the phone ----
    // One loop per session; sign-out stops it, a dropped session only pauses its work.
    void startComputerTaskPolling();
    // One fetch of requests addressed to this computer and their handling.
    QFuture<void> pollComputerTasks();
    void approvePendingComputerTask();
    void rejectPendingComputerTask();

    // What the session's end changes here.
    void sessionForgotten();
    void signedOut();

    qint64 computerTaskCursor() const { return m_computerTaskCursor; }
    bool isPollingComputerTasks() const { return m_pollLoop != nullptr; }

signals:
    void taskStatusChanged();
    void latestPhoneTaskChanged();
    void remoteActionChanged();
    void remoteTaskValueChanged();
    void remoteModeChanged();
    void pendingComputerTaskChanged();
    void computerTaskStatusChanged();
    void remoteComputerPermissionChanged();

private:
    struct PollLoop {
        bool cancelled = false;
    };

    void setTaskStatus(const QString &value);
    void setLatestPhoneTask(const std::optional<DeviceTask> &value);
    void setComputerTaskStatus(const QString &value);

    void runPollLoop(const std::shared_ptr<PollLoop> &loop);
    QFuture<void> handleComputerTasks(const AccountSession &session, QList<DeviceTask> tasks,
                                      qsizetype index, qint64 pageCursor);
    QFuture<void> rejectComputerTask(const DeviceTask &task);
    QFuture<void> executeComputerTask(const DeviceTask &task);
    QFuture<HubConnection::Answer<DeviceTask>> updateComputerTask(const DeviceTask &task,
                                                                  const QString &status);

    HubConnection &m_hub;
    AccountStatus &m_status;
    OwnerSession &m_owner;
    Options m_options;

    QString m_taskStatus;
    std::optional<DeviceTask> m_latestPhoneTask;
    RemotePhoneAction m_remoteAction = RemotePhoneAction::new_chat;
    QString m_remoteTaskValue;
    QString m_remoteMode = QStringLiteral("assistant");
    std::optional<DeviceTask> m_pendingComputerTask;
    QString m_computerTaskStatus;
    RemoteControlPermission m_remoteComputerPermission = RemoteControlPermission::askEveryTime;

    std::shared_ptr<PollLoop> m_pollLoop;
    qint64 m_computerTaskCursor = 0;
    // One poll at a time; tasks being handled, and tasks opened or refused, are never taken up
    // again.
    bool m_isPolling = false;
    QSet<QUuid> m_computerTasksInHand;
    QSet<QUuid> m_answeredComputerTasks;
};

} // namespace nimbra
