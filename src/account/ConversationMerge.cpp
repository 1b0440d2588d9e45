/*
 * Keeps conversations in a table of slots, found by id through m_slotOf; add() fills, merges or
 * empties slots and result() copies out what remains. Slots are not closed up or reused, so stored
 * positions stay valid and table order can settle equal times. The two totals must follow every
 * change to a hub-only entry, because keepWithinLimits() decides by them alone.
 */
#include "account/ConversationMerge.h"

#include "account/SyncConversion.h"
#include "platform/Codecs.h"
#include "storage/WorkspacePersistenceStore.h"

#include <algorithm>
#include <vector>

namespace nimbra {

namespace {

constexpr qsizetype maximumMergedMessages = 2000;

// A title of 4 units and one message of 10 with an attachment name of 5 make 19. A message without
// attachment names adds only its text.
qsizetype charactersOf(const ConversationThread &thread)
{
    qsizetype count = thread.title.size();
    for (const WorkspaceMessage &message : thread.messages) {
        count += message.text.size();
        for (const QString &name : message.syncedAttachmentNames.value_or(QStringList()))
            count += name.size();
    }
    return count;
}

} // namespace

ConversationMerge::ConversationMerge(const QList<ConversationThread> &local, Limits limits)
    : m_limits(limits)
{
    m_table.reserve(local.size());
    for (const ConversationThread &thread : local) {
        if (const auto it = m_slotOf.constFind(thread.id); it != m_slotOf.cend()) {
            m_table[*it]->thread = thread; // a repeated local id: the later copy stands
            continue;
        }
        // The size before the append is the position of the new entry, so the index has to be
        // written first.
        m_slotOf.insert(thread.id, m_table.size());
        m_table.append(Entry{.thread = thread, .local = true});
    }
}

QList<ConversationThread> ConversationMerge::merge(const QList<ConversationThread> &local,
                                                   const QList<SyncConversation> &remote,
                                                   const QSet<QUuid> &excluding)
{
    ConversationMerge merge(local);
    merge.add(remote);
    return merge.result(excluding);
}

void ConversationMerge::add(const QList<SyncConversation> &page)
{
    for (const SyncConversation &record : page) {
        // Noted before the record is looked at further, so a tombstone or a record that cannot be
        // converted also counts as returned by the hub.
        m_returned.insert(record.id);
        if (record.deleted) {
            // This removes a local conversation too. A later record with the same id would then
            // enter as a hub-only one.
            remove(record.id);
            continue;
        }
        auto converted = SyncConversion::conversation(record);
        if (!converted)
            continue;
        if (const auto it = m_slotOf.constFind(record.id); it != m_slotOf.cend()) {
            // The entry may also come from an earlier page; it then takes the local side of the
            // merge, and its messages win on equal ids.
            place(*it, mergeConversation(m_table[*it]->thread, *converted));
            continue;
        }
        // A conversation of the hub alone: no more messages than a merged one keeps.
        QList<WorkspaceMessage> &messages = converted->messages;
        if (messages.size() > maximumMergedMessages)
            messages.remove(0, messages.size() - maximumMergedMessages);
        const qsizetype characters = charactersOf(*converted);
        ++m_remoteCount;
        m_remoteCharacters += characters;
        m_slotOf.insert(record.id, m_table.size());
        m_table.append(Entry{.thread = std::move(*converted), .characters = characters});
    }
    // Checked once for each page, so the totals may exceed the limits while a page is being added.
    keepWithinLimits();
}

void ConversationMerge::remove(const QUuid &id)
{
    const auto it = m_slotOf.find(id);
    if (it == m_slotOf.end())
        return;
    Entry &entry = *m_table[*it];
    if (!entry.local) {
        --m_remoteCount;
        m_remoteCharacters -= entry.characters;
    }
    // The id may refer into this very entry, as it does when keepWithinLimits() calls, so neither
    // id nor entry may be read after the reset; the index is erased through the iterator.
    m_table[*it].reset();
    m_slotOf.erase(it);
}

void ConversationMerge::place(qsizetype slot, ConversationThread thread)
{
    Entry &entry = *m_table[slot];
    const qsizetype characters = charactersOf(thread);
    // Only the difference is added, and it may be negative: an entry that goes from 100 to 130
    // units adds 30.
    if (!entry.local)
        m_remoteCharacters += characters - entry.characters;
    entry.thread = std::move(thread);
    entry.characters = characters;
}

void ConversationMerge::keepWithinLimits()
{
    if (m_remoteCount <= m_limits.remoteConversations
        && m_remoteCharacters <= m_limits.remoteCharacters)
        return;
    // The oldest go first; of equal times, the one that would come first in the result.
    std::vector<qsizetype> remote;
    for (qsizetype slot = 0; slot < m_table.size(); ++slot) {
        if (m_table[slot] && !m_table[slot]->local)
            remote.push_back(slot);
    }
    // Sorts positions and leaves the table alone, so they still hold while remove() empties slots
    // below.
    std::stable_sort(remote.begin(), remote.end(), [this](qsizetype a, qsizetype b) {
        return m_table[a]->thread.updatedAt < m_table[b]->thread.updatedAt;
    });
    for (const qsizetype slot : remote) {
        // Tested before each removal, so no more go than needed: with 203 held, a limit of 200 and
        // the text within its limit, three are removed.
        if (m_remoteCount <= m_limits.remoteConversations
            && m_remoteCharacters <= m_limits.remoteCharacters)
            break;
        remove(m_table[slot]->thread.id);
    }
}

QList<ConversationThread> ConversationMerge::result(const QSet<QUuid> &excluding) const
{
    QList<ConversationThread> merged;
    merged.reserve(m_slotOf.size());
    for (const auto &slot : m_table) {
        if (!slot)
            continue;
        const QUuid &id = slot->thread.id;
        // Both conditions are needed: an excluded conversation that the hub did not return stays
        // in the list.
        if (excluding.contains(id) && m_returned.contains(id))
            continue;
        merged.append(slot->thread);
    }
    std::stable_sort(merged.begin(), merged.end(),
                     [](const ConversationThread &a, const ConversationThread &b) {
                         return a.updatedAt < b.updatedAt;
                     });
    const qsizetype limit = WorkspacePersistenceStore::maximumConversations;
    // The list runs from oldest to newest, so cutting at the front keeps the newest.
    if (merged.size() > limit)
        merged.remove(0, merged.size() - limit);
    return merged;
}

ConversationThread ConversationMerge::mergeConversation(const ConversationThread &local,
                                                        const ConversationThread &remote)
{
    // Remote copies first, local ones replacing them: on an equal id the local copy wins.
    QHash<QUuid, const WorkspaceMessage *> byID;
    byID.reserve(remote.messages.size() + local.messages.size());
    for (const WorkspaceMessage &message : remote.messages)
        byID.insert(message.id, &message);
    for (const WorkspaceMessage &message : local.messages)
        byID.insert(message.id, &message);

    // Holds the id text so that it is made once per message, not in each comparison. Hash order is
    // arbitrary; ordering equal times by id gives the same result on every run.
    struct Keyed {
        Date createdAt;
        QString id;
        const WorkspaceMessage *message;
    };
    std::vector<Keyed> ordered;
    ordered.reserve(size_t(byID.size()));
    for (const WorkspaceMessage *message : std::as_const(byID))
        ordered.push_back({message->createdAt, codec::uuidString(message->id), message});
    std::sort(ordered.begin(), ordered.end(), [](const Keyed &a, const Keyed &b) {
        if (a.createdAt != b.createdAt)
            return a.createdAt < b.createdAt;
        return a.id < b.id;
    });
    const size_t keep = std::min(ordered.size(), size_t(maximumMergedMessages));

    ConversationThread merged;
    merged.id = local.id;
    merged.title = remote.updatedAt >= local.updatedAt ? remote.title : local.title;
    merged.createdAt = std::min(local.createdAt, remote.createdAt);
    merged.updatedAt = std::max(local.updatedAt, remote.updatedAt);
    merged.messages.reserve(qsizetype(keep));
    // With 2100 united messages keep is 2000, so copying starts at index 100 and the oldest 100
    // are left out.
    for (size_t i = ordered.size() - keep; i < ordered.size(); ++i)
        merged.messages.append(*ordered[i].message);
    return merged;
}

} // namespace nimbra
