// The account page as the settings window makes it, over a real chat controller: the chat
// controller synchronises, and the conversation a phone is asked to open is the one selected in
// the window.
#include "account/AccountHarness.h"
#include "chat/ChatHarness.h"

#include "account/ui/AccountSyncSettingsPage.h"
#include "account/ui/PhoneTaskCard.h"
#include "design/GlassButton.h"
#include "platform/Codecs.h"

#include <QPushButton>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace nimbra {
namespace {

using test::ChatHarness;
using test::HubPeer;
using test::waitUntil;

TEST(AccountSyncSettingsPage, TheChatControllerSyncsAndNamesTheConversationToOpen)
{
    ChatHarness chat;
    chat.accountOptions.hubURL = QUrl(u"http://127.0.0.1:%1"_s.arg(test::freeLoopbackPort()));
    chat.accountOptions.hubListenHost = u"127.0.0.1"_s;
    ChatController &controller = chat.make();
    AccountSyncController &account = *controller.accountController();

    account.startAccountHub();
    ASSERT_TRUE(waitUntil([&] { return !account.isHubStarting(); }, 30000));
    ASSERT_TRUE(account.isHubRunning()) << account.syncStatus().toStdString();
    account.setPasswordDraft(u"owner-password"_s);
    std::optional<bool> signedIn;
    account.registerAccount([&](bool ok) { signedIn = ok; });
    ASSERT_TRUE(waitUntil([&] { return signedIn.has_value(); }, 20000));
    ASSERT_TRUE(*signedIn) << account.errorMessage().value_or(QString()).toStdString();
    HubPeer phone(chat.accountOptions.hubURL);
    ASSERT_TRUE(phone.pair(account.pairingCode()->code));
    test::AccountHarness::await([&](auto done) { account.refreshDevices(done); });

    AccountSyncSettingsPage page(account, controller);
    page.show();
    ASSERT_TRUE(page.phoneTaskCard()->isVisibleTo(&page));

    // The conversation selected when the send starts is the one the phone opens.
    controller.conversationList().newConversation();
    const QUuid selected = controller.conversationList().selectedConversationID();
    ASSERT_FALSE(selected.isNull());
    account.setRemoteAction(RemotePhoneAction::open_conversation);
    page.phoneTaskCard()->findChild<GlassButton *>(u"sendButton"_s)->click();

    ASSERT_TRUE(waitUntil([&] { return account.latestPhoneTask().has_value(); }, 30000))
            << account.errorMessage().value_or(QString()).toStdString();
    EXPECT_EQ(account.latestPhoneTask()->payload.value(u"conversationID"_s),
              codec::uuidString(selected));
    // The new conversation's own save may start another synchronisation meanwhile.
    ASSERT_TRUE(waitUntil([&] { return !account.isSyncing(); }, 30000));
    EXPECT_TRUE(account.syncStatus().startsWith(u"已同步 · "_s))
            << account.syncStatus().toStdString();

    // "同步对话" runs the chat controller's synchronisation.
    page.findChild<QPushButton *>(u"syncButton"_s)->click();
    EXPECT_TRUE(account.isSyncing());
    ASSERT_TRUE(waitUntil([&] { return !account.isSyncing(); }, 30000));
    EXPECT_TRUE(account.syncStatus().startsWith(u"已同步 · "_s))
            << account.syncStatus().toStdString();
}

} // namespace
} // namespace nimbra
