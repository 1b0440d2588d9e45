#pragma once

#include "account/AccountRecords.h"
#include "storage/WorkspaceTypes.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QUuid>

#include <limits>
#include <optional>

namespace nimbra {

// What a ConversationMerge holds of the conversations that exist only on the hub.
struct ConversationMergeLimits {
    // Conversations held at once; beyond, the oldest are let go.
    qsizetype remoteConversations = std::numeric_limits<qsizetype>::max();
    // Their text (titles, messages, attachment names, in UTF-16 units), likewise.
    qsizetype remoteCharacters = std::numeric_limits<qsizetype>::max();
};

// The merge of the two sides of a synchronisation, a pure computation: local conversations
// and the hub's records in, the merged list out. One run feeds it page by page as the hub's pages
// arrive, so that a run never holds the whole download: local conversations are merged with the
// hub's records of the same id, tombstones remove, and of the conversations that exist only on the
// hub it keeps the latest (by updatedAt) up to its limits. The result is the latest 50 of what is
// left, oldest first; equal times keep table order (local list order first, then arrival order).
//
// With unbounded limits the outcome is exactly the merge of the whole download. With limits, a
// hub-only conversation that falls out of the kept ones can come back only through a later record
// of its own; it could have reached the result only if more than (limit - 50) newer ones were
// removed after it, by tombstones or pending deletions.
class ConversationMerge {
public:
    using Limits = ConversationMergeLimits;
    // What one run holds.
    static Limits runLimits() { return {.remoteConversations = 200, .remoteCharacters = 16 << 20}; }

    explicit ConversationMerge(const QList<ConversationThread> &local, Limits limits = {});

    // The whole merge at once, without limits: every record merged into the local table,
    // tombstones and returned pending deletions dropped, the latest 50 by updatedAt (stable:
    // equal times keep table order, local list order first), oldest first.
    static QList<ConversationThread> merge(const QList<ConversationThread> &local,
                                           const QList<SyncConversation> &remote,
                                           const QSet<QUuid> &excluding);

    // One page of the download, in the hub's order.
    void add(const QList<SyncConversation> &page);

    // The merged list, leaving out every conversation whose id is in `excluding` (pending
    // deletions) and that the hub returned.
    QList<ConversationThread> result(const QSet<QUuid> &excluding) const;

    // What is held of hub-only conversations now.
    qsizetype heldRemoteConversations() const { return m_remoteCount; }
    qsizetype heldRemoteCharacters() const { return m_remoteCharacters; }

    // Messages united by id (the local copy wins), ordered by time and then by id text, the latest
    // 2000; the title of the later update (the remote one on a tie); the earlier creation and the
    // later update.
    static ConversationThread mergeConversation(const ConversationThread &local,
                                                const ConversationThread &remote);

private:
    struct Entry {
        ConversationThread thread;
        bool local = false;
        qsizetype characters = 0; // counted for hub-only entries
    };

    void remove(const QUuid &id);
    // Replaces the thread of an entry in the table.
    void place(qsizetype slot, ConversationThread thread);
    void keepWithinLimits();

    Limits m_limits;
    QList<std::optional<Entry>> m_table; // a removed entry leaves an empty slot
    QHash<QUuid, qsizetype> m_slotOf;
    QSet<QUuid> m_returned;
    qsizetype m_remoteCount = 0;
    qsizetype m_remoteCharacters = 0;
};

} // namespace nimbra
