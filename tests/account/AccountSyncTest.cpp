/*
 * Synchronises conversations between a controller on this computer and a phone peer that talks to
 * the same hub. The tests build threads with fixed times, pass them through the controller, and
 * compare three views of the outcome: the list handed back, the status line, and the records the
 * phone reads from the hub. Deletions take a path of their own, waiting in the keychain under the
 * account's key until the hub has accepted them. Stops, a kill in mid-run and a restart check that
 * neither messages nor pending deletions are lost on the way.
 */
#include "AccountHarness.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace nimbra {
namespace {

using test::AccountHarness;
using test::conversation;
using test::HubPeer;
using test::waitUntil;

// The times set below are offsets from this fixed value, so the expected order does not depend on
// the clock.
constexpr double now = 7.5e8; // seconds since 2001, whole

// The default argument is evaluated at each call, so two messages made without an ID stay distinct
// when threads are united.
WorkspaceMessage message(const QString &text, double createdAt, QUuid id = QUuid::createUuid())
{
    WorkspaceMessage item;
    item.id = id;
    item.text = text;
    item.createdAt = createdAt;
    return item;
}

// Keeps the thread's order, so comparing two results checks the sequence of messages as well as
// their text.
QStringList texts(const ConversationThread &thread)
{
    QStringList result;
    for (const WorkspaceMessage &item : thread.messages)
        result.append(item.text);
    return result;
}

// Keeps the list's order, which lets the tests check sorting along with membership.
QList<QUuid> ids(const QList<ConversationThread> &threads)
{
    QList<QUuid> result;
    for (const ConversationThread &thread : threads)
        result.append(thread.id);
    return result;
}

// The pointer refers into the given list, so that list has to outlive it and stay unchanged;
// passing a temporary would leave it dangling. Returns null when the ID is missing.
const ConversationThread *find(const QList<ConversationThread> &threads, const QUuid &id)
{
    for (const ConversationThread &thread : threads) {
        if (thread.id == id)
            return &thread;
    }
    return nullptr;
}

TEST(AccountSync, SignedOutOrWithoutTheCapability)
{
    AccountHarness harness;
    const QList<ConversationThread> local = {conversation(u"A"_s, 2, now)};
    {
        AccountSyncController &controller = harness.make();
        // Signed out, a run succeeds and gives the local list back unchanged rather than failing.
        const auto result = harness.sync(controller, local);
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, local);
        EXPECT_EQ(controller.syncStatus(), u"仅保存在这台电脑");
        harness.release(controller);
    }

    // A stored session whose device lacks "sync", its hub unreachable.
    const QUuid account = QUuid::createUuid();
    harness.accounts.insert(account);
    // The capability list holds "chat" alone, and no hub has been started in this test.
    const AccountSession session{
            .baseURL = harness.hubURL(),
            .token = u"token"_s,
            .account = {account, u"nimbra-owner"_s},
            .device = {QUuid::createUuid(), u"Test Computer"_s, u"mac"_s, {u"chat"_s}, {}}};
    // Stored before the controller is made, because the controller takes up its session from the
    // keychain.
    ASSERT_TRUE(harness.keychain().save(session,
                                        QLatin1StringView(AccountSyncController::sessionAccount)));
    AccountSyncController &controller = harness.make();
    // Waits until the first signed-in line has given way. Otherwise the status could still change
    // between the copy taken next and the comparison after the refused run.
    ASSERT_TRUE(waitUntil([&] { return controller.syncStatus() != u"已登录 · 本机所有者账户"; }));
    const QString status = controller.syncStatus();
    const auto refused = harness.sync(controller, local);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AccountSyncError::missingCapability(u"sync"_s));
    EXPECT_EQ(controller.syncStatus(), status);
    EXPECT_FALSE(controller.isSyncing());

    // A deletion needs no capability and waits in the store while the hub is away.
    const QUuid deleted = local.first().id;
    AccountHarness::await([&](auto done) { controller.deleteConversation(deleted, done); });
    EXPECT_EQ(controller.syncStatus(), u"删除已保存在本机，将在账户服务恢复后同步");
    EXPECT_TRUE(controller.isSignedIn());
    // Two layers are checked: whether the keychain could be read, and whether it holds an entry.
    // An absent entry is not an error, so the first alone would not show that the deletion was
    // stored.
    const auto stored = harness.keychain().load<QStringList>(
            AccountSyncController::pendingDeletionAccount(account));
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, QStringList({codec::uuidString(deleted)}));
}

// The phone edits and deletes while this computer synchronises: messages are united, the later
// title wins, a deletion wins over an upload and nothing deleted comes back.
TEST(AccountSync, PhoneEditsAndDeletesConcurrently)
{
    AccountHarness harness;
    HubPeer phone(harness.hubURL());
    AccountSyncController &controller = harness.signedInWithPhone(phone);
    // A, B and C start 300, 200 and 100 seconds before now, so A is the oldest until the later
    // edits move it.
    ConversationThread a = conversation(u"A"_s, 2, now - 300);
    ConversationThread b = conversation(u"B"_s, 1, now - 200);
    ConversationThread c = conversation(u"C"_s, 1, now - 100);
    auto first = harness.sync(controller, {a, b, c});
    ASSERT_TRUE(first) << first.error().description().toStdString();
    EXPECT_EQ(first->size(), 3);
    EXPECT_EQ(controller.syncStatus(), u"已同步 · 3 个对话");
    EXPECT_EQ(phone.conversations().size(), 3);

    // This computer adds to A; the phone adds to A later, renames it and deletes B, while the
    // run is under way.
    a.messages.append(message(u"from the computer"_s, now - 50));
    a.updatedAt = now - 50;
    ConversationThread phoneA = a;
    phoneA.title = u"renamed on the phone"_s;
    phoneA.updatedAt = now - 10;
    // The phone sends just its own message, without the three that A already has here. If the hub
    // or the controller replaced the list instead of uniting it, those three would be missing at
    // the end.
    phoneA.messages = {message(u"from the phone"_s, now - 20)};
    std::optional<tl::expected<QList<ConversationThread>, AccountSyncError>> during;
    // Returns before the run has ended, which lets the phone's two requests fall into it. The
    // result arrives through the callback, and the optional shows whether it has come.
    controller.synchronize({a, b, c}, [&](auto result) { during = std::move(result); });
    EXPECT_EQ(phone.put(phoneA), 200);
    EXPECT_EQ(phone.call("DELETE", HubPaths::conversation(b.id)).status, 204);
    ASSERT_TRUE(waitUntil([&] { return during.has_value(); }, 15000));
    ASSERT_TRUE(*during);

    // Whatever the interleaving, the next run settles it; the list it was given still has B.
    const auto settled = harness.sync(controller, {a, b, c});
    ASSERT_TRUE(settled);
    // Oldest change first: C stands at now - 100, while the phone moved A to now - 10, so A comes
    // last. B is gone although the list passed in still had it.
    EXPECT_EQ(ids(*settled), QList<QUuid>({c.id, a.id}));
    const ConversationThread *mergedA = find(*settled, a.id);
    ASSERT_TRUE(mergedA);
    EXPECT_EQ(mergedA->title, u"renamed on the phone");
    EXPECT_EQ(texts(*mergedA),
              QStringList({u"A message 0"_s, u"A message 1"_s, u"from the computer"_s,
                           u"from the phone"_s}));
    // The hub keeps a deleted conversation as a record marked deleted, so B is looked for by its
    // flag and not by its absence.
    for (const SyncConversation &record : phone.conversations()) {
        if (record.id == b.id) {
            EXPECT_TRUE(record.deleted) << "the upload of B did not bring it back";
        }
    }

    // Deleted here: the phone cannot bring it back either.
    AccountHarness::await([&](auto done) { controller.deleteConversation(c.id, done); });
    // The hub answers 409, a conflict, when a deleted conversation is uploaded again.
    EXPECT_EQ(phone.put(c), 409);
    const auto after = harness.sync(controller, *settled);
    ASSERT_TRUE(after);
    EXPECT_EQ(ids(*after), QList<QUuid>({a.id}));
    // The entry is removed once the hub has taken the deletion, so the load succeeds and holds no
    // value.
    EXPECT_FALSE(*harness.keychain().load<QStringList>(
            AccountSyncController::pendingDeletionAccount(controller.session()->account.id)));
}

TEST(AccountSync, PendingDeletionsOutliveTheServiceAndARestart)
{
    AccountHarness harness;
    HubPeer phone(harness.hubURL());
    AccountSyncController &controller = harness.signedInWithPhone(phone);
    const ConversationThread d = conversation(u"D"_s, 1, now);
    ASSERT_TRUE(harness.sync(controller, {d}));
    // Worked out while the session is at hand, as the key is still needed after this controller
    // has been released.
    const QString pendingAccount
            = AccountSyncController::pendingDeletionAccount(controller.session()->account.id);

    controller.stopAccountHub();
    // The hub's end is noticed; nothing answers its re-probe.
    ASSERT_TRUE(waitUntil([&] { return controller.syncStatus() == u"账户服务已停止"; }, 10000));
    AccountHarness::await([&](auto done) { controller.deleteConversation(d.id, done); });
    EXPECT_EQ(controller.syncStatus(), u"删除已保存在本机，将在账户服务恢复后同步");
    // The run fails, yet the session stays: an unreachable hub does not sign the user out.
    const auto offline = harness.sync(controller, {});
    ASSERT_FALSE(offline);
    EXPECT_EQ(controller.syncStatus(), u"账户暂时离线 · 本机对话仍可使用");
    EXPECT_EQ(controller.errorMessage(), offline.error().description());
    EXPECT_TRUE(controller.isSignedIn());

    // The app restarts; its first run re-sends the deletion before anything else.
    harness.release(controller);
    AccountSyncController &restarted = harness.make();
    ASSERT_TRUE(harness.startHub(restarted));
    EXPECT_TRUE(restarted.isSignedIn());
    // Starting the service does not send the deletion by itself; the entry is still there until
    // the run below.
    EXPECT_TRUE(*harness.keychain().load<QStringList>(pendingAccount));
    const auto result = harness.sync(restarted, {});
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->isEmpty());
    EXPECT_FALSE(*harness.keychain().load<QStringList>(pendingAccount));
    const auto records = phone.conversations();
    // One record remains, marked deleted, which shows that the deletion reached the hub and the
    // empty result is not just an empty hub.
    ASSERT_EQ(records.size(), 1);
    EXPECT_TRUE(records.first().deleted);
}

TEST(AccountSync, ServiceKilledDuringARunLosesNothing)
{
    AccountHarness harness;
    HubPeer phone(harness.hubURL());
    AccountSyncController &controller = harness.signedInWithPhone(phone);
    QList<ConversationThread> local;
    // Fifty conversations of 120 messages make 6000 messages, enough to keep the run busy while it
    // is being interrupted.
    for (int i = 0; i < 50; ++i)
        local.append(conversation(u"conversation %1"_s.arg(i), 120, now - 1000 + i));

    std::optional<tl::expected<QList<ConversationThread>, AccountSyncError>> interrupted;
    controller.synchronize(local, [&](auto result) { interrupted = std::move(result); });
    // Three records on the hub show that uploading has begun, so the kill falls between the first
    // uploads and the end.
    ASSERT_TRUE(waitUntil([&] { return phone.conversations().size() >= 3; }, 15000));
    harness.killHub(controller);
    ASSERT_TRUE(waitUntil([&] { return interrupted.has_value(); }, 15000));
    ASSERT_FALSE(*interrupted) << "the run could not have ended";
    EXPECT_EQ(controller.errorMessage(), interrupted->error().description());
    EXPECT_FALSE(controller.isSyncing());
    EXPECT_TRUE(controller.isSignedIn());

    ASSERT_TRUE(harness.startHub(controller));
    // The same list is sent again, including conversations that arrived before the kill. The
    // counts of 50 records and 120 messages below show that these were united and not doubled.
    const auto result = harness.sync(controller, local);
    ASSERT_TRUE(result) << result.error().description().toStdString();
    EXPECT_EQ(controller.syncStatus(), u"已同步 · 50 个对话");
    ASSERT_EQ(result->size(), 50);
    for (const ConversationThread &thread : local) {
        const ConversationThread *merged = find(*result, thread.id);
        ASSERT_TRUE(merged);
        EXPECT_EQ(texts(*merged), texts(thread));
    }
    const auto records = phone.conversations();
    ASSERT_EQ(records.size(), 50);
    for (const SyncConversation &record : records)
        EXPECT_EQ(record.messages.size(), 120);
}

// 450 conversations on the hub come in three pages; the latest fifty are kept.
TEST(AccountSync, PagesThroughAllConversations)
{
    AccountHarness harness;
    HubPeer phone(harness.hubURL());
    AccountSyncController &controller = harness.signedInWithPhone(phone);
    QList<QUuid> uploaded;
    // The times rise by one second from now - 450 to now - 1, so the order of upload is also the
    // order of age.
    for (int i = 0; i < 450; ++i) {
        const ConversationThread thread = conversation(u"phone %1"_s.arg(i), 1, now - 450 + i);
        ASSERT_EQ(phone.put(thread), 200);
        uploaded.append(thread.id);
    }
    // Nothing is passed in, so what comes back was read from the hub.
    const auto result = harness.sync(controller, {});
    ASSERT_TRUE(result);
    // Positions 400 to 449 are the fifty latest, in order from oldest to newest.
    EXPECT_EQ(ids(*result), uploaded.mid(400)) << "the last page was read";
    EXPECT_EQ(controller.syncStatus(), u"已同步 · 50 个对话");
}

} // namespace
} // namespace nimbra
