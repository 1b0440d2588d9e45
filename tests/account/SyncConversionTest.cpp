/*
 * Checks the conversion between the workspace's conversations and the records exchanged with the
 * account hub, in both directions. The outgoing tests pin attachment names, the cut to 500
 * messages, the emptied tombstone and the revision number. The incoming ones pin which roles are
 * accepted and how a creation time is found for a record that carries none. The last test chains
 * both directions through the JSON bytes, so that a local path or extracted text in the upload
 * would show.
 */
#include "account/SyncConversion.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <limits>

using namespace Qt::StringLiterals;

namespace nimbra {
namespace {

const Date march1 = codec::fromUnixSeconds(1740817800.0); // 2025-03-01T08:30:00Z

WorkspaceMessage textMessage(const QString &text, Date createdAt,
                             WorkspaceMessage::Role role = WorkspaceMessage::Role::user)
{
    return WorkspaceMessage{.role = role, .text = text, .createdAt = createdAt};
}

WorkspaceAttachment attachment(const QString &name)
{
    return WorkspaceAttachment{.url = QUrl::fromLocalFile(u"/home/ann/private/"_s + name),
                               .name = name};
}

QStringList numbered(const QString &prefix, int count)
{
    QStringList list;
    for (int i = 1; i <= count; ++i)
        list.append(prefix + QString::number(i));
    return list;
}

// The primary attachment has no name set here, so its name comes from the last part of its URL.
// Names from an earlier sync follow the real attachments and are therefore the first to be cut.
TEST(SyncConversionTest, AttachmentNamesAreTheAttachmentsThenTheSyncedNamesFirst24)
{
    struct Case {
        const char *what;
        WorkspaceMessage message;
        QStringList names;
    };
    // Twenty attachments and ten synced names make 30; the limit of 24 leaves room for synced1 to
    // synced4 only.
    QList<WorkspaceAttachment> twenty;
    for (const QString &name : numbered(u"file"_s, 20))
        twenty.append(attachment(name));
    // The third case holds a duplicate, outer spaces and an empty name: none of them is trimmed,
    // merged or dropped.
    const QList<Case> cases = {
            {"primary and additional, then synced",
             WorkspaceMessage{.attachmentURL = QUrl::fromLocalFile(u"/home/ann/private/plan.pdf"_s),
                              .additionalAttachments = QList{attachment(u"photo.png"_s)},
                              .syncedAttachmentNames = QStringList{u"A"_s, u"B"_s}},
             {u"plan.pdf"_s, u"photo.png"_s, u"A"_s, u"B"_s}},
            {"cut to 24",
             WorkspaceMessage{.additionalAttachments = twenty,
                              .syncedAttachmentNames = numbered(u"synced"_s, 10)},
             numbered(u"file"_s, 20) + numbered(u"synced"_s, 4)},
            {"taken as they are",
             WorkspaceMessage{.syncedAttachmentNames = QStringList{u" a "_s, u" a "_s, u""_s}},
             {u" a "_s, u" a "_s, u""_s}},
            {"none", WorkspaceMessage{}, {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SyncConversion::syncMessage(c.message).attachmentNames, c.names) << c.what;
}

TEST(SyncConversionTest, MessagesComeBackOnlyWithAKnownRoleAndNamesOnlyWhenThereAreAny)
{
    const SyncMessage base{
            .id = codec::newUuid(), .role = u"assistant"_s, .text = u"答"_s, .createdAt = march1};
    const auto plain = SyncConversion::workspaceMessage(base);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->id, base.id);
    EXPECT_EQ(plain->role, WorkspaceMessage::Role::assistant);
    EXPECT_EQ(plain->syncedAttachmentNames, std::nullopt) << "absent, not an empty list";
    EXPECT_EQ(plain->attachmentURL, std::nullopt);

    SyncMessage named = base;
    named.attachmentNames = {u" x "_s, u""_s};
    EXPECT_EQ(SyncConversion::workspaceMessage(named)->syncedAttachmentNames,
              QStringList({u" x "_s, u""_s}))
            << "the workspace store cleans names, not the conversion";

    // Matching is exact: a capital letter or a trailing space is enough to make a role unknown,
    // and an unknown role yields no message at all.
    for (const QString &role : {u"system"_s, u"User"_s, u"user "_s, u""_s}) {
        SyncMessage other = base;
        other.role = role;
        EXPECT_EQ(SyncConversion::workspaceMessage(other), std::nullopt) << role.toStdString();
    }
}

// The cut takes the oldest messages, which stand first in the thread. With 1200 messages the
// record starts at index 700, with 501 at index 1, and with 500 nothing is lost.
TEST(SyncConversionTest, OutgoingConversationKeepsTheLast500MessagesAndNoneForATombstone)
{
    for (const int count : {500, 501, 1200}) {
        ConversationThread thread{.updatedAt = march1};
        for (int i = 0; i < count; ++i)
            thread.messages.append(textMessage(QString::number(i), march1 + i));
        const SyncConversation record = SyncConversion::syncConversation(thread);
        ASSERT_EQ(record.messages.size(), std::min(count, 500)) << count;
        EXPECT_EQ(record.messages.first().id, thread.messages[count - record.messages.size()].id);
        EXPECT_EQ(record.messages.last().id, thread.messages.last().id);
        EXPECT_FALSE(record.deleted);

        const SyncConversation tombstone = SyncConversion::syncConversation(thread, true);
        EXPECT_TRUE(tombstone.deleted);
        EXPECT_TRUE(tombstone.messages.isEmpty());
        EXPECT_EQ(tombstone.title, thread.title);
    }
}

TEST(SyncConversionTest, RevisionIsWholeMillisecondsSince1970AtLeastOne)
{
    struct Case {
        double unixSeconds;
        qint64 revision;
    };
    // Fractions of a millisecond are cut, not rounded: 1.9999 s is 1999.9 ms and gives 1999,
    // 0.0025 s gives 2. Zero, negative times and NaN are raised to 1. 1e17 s would be 1e20 ms,
    // beyond what qint64 holds, so the result stops at its maximum.
    const QList<Case> cases = {
            {1.9999, 1999},
            {0.0, 1},
            {-5000.25, 1},
            {0.0015, 1},
            {0.0025, 2},
            {1740817800.5, 1740817800500LL},
            {1e17, std::numeric_limits<qint64>::max()},
            {std::numeric_limits<double>::quiet_NaN(), 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(SyncConversion::revision(codec::fromUnixSeconds(c.unixSeconds)), c.revision)
                << c.unixSeconds;
    }
}

TEST(SyncConversionTest, IncomingConversationDropsUnknownRolesAndDerivesItsCreationTime)
{
    // This message is older than the user's, so a creation time taken before unknown roles are
    // dropped would be march1 - 100 instead of march1 - 50.
    const SyncMessage system{
            .id = codec::newUuid(), .role = u"system"_s, .text = u"s"_s, .createdAt = march1 - 100};
    const SyncMessage user{
            .id = codec::newUuid(), .role = u"user"_s, .text = u"u"_s, .createdAt = march1 - 50};
    const SyncConversation record{.id = codec::newUuid(),
                                  .title = u""_s,
                                  .revision = 1,
                                  .updatedAt = march1,
                                  .messages = {system, user}};

    const auto mixed = SyncConversion::conversation(record);
    ASSERT_TRUE(mixed);
    ASSERT_EQ(mixed->messages.size(), 1);
    EXPECT_EQ(mixed->messages[0].id, user.id);
    EXPECT_EQ(mixed->createdAt, user.createdAt);
    EXPECT_EQ(mixed->updatedAt, march1);
    EXPECT_EQ(mixed->title, u""_s) << "an empty title stays empty";
    EXPECT_EQ(mixed->id, record.id);

    // With no message left to take a time from, the creation time falls back to updatedAt. The
    // conversation itself is still returned, just empty.
    SyncConversation onlyUnknown = record;
    onlyUnknown.messages = {system};
    const auto empty = SyncConversion::conversation(onlyUnknown);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->messages.isEmpty());
    EXPECT_EQ(empty->createdAt, march1);

    // A tombstone yields no conversation even though its messages are still in place: the deleted
    // flag alone decides.
    SyncConversation tombstone = record;
    tombstone.deleted = true;
    EXPECT_EQ(SyncConversion::conversation(tombstone), std::nullopt);
}

// Through the hub's wire form and back, as a download after an upload would see it.
TEST(SyncConversionTest, RoundTripThroughTheWireKeepsOnlyWhatMayLeaveThisComputer)
{
    ConversationThread thread{.title = u"计划"_s, .createdAt = march1 - 3600, .updatedAt = march1};
    WorkspaceMessage withFile = textMessage(u"看看这个"_s, march1 - 10.4);
    withFile.attachmentURL = QUrl::fromLocalFile(u"/home/ann/private/report.pdf"_s);
    withFile.attachmentIsImage = false;
    withFile.modelContext = u"extracted document text"_s;
    thread.messages
            = {withFile, textMessage(u"好的"_s, march1 - 5, WorkspaceMessage::Role::assistant)};

    const QByteArray wire
            = accountJson::serialize(SyncConversion::syncConversation(thread).toJson());
    EXPECT_FALSE(wire.contains("/home/ann")) << "no paths leave the computer";
    EXPECT_FALSE(wire.contains("extracted document text"));
    EXPECT_FALSE(SyncConversion::syncConversation(thread).toJson().contains(u"createdAt"_s))
            << "the conversation's own creation time is not sent";

    const auto record = SyncConversation::fromJson(wire);
    ASSERT_TRUE(record);
    const auto back = SyncConversion::conversation(*record);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, thread.id);
    EXPECT_EQ(back->title, thread.title);
    // march1 - 10.4 is 1740817789.6; the fraction is cut, not rounded up to 1740817790.
    EXPECT_EQ(back->createdAt, codec::fromUnixSeconds(1740817789.0))
            << "the first message's time, its fraction lost";
    ASSERT_EQ(back->messages.size(), 2);
    EXPECT_EQ(back->messages[0].attachmentURL, std::nullopt);
    EXPECT_EQ(back->messages[0].modelContext, std::nullopt);
    // Only the file's name made the trip: it went out as an attachment name and returns as a
    // synced name, with no URL to open.
    EXPECT_EQ(back->messages[0].syncedAttachmentNames, QStringList{u"report.pdf"_s});
    EXPECT_EQ(back->messages[1].role, WorkspaceMessage::Role::assistant);
    EXPECT_EQ(back->messages[1].syncedAttachmentNames, std::nullopt);
}

} // namespace
} // namespace nimbra
