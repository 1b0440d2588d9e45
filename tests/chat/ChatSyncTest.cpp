// Applying a synchronisation result to the window's conversations, and when a synchronisation
// runs at all: against the real stand-in account service, started by the account controller on a
// loopback port, with the owner signed in.
#include "chat/ChatHarness.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace nimbra {
namespace {

using test::ChatHarness;

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// A harness whose account controller starts the service and signs the owner in. Counts the
// conversations uploaded: one per conversation and run.
class SignedIn : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness.accountOptions.hubURL = QUrl(u"http://127.0.0.1:%1"_s.arg(freePort()));
        harness.accountOptions.hubListenHost = u"127.0.0.1"_s;
        harness.accountOptions.computerName = [] { return std::optional(u"测试电脑"_s); };
        harness.make();
        for (auto *manager : account().findChildren<QNetworkAccessManager *>())
            QObject::connect(manager, &QNetworkAccessManager::finished, manager,
                             [this](QNetworkReply *reply) {
                                 const QByteArray verb
                                         = reply->request()
                                                   .attribute(QNetworkRequest::CustomVerbAttribute)
                                                   .toByteArray();
                                 if ((reply->operation() == QNetworkAccessManager::PutOperation
                                      || verb == "PUT")
                                     && reply->url().path().startsWith(u"/v1/conversations/"_s))
                                     ++uploads;
                             });
        account().startAccountHub();
        ASSERT_TRUE(test::waitUntil([&] { return !account().isHubStarting(); }, 30000));
        ASSERT_TRUE(account().isHubRunning()) << account().syncStatus().toStdString();
        account().setPasswordDraft(u"owner-password"_s);
        account().registerAccount();
        ASSERT_TRUE(test::waitUntil([&] { return account().isSignedIn(); }, 30000))
                << account().errorMessage().value_or(QString()).toStdString();
    }

    ChatController &chat() { return *harness.controller; }
    AccountSyncController &account() { return *chat().accountController(); }

    // Runs the event loop until a timer started now has fired, then until no synchronisation runs.
    // Qt fires due timers in the order of their deadlines, so the 0.85 s debounce of any save
    // made before has fired by then, however loaded the machine is.
    void settle()
    {
        bool fired = false;
        QTimer::singleShot(2s, Qt::PreciseTimer, [&] { fired = true; });
        ASSERT_TRUE(test::waitUntil([&] { return fired; }, 60000));
        ASSERT_TRUE(test::waitUntil([&] { return !account().isSyncing(); }, 60000));
    }

    // Synchronises; `during` runs after the snapshot is taken and before any answer can arrive.
    // Gives the conversations as they were right after the result was applied.
    QList<ConversationThread> synchronize(const std::function<void()> &during = {})
    {
        std::optional<QList<ConversationThread>> applied;
        chat().synchronizeAccount([&] { applied = chat().conversationList().conversations(); });
        if (during)
            during();
        EXPECT_TRUE(test::waitUntil([&] { return applied.has_value(); }, 60000));
        EXPECT_FALSE(chat().generation().errorMessage())
                << chat().generation().errorMessage()->toStdString();
        return applied.value_or(QList<ConversationThread>{});
    }

    ChatHarness harness;
    int uploads = 0;
};

const ConversationThread *find(const QList<ConversationThread> &list, const QUuid &id)
{
    const auto it = std::find_if(list.cbegin(), list.cend(),
                                 [&](const ConversationThread &c) { return c.id == id; });
    return it == list.cend() ? nullptr : &*it;
}

TEST_F(SignedIn, ASyncResultKeepsWhatChangedHereDuringTheRun)
{
    const QUuid edited = chat().conversationList().selectedConversationID();
    chat().conversationList().renameConversation(edited, u"旧标题"_s);
    chat().conversationList().newConversation();
    const QUuid deleted = chat().conversationList().selectedConversationID();
    chat().conversationList().renameConversation(deleted, u"要删除的"_s);
    synchronize();

    {
        SCOPED_TRACE("a rename during the run");
        const auto applied = synchronize(
                [&] { chat().conversationList().renameConversation(edited, u"新标题"_s); });
        ASSERT_TRUE(find(applied, edited));
        EXPECT_EQ(find(applied, edited)->title, u"新标题"_s);
    }
    {
        SCOPED_TRACE("a deletion during the run");
        const auto applied
                = synchronize([&] { chat().conversationList().deleteConversation(deleted); });
        EXPECT_FALSE(find(applied, deleted));
        EXPECT_FALSE(find(synchronize(), deleted)) << "nor by the next run";
    }
    {
        // A conversation pushed out by the limit is not deleted at the service, so the result
        // holds it: only the rule of the window keeps it out. It is the newest one there, so the
        // limit of 50 alone would keep it.
        SCOPED_TRACE("a conversation pushed out by a new one during the run");
        while (chat().conversationList().conversations().size()
               < WorkspacePersistenceStore::maximumConversations)
            chat().conversationList().newConversation();
        synchronize(); // the list is now in the order of the last change
        const QUuid front = chat().conversationList().conversations().first().id;
        chat().conversationList().renameConversation(
                front, u"最早的对话"_s); // stays first here, newest there
        QUuid added;
        const auto applied = synchronize([&] {
            chat().conversationList().newConversation();
            added = chat().conversationList().selectedConversationID();
        });
        EXPECT_FALSE(find(applied, front));
        ASSERT_FALSE(applied.isEmpty());
        EXPECT_EQ(applied.last().id, added) << "a conversation made meanwhile is kept, last";
        EXPECT_EQ(applied.size(), WorkspacePersistenceStore::maximumConversations);
    }
    settle();
    EXPECT_EQ(harness.saved().conversations, chat().conversationList().conversations())
            << "the result is saved";
}

TEST_F(SignedIn, SavesAreDebouncedAndAnAppliedResultStartsNoRun)
{
    settle();
    const int before = uploads;
    const QUuid id = chat().conversationList().selectedConversationID();
    chat().conversationList().renameConversation(id, u"一"_s);
    chat().conversationList().renameConversation(id, u"二"_s);
    chat().workspaceSettings().setMemoryEnabled(true);
    settle();
    EXPECT_EQ(uploads - before, 1) << "three saves in a row make one run";
    settle();
    EXPECT_EQ(uploads - before, 1) << "applying the result started another run";

    std::optional<bool> signedOut;
    account().signOut([&] { signedOut = true; });
    ASSERT_TRUE(test::waitUntil([&] { return signedOut.has_value(); }, 30000));
    settle();
    QSignalSpy syncing(&account(), &AccountSyncController::isSyncingChanged);
    const int signedOutBefore = uploads;
    chat().conversationList().renameConversation(id, u"三"_s);
    settle();
    EXPECT_EQ(uploads, signedOutBefore);
    EXPECT_EQ(syncing.count(), 0) << "signed out, a save starts no run";
}

} // namespace
} // namespace nimbra
