// The account road end to end: the app installs and starts the stand-in account service itself,
// signs the owner in, and the chat controller's conversations travel to a phone and back.
#include "ChatHarness.h"

#include "account/AccountSyncController.h"
#include "platform/HttpClient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>

#include <gtest/gtest.h>

using namespace nimbra;
using nimbra::test::ChatHarness;
using nimbra::test::waitUntil;

namespace {

// Listening on port 0 lets the system pick a free port. The probe closes when it goes out of scope
// on return, which leaves the port for the service to listen on.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// A phone talking plain HTTP to the service with its own token.
struct Phone {
    QUrl base;
    // Empty until the pairing code has been redeemed; call() then sends no Authorization header,
    // which is how the redeeming request itself goes out.
    QByteArray token;

    // Returns the response itself, or an error when there was none. Callers therefore check two
    // things: that a response came, and that its status is the expected one.
    tl::expected<HttpResponse, HttpError> call(const QByteArray &method, const QString &path,
                                               const QJsonObject &body = {}) const
    {
        HttpRequest request;
        // The path starts with a slash, so resolving it keeps the scheme, host and port of base
        // and replaces the path.
        request.url = base.resolved(QUrl(path));
        request.method = method;
        request.headers = {{"Accept", "application/json"}};
        if (!token.isEmpty())
            request.headers.append(qMakePair(QByteArray("Authorization"), "Bearer " + token));
        // An empty object means no body: a GET goes out without a Content-Type.
        if (!body.isEmpty()) {
            request.headers.append(
                    qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
            request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
        }
        return HttpClient::send(request);
    }
};

} // namespace

TEST(ChatAccount, OwnerSignsInAndConversationsTravelBothWays)
{
    ChatHarness harness(false);
    const quint16 port = freePort();
    // Set before make() creates the controller. The phone below uses the same address, so both
    // talk to one service.
    harness.accountOptions.hubURL = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
    ChatController &controller = harness.make();
    AccountSyncController &account = *controller.accountController();
    EXPECT_FALSE(account.isSignedIn());

    // Install (a real environment made by the app) and start the service.
    account.installAccountHub();
    // Both conditions are needed: "not installing" alone is also true after a failed installation.
    // A failure therefore runs into the time limit and prints the install status.
    ASSERT_TRUE(waitUntil(
            [&] { return !account.isInstallingAccountHub() && account.isAccountHubInstalled(); },
            120000))
            << account.accountHubInstallStatus().toStdString();
    account.startAccountHub();
    ASSERT_TRUE(waitUntil([&] { return account.isHubRunning(); }, 30000))
            << account.syncStatus().toStdString();
    EXPECT_TRUE(account.isHubManagedByApp());

    account.setPasswordDraft(QStringLiteral("owner-password"));
    bool signedIn = false;
    account.registerAccount([&](bool ok) { signedIn = ok; });
    ASSERT_TRUE(waitUntil([&] { return account.isSignedIn(); }, 20000))
            << account.errorMessage().value_or(QString()).toStdString();

    // Conversations go up.
    controller.conversationList().renameConversation(
            controller.conversationList().selectedConversationID(), QStringLiteral("旅行计划"));
    controller.conversationList().appendMessage(
            WorkspaceMessage{.role = WorkspaceMessage::Role::user,
                             .text = QStringLiteral("去杭州")},
            controller.conversationList().selectedConversationID());
    // Kept for the rest of the test: the upload is looked up by this id, and the conversation that
    // comes back has to carry it still.
    const QUuid id = controller.conversationList().selectedConversationID();
    bool synced = false;
    controller.synchronizeAccount([&] { synced = true; });
    // The callback only says that the synchronisation has ended. Whether it went well shows in the
    // error message, which is read next.
    ASSERT_TRUE(waitUntil([&] { return synced; }, 20000));
    EXPECT_FALSE(controller.generation().errorMessage())
            << controller.generation().errorMessage()->toStdString();

    // A phone pairs and sees them.
    // A code is also requested by itself after sign-in: let that one arrive, then ask for ours.
    ASSERT_TRUE(waitUntil([&] { return account.pairingCode().has_value(); }, 20000));
    // A code is already there, so its presence cannot tell whether the new one has arrived; only
    // the callback can.
    bool created = false;
    account.createPairingCode([&] { created = true; });
    ASSERT_TRUE(waitUntil([&] { return created; }, 20000));
    ASSERT_TRUE(account.pairingCode().has_value());
    // Starts with an empty token, since only redeeming the code yields one.
    Phone phone{harness.accountOptions.hubURL, {}};
    const auto redeemed = phone.call(
            "POST", QStringLiteral("/v1/pairing/redeem"),
            QJsonObject{{u"code"_qs, account.pairingCode()->code},
                        {u"deviceName"_qs, u"测试手机"_qs},
                        {u"deviceKind"_qs, u"iphone"_qs},
                        {u"capabilities"_qs, QJsonArray{u"chat"_qs, u"sync"_qs, u"agent"_qs}}});
    // Integer division accepts the whole 2xx range: 200 and 201 both give 2, while 404 gives 4.
    ASSERT_TRUE(redeemed && redeemed->status / 100 == 2)
            << (redeemed ? redeemed->body.toStdString() : "no answer");
    // From here on each call of the phone carries this token as its bearer.
    phone.token = QJsonDocument::fromJson(redeemed->body)
                          .object()
                          .value(u"token"_qs)
                          .toString()
                          .toUtf8();
    const auto page = phone.call("GET", QStringLiteral("/v1/conversations?cursor=0"));
    ASSERT_TRUE(page && page->status == 200);
    QJsonObject uploaded;
    // Found by id and not by position, so other conversations in the account do not matter. If
    // none matches, the object stays empty and the assertion below prints the page.
    for (const auto value :
         QJsonDocument::fromJson(page->body).object().value(u"conversations"_qs).toArray()) {
        if (value.toObject().value(u"id"_qs).toString() == codec::uuidString(id))
            uploaded = value.toObject();
    }
    ASSERT_FALSE(uploaded.isEmpty()) << page->body.toStdString();
    EXPECT_EQ(uploaded.value(u"title"_qs).toString(), u"旅行计划"_qs);
    ASSERT_EQ(uploaded.value(u"messages"_qs).toArray().size(), 1);

    // The phone adds a message and renames it; the next synchronisation brings both down.
    QJsonArray messages = uploaded.value(u"messages"_qs).toArray();
    // Dated five seconds ahead, so the phone's message is later than the one the app has just
    // written.
    messages.append(QJsonObject{{u"id"_qs, codec::uuidString(codec::newUuid())},
                                {u"role"_qs, u"assistant"_qs},
                                {u"text"_qs, u"西湖值得一去。"_qs},
                                {u"createdAt"_qs, codec::iso8601(codec::now() + 5)},
                                {u"attachmentNames"_qs, QJsonArray{}}});
    uploaded.insert(u"messages"_qs, messages);
    uploaded.insert(u"title"_qs, u"杭州之行"_qs);
    // A minute ahead of now, hence later than the app's own changes a moment ago: by its time
    // stamp the phone's version is the newer one.
    uploaded.insert(u"updatedAt"_qs, codec::iso8601(codec::now() + 60));
    const auto put = phone.call("PUT", QStringLiteral("/v1/conversations/") + codec::uuidString(id),
                                uploaded);
    ASSERT_TRUE(put && put->status / 100 == 2) << (put ? put->body.toStdString() : "no answer");

    // The flag is still true from the first synchronisation; without the reset the wait below
    // would end at once and the old state would be checked.
    synced = false;
    controller.synchronizeAccount([&] { synced = true; });
    ASSERT_TRUE(waitUntil([&] { return synced; }, 20000));
    const ConversationThread back = controller.conversationList().activeConversation();
    EXPECT_EQ(back.id, id);
    EXPECT_EQ(back.title, u"杭州之行"_qs);
    // Has to stop the test on a wrong count, because the next line reads the second message.
    ASSERT_EQ(back.messages.size(), 2);
    EXPECT_EQ(back.messages[1].text, u"西湖值得一去。"_qs);
    EXPECT_EQ(harness.saved().conversations.last().title, u"杭州之行"_qs)
            << "the merged result is saved";

    bool signedOut = false;
    account.signOut([&] { signedOut = true; });
    ASSERT_TRUE(waitUntil([&] { return signedOut; }, 20000));
    EXPECT_FALSE(account.isSignedIn());
}
