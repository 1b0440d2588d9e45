#pragma once

#include "account/AccountStatus.h"
#include "account/AccountSyncError.h"
#include "account/HubConnection.h"
#include "storage/WorkspaceTypes.h"

#include <QFuture>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>

#include <tl/expected.hpp>

#include <memory>

namespace nimbra {

class ConversationMerge;
class OwnerSession;
class SessionCall;

// Synchronisation of the workspace's conversations with the hub, and deletions carried to it.
// A run re-sends the pending deletions, uploads the first 50 conversations one by one, downloads
// every page and merges (ConversationMerge); each step is a future continued on the main thread.
// A deletion is recorded in the secure store before it is sent and stays there until the hub
// confirms it, so it is re-sent by every run until then, and the merge keeps it out meanwhile.
class ConversationSync : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isSyncing READ isSyncing NOTIFY isSyncingChanged)

public:
    static constexpr auto pendingDeletionPrefix = "nimbra-mac-pending-deletions-v1-";
    static constexpr qsizetype maximumUploadedConversations = 50;
    static constexpr qsizetype fullConversationPage = 200;
    static constexpr int maximumConversationPages = 100;

    using Result = tl::expected<QList<ConversationThread>, AccountSyncError>;

    ConversationSync(HubConnection &hub, AccountStatus &status, OwnerSession &owner,
                     QObject *parent = nullptr);

    // At least one run is in flight.
    bool isSyncing() const { return m_isSyncing; }

    // The merged list. Signed out, or the session dropped or replaced while the run was in
    // flight: the snapshot unchanged. A device without "sync": missingCapability, nothing sent.
    QFuture<Result> synchronize(QList<ConversationThread> snapshot);
    QFuture<void> deleteConversation(const QUuid &conversationID);

    // The secure-store account of an account's pending deletions (its id in lower case).
    static QString pendingDeletionAccount(const QUuid &accountID);

    // The 401 rule dropped the session: no run counts as in flight any more (a run that ends
    // later never takes the count below 0).
    void sessionInvalidated();

signals:
    void isSyncingChanged();

private:
    using Outcome = tl::expected<void, AccountSyncError>;

    void setIsSyncing(bool value);
    QFuture<Result> run(QList<ConversationThread> local, const SessionCall &call);
    Result failed(const AccountSyncError &error, const SessionCall &call,
                  const QList<ConversationThread> &local);
    QFuture<Outcome> upload(std::shared_ptr<const QList<ConversationThread>> local,
                            const SessionCall &call, qsizetype index);
    // Every page into `merge`, which keeps what a run holds within its limits.
    QFuture<Outcome> download(const SessionCall &call, std::shared_ptr<ConversationMerge> merge,
                              qint64 cursor, int page);
    QFuture<void> flushPendingDeletions(const SessionCall &call);
    QFuture<void> flushPendingDeletion(const SessionCall &call, QList<QUuid> ids, qsizetype index);

    QSet<QUuid> pendingDeletionIDs(const QUuid &accountID);
    void savePendingDeletionIDs(const QSet<QUuid> &ids, const QUuid &accountID);
    // Read-modify-write with no wait in between, so interleaved deletions never lose an id.
    void addPendingDeletion(const QUuid &accountID, const QUuid &conversationID);
    void removePendingDeletion(const QUuid &accountID, const QUuid &conversationID);

    HubConnection &m_hub;
    AccountStatus &m_status;
    OwnerSession &m_owner;
    bool m_isSyncing = false;
    qint64 m_runs = 0;
};

} // namespace nimbra
