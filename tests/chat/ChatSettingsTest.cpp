// Cloud answer settings and the installs of local capabilities.
#include "chat/ChatHarness.h"
#include "storage/KeyringStore.h"
#include "support/LocalHttpServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace Qt::StringLiterals;

namespace nimbra {
namespace {

using test::ChatHarness;
using Provider = CloudAIProvider;

// Both texts are compared for exact equality with cloudAPIStatus(), so a change of wording or even
// punctuation in the settings has to be repeated here.
const QString keyStatusSaved = u"API 密钥已保存并启用，可以直接开始聊天。"_s;
const QString keychainFailed = u"无法安全保存 Nimbra 登录状态。"_s;
// Planted in harness.secrets->failWith to make the key store refuse a save or a delete.
constexpr SecretStoreError refusedByStore = SecretStoreError::failed;

// Opens the controller's own secret backend directly, so a test can plant or inspect a key without
// going through the settings. The service name has to match the one the settings use, or planted
// keys would not be found; HeldKeyReadings filters on the same name.
KeyringStore cloudKeys(ChatHarness &harness)
{
    return KeyringStore(u"local.nimbra.cloud-api"_s, harness.secrets);
}

// ASSERT_TRUE returns from this helper only. A refused save marks the test as failed, but the
// caller carries on with its next statement.
void storeKey(ChatHarness &harness, Provider provider, const QString &key)
{
    ASSERT_TRUE(cloudKeys(harness).save(key, cloudAIProvider::keychainAccount(provider)));
}

// The load result is nested: the outer layer says whether the store could be read, the inner one
// whether it holds a key. Both kinds of absence become nullopt here, so a failing store looks like
// an empty one. Callers that plant failWith must therefore reset it before asking.
std::optional<QString> storedKey(ChatHarness &harness, Provider provider)
{
    const auto key = cloudKeys(harness).load<QString>(cloudAIProvider::keychainAccount(provider));
    return key && *key ? std::optional(**key) : std::nullopt;
}

// Asks contains() first, so that a name that was not stored gives nullopt and stays distinct from
// a stored empty string. For Kimi the settings key is "cloudAIModel.kimi".
std::optional<QString> storedModel(ChatHarness &harness, Provider provider)
{
    const QString key = u"cloudAIModel."_s + toRaw(provider);
    return harness.defaults.contains(key) ? std::optional(harness.defaults.string(key))
                                          : std::nullopt;
}

// Each row runs against a fresh harness: plant an old key if there is one, choose the provider,
// type the model name and key, save, then compare the status, key store, defaults and input
// fields. A rejected save must leave the typed key in the draft and store neither key nor model
// name.
TEST(ChatCloudSettings, SavingChecksTheModelNameAndStoresTheKey)
{
    // An "e" followed by a combining acute accent is one visible character made of two UTF-16
    // units. The string's size() is thus 240 while a reader counts 120, so a limit measured with
    // size() would wrongly reject it. One more "x" makes 121 and crosses the limit.
    const QString graphemes120 = u"e\u0301"_s.repeated(120); // 240 scalars
    struct Case {
        const char *name;
        Provider provider;
        QString model;
        QString draft;
        std::optional<QString> keyBefore;
        // Applies to the save alone: the failure is planted after the provider has been selected
        // and removed before the results are read.
        bool storeFails;
        bool saved;
        QString status;
        std::optional<QString> keyAfter;
        QString draftAfter;
        std::optional<QString> modelAfter; // the stored model name
    };
    // The blank name mixes plain spaces with U+3000 and a tab, so trimming has to cover the
    // ideographic space too. Local saves successfully with no model and no key. An empty draft is
    // accepted only when a key is already stored, and that key is then kept. When the store
    // refuses the key, the model name is not stored either.
    const std::vector<Case> cases = {
            {"local", Provider::local, u""_s, u""_s, std::nullopt, false, true,
             u"已切换为本地模型。"_s, std::nullopt, u""_s, std::nullopt},
            {"blank model name", Provider::kimi, u" \u3000\t"_s, u"sk-new"_s, std::nullopt, false,
             false, u"请输入有效的模型名称。"_s, std::nullopt, u"sk-new"_s, std::nullopt},
            {"120 user-perceived characters", Provider::kimi, graphemes120, u"sk-new"_s,
             std::nullopt, false, true, keyStatusSaved, u"sk-new"_s, u""_s, graphemes120},
            {"121 user-perceived characters", Provider::kimi, graphemes120 + u"x"_s, u"sk-new"_s,
             std::nullopt, false, false, u"请输入有效的模型名称。"_s, std::nullopt, u"sk-new"_s,
             std::nullopt},
            {"trimmed, ideographic space included", Provider::deepSeek,
             u"\u3000 deepseek-chat\t\n"_s, u"\u3000sk-trim \n"_s, std::nullopt, false, true,
             keyStatusSaved, u"sk-trim"_s, u""_s, u"deepseek-chat"_s},
            {"typed key replaces the stored one", Provider::openAI, u"gpt-5"_s, u"sk-new"_s,
             u"sk-old"_s, false, true, keyStatusSaved, u"sk-new"_s, u""_s, u"gpt-5"_s},
            {"no key and none stored", Provider::kimi, u"kimi-k2.6"_s, u" "_s, std::nullopt, false,
             false, u"请输入 API 密钥。"_s, std::nullopt, u" "_s, std::nullopt},
            {"no key but one stored", Provider::kimi, u"kimi-k2.6"_s, u""_s, u"sk-old"_s, false,
             true, keyStatusSaved, u"sk-old"_s, u""_s, u"kimi-k2.6"_s},
            {"the store refuses", Provider::kimi, u"kimi-k2.6"_s, u"sk-new"_s, std::nullopt, true,
             false, keychainFailed, std::nullopt, u"sk-new"_s, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChatHarness harness;
        if (c.keyBefore)
            storeKey(harness, c.provider, *c.keyBefore);
        ChatController &chat = harness.make();
        // Selecting comes first because it loads the provider's model name and empties the key
        // draft; done later, it would wipe out the two values typed below.
        chat.cloudSettings().selectCloudProvider(c.provider);
        chat.cloudSettings().setCloudModelName(c.model);
        chat.cloudSettings().setCloudAPIKeyDraft(c.draft);
        // Planted only now, so that starting up and selecting the provider still see a working
        // store and the save alone meets the error.
        if (c.storeFails)
            harness.secrets->failWith = refusedByStore;
        EXPECT_EQ(chat.cloudSettings().saveCloudAPISettings(), c.saved);
        // storedKey() reads through the same backend. With the error still in place it would
        // return nullopt for every row and hide a key that had been stored.
        harness.secrets->failWith.reset();
        EXPECT_EQ(chat.cloudSettings().cloudAPIStatus(), c.status);
        EXPECT_EQ(storedKey(harness, c.provider), c.keyAfter);
        EXPECT_EQ(chat.cloudSettings().cloudAPIKeyDraft(), c.draftAfter);
        EXPECT_EQ(storedModel(harness, c.provider), c.modelAfter);
        EXPECT_EQ(chat.cloudSettings().cloudModelName(), c.model); // the field keeps what was typed
        // Holds for the rejected rows as well, since selecting the provider already wrote it to
        // the defaults, before any save.
        EXPECT_EQ(harness.defaults.string(u"cloudAIProvider"_s), toRaw(c.provider));
        // The hint follows the stored key and not the outcome of the save: it appears whenever a
        // key is in the store at the end.
        EXPECT_EQ(chat.cloudSettings().savedCloudAPIKeyHint().has_value(), c.keyAfter.has_value());
    }
}

// Selecting a provider has to bring in three things at once: its stored model name or else its
// default, a status that tells whether a key is stored, and an empty draft, so that a key half
// typed for one provider is not carried over to another.
TEST(ChatCloudSettings, SelectingAProviderLoadsItsModelAndKeyState)
{
    struct Case {
        const char *name;
        Provider provider;
        // With nothing stored the provider's built-in default is expected, for example "kimi-k2.6"
        // for Kimi; for local the name is empty.
        std::optional<QString> modelStored;
        bool keyStored;
        QString model;
        QString status;
    };
    const std::vector<Case> cases = {
            {"local", Provider::local, std::nullopt, false, u""_s, u"回答只在这台电脑上运行。"_s},
            {"stored name and key", Provider::deepSeek, u"my-deepseek"_s, true, u"my-deepseek"_s,
             u"已读取这台电脑密钥环中保存的密钥。"_s},
            {"default name, no key", Provider::deepSeek, std::nullopt, false,
             u"deepseek-v4-flash"_s, u"请输入这个平台的 API 密钥。"_s},
            {"Kimi's default", Provider::kimi, std::nullopt, false, u"kimi-k2.6"_s,
             u"请输入这个平台的 API 密钥。"_s},
            {"GPT's default", Provider::openAI, std::nullopt, true, u"gpt-5"_s,
             u"已读取这台电脑密钥环中保存的密钥。"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChatHarness harness;
        if (c.modelStored)
            harness.defaults.setValue(u"cloudAIModel."_s + toRaw(c.provider), *c.modelStored);
        if (c.keyStored)
            storeKey(harness, c.provider, u"sk-stored"_s);
        ChatController &chat = harness.make();
        // Typed before the selection, so that the empty draft checked below can only come from
        // selecting. In the "local" row the provider is already local from the start, which shows
        // that choosing the current provider again clears the draft too.
        chat.cloudSettings().setCloudAPIKeyDraft(u"half typed"_s);
        chat.cloudSettings().selectCloudProvider(c.provider);
        EXPECT_EQ(chat.cloudSettings().cloudProvider(), c.provider);
        EXPECT_EQ(harness.defaults.string(u"cloudAIProvider"_s), toRaw(c.provider));
        EXPECT_EQ(chat.cloudSettings().cloudModelName(), c.model);
        EXPECT_EQ(chat.cloudSettings().cloudAPIStatus(), c.status);
        EXPECT_TRUE(chat.cloudSettings().cloudAPIKeyDraft().isEmpty());
        EXPECT_EQ(chat.cloudSettings().savedCloudAPIKeyHint(),
                  c.keyStored ? std::optional(u"API 密钥已保存"_s) : std::nullopt);
    }
}

// The state is planted before the controller exists, and nothing is selected or typed afterwards,
// so every expectation describes what construction alone restores. The wording for a stored key
// differs from the one shown after selecting a provider by hand.
TEST(ChatCloudSettings, StartUpRestoresTheProviderAndSaysWhetherAKeyIsStored)
{
    struct Case {
        const char *name;
        std::optional<QString> providerStored;
        std::optional<QString> modelStored; // for the provider read
        // The provider that owns the planted key, which need not be the one restored. In "provider
        // without a key" Kimi has a key while OpenAI is active, so a key belonging to another
        // provider must not count.
        std::optional<Provider> keyFor;
        Provider provider;
        QString model;
        QString status;
    };
    // Raw values are matched by case: "deepSeek" restores the provider, while "DeepSeek" is not
    // recognised and falls back to local, although a DeepSeek key is stored.
    const std::vector<Case> cases = {
            {"nothing stored", std::nullopt, std::nullopt, std::nullopt, Provider::local, u""_s,
             u"回答只在这台电脑上运行。"_s},
            {"provider with a key", u"deepSeek"_s, std::nullopt, Provider::deepSeek,
             Provider::deepSeek, u"deepseek-v4-flash"_s,
             u"API 密钥已安全保存在这台电脑的密钥环中。"_s},
            {"provider without a key", u"openAI"_s, u"gpt-4.1"_s, Provider::kimi, Provider::openAI,
             u"gpt-4.1"_s, u"尚未保存 API 密钥。"_s},
            {"a display name is no raw value", u"DeepSeek"_s, std::nullopt, Provider::deepSeek,
             Provider::local, u""_s, u"回答只在这台电脑上运行。"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChatHarness harness;
        if (c.providerStored)
            harness.defaults.setValue(u"cloudAIProvider"_s, *c.providerStored);
        // The model's key is built from the stored provider name, so a row that sets modelStored
        // must set providerStored as well; otherwise this dereferences an empty optional.
        if (c.modelStored)
            harness.defaults.setValue(u"cloudAIModel."_s + *c.providerStored, *c.modelStored);
        if (c.keyFor)
            storeKey(harness, *c.keyFor, u"sk-stored"_s);
        const ChatController &chat = harness.make();
        EXPECT_EQ(chat.cloudSettings().cloudProvider(), c.provider);
        EXPECT_EQ(chat.cloudSettings().cloudModelName(), c.model);
        EXPECT_EQ(chat.cloudSettings().cloudAPIStatus(), c.status);
        EXPECT_TRUE(chat.cloudSettings().cloudAPIKeyDraft().isEmpty());
    }
}

// The planted key and model name belong to Kimi in every row, even when the active provider is
// local. That lets the local row prove that deleting there touches no other provider's key and
// leaves the draft alone.
TEST(ChatCloudSettings, DeletingTheKeyKeepsTheProviderAndModel)
{
    struct Case {
        const char *name;
        Provider provider;
        bool storeFails;
        QString status;
        // Whether Kimi's key is still in the store, whichever provider is active.
        bool keyLeft;
        QString draftAfter;
    };
    const std::vector<Case> cases = {
            {"deleted", Provider::kimi, false, u"已从这台电脑删除 Kimi 密钥。"_s, false, u""_s},
            {"the store refuses", Provider::kimi, true, keychainFailed, true, u"half typed"_s},
            {"local has no key", Provider::local, false, u"回答只在这台电脑上运行。"_s, true,
             u"half typed"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChatHarness harness;
        harness.defaults.setValue(u"cloudAIProvider"_s, toRaw(c.provider));
        harness.defaults.setValue(u"cloudAIModel.kimi"_s, u"kimi-custom"_s);
        storeKey(harness, Provider::kimi, u"sk-stored"_s);
        ChatController &chat = harness.make();
        chat.cloudSettings().setCloudAPIKeyDraft(u"half typed"_s);
        // Planted after make(), so that the controller starts with a readable store and only the
        // deletion is refused.
        if (c.storeFails)
            harness.secrets->failWith = refusedByStore;
        chat.cloudSettings().deleteCloudAPIKey();
        harness.secrets->failWith.reset();
        EXPECT_EQ(chat.cloudSettings().cloudAPIStatus(), c.status);
        EXPECT_EQ(storedKey(harness, Provider::kimi).has_value(), c.keyLeft);
        EXPECT_EQ(chat.cloudSettings().cloudAPIKeyDraft(), c.draftAfter);
        EXPECT_EQ(chat.cloudSettings().cloudProvider(), c.provider);
        EXPECT_EQ(harness.defaults.string(u"cloudAIModel.kimi"_s), u"kimi-custom"_s);
        // The hint describes the active provider only. In the local row Kimi's key is still
        // stored, yet there must be no hint.
        EXPECT_EQ(chat.cloudSettings().savedCloudAPIKeyHint().has_value(),
                  c.provider != Provider::local && c.keyLeft);
    }
}

// Builds the smallest chat-completions reply these tests need: one choice whose message has the
// assistant role and the given text, reached as choices[0].message.content.
QByteArray completion(const QString &content)
{
    const QJsonObject message{{u"role"_s, u"assistant"_s}, {u"content"_s, content}};
    return QJsonDocument(
                   QJsonObject{{u"choices"_s, QJsonArray{QJsonObject{{u"message"_s, message}}}}})
            .toJson(QJsonDocument::Compact);
}

// Points the real endpoints at a local server and runs the connection test through it. Rows that
// should ask are followed from the interim status to the final one; rows that should not ask must
// have their final status at once and leave the server without a request.
TEST(ChatCloudSettings, ConnectionTestAsksTheProviderOverHttps)
{
    struct Case {
        const char *name;
        Provider provider;
        QString model;
        // What the server returns if it is asked. Rows with asks false leave it at its defaults,
        // as no request may arrive.
        test::ServedResponse response;
        bool asks; // whether a request reaches the server
        QString status;
    };
    const std::vector<Case> cases = {
            {"answered",
             Provider::kimi,
             u"kimi-k2.6"_s,
             {.body = completion(u"连接成功"_s)},
             true,
             u"Kimi 已连接，可以直接聊天。"_s},
            {"key refused",
             Provider::deepSeek,
             u"deepseek-chat"_s,
             {.status = 401, .body = R"({"error":{"message":"bad key"}})"},
             true,
             u"API 密钥无效或没有访问权限。"_s},
            {"invalid model name", Provider::kimi, u" "_s, {}, false, u"请输入有效的模型名称。"_s},
            {"local", Provider::local, u""_s, {}, false, u"已切换为本地模型。"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the harness and therefore destroyed after it, because the harness keeps
        // an endpoints function that refers to this server.
        test::LocalHttpServer server([&](const test::ServedRequest &) { return c.response; }, true);
        ChatHarness harness;
        // Only the address is replaced. The path still comes from the provider's real endpoint,
        // and a provider that has no endpoint stays without one.
        harness.cloudOptions.endpoints = [&server](Provider provider) -> std::optional<QUrl> {
            const auto real = cloudAIProvider::endpoint(provider);
            return real ? std::optional(server.url(real->path())) : std::nullopt;
        };
        // The local server presents its own certificate, which no system authority vouches for, so
        // the client has to be told to accept it or the handshake would fail.
        harness.cloudOptions.extraCaCertificates = {server.certificate()};
        ChatController &chat = harness.make();
        chat.cloudSettings().selectCloudProvider(c.provider);
        chat.cloudSettings().setCloudModelName(c.model);
        // The surrounding spaces are deliberate: the Authorization header checked below must carry
        // the trimmed key.
        chat.cloudSettings().setCloudAPIKeyDraft(u" sk-live "_s);
        chat.cloudSettings().testCloudAPIConnection();
        // Checked right after the call, before anything waits: a test that asks is marked as
        // running at once, and a rejected one must not be marked at all.
        EXPECT_EQ(chat.cloudSettings().isTestingCloudAPI(), c.asks);
        if (c.asks) {
            EXPECT_EQ(chat.cloudSettings().cloudAPIStatus(),
                      u"正在测试 "_s + cloudAIProvider::displayName(c.provider) + u" 连接…"_s);
            ASSERT_TRUE(test::waitUntil([&] { return !chat.cloudSettings().isTestingCloudAPI(); },
                                        30000));
        }
        // For a rejected row nothing has been waited for, so its final status has to be set inside
        // testCloudAPIConnection() itself.
        EXPECT_EQ(chat.cloudSettings().cloudAPIStatus(), c.status);
        const auto requests = server.requests();
        // An ASSERT, because the lines below index the first request.
        ASSERT_EQ(requests.size(), c.asks ? 1 : 0);
        if (!c.asks)
            continue;
        EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-live");
        const QJsonArray messages
                = QJsonDocument::fromJson(requests[0].body).object().value(u"messages"_s).toArray();
        ASSERT_FALSE(messages.isEmpty());
        EXPECT_EQ(messages.last().toObject().value(u"content"_s).toString(), u"只回复：连接成功"_s);
    }
}

// The connection test's job keeps the client it uses: the window, and the controller with it,
// may close while the provider is still answering.
TEST(ChatCloudSettings, ConnectionTestOutlivesItsWindow)
{
    // A handshake with the server's handler: asked tells the test that the request has arrived,
    // answer lets the handler reply. The handler blocks in between, so it has to run on a thread
    // other than the one that sets answer.
    std::atomic<bool> asked = false;
    std::atomic<bool> answer = false;
    test::LocalHttpServer server(
            [&](const test::ServedRequest &) {
                asked = true;
                while (!answer)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return test::ServedResponse{.body = completion(u"连接成功"_s)};
            },
            true);
    ChatHarness harness;
    harness.cloudOptions.endpoints = [&server](Provider provider) -> std::optional<QUrl> {
        const auto real = cloudAIProvider::endpoint(provider);
        return real ? std::optional(server.url(real->path())) : std::nullopt;
    };
    harness.cloudOptions.extraCaCertificates = {server.certificate()};
    ChatController &chat = harness.make();
    chat.cloudSettings().selectCloudProvider(Provider::kimi);
    chat.cloudSettings().setCloudModelName(u"kimi-k2.6"_s);
    chat.cloudSettings().setCloudAPIKeyDraft(u"sk-live"_s);
    chat.cloudSettings().testCloudAPIConnection();
    // Closing the window before the request has reached the server would test an unsent request
    // instead of a pending one.
    ASSERT_TRUE(test::waitUntil([&] { return asked.load(); }, 30000));

    // Must come before answer is set, or the job could finish while the controller still exists.
    // From here on the reference chat dangles and must not be used.
    harness.controller.reset(); // the window closes
    answer = true;
    // The job can only end by receiving the late reply or giving up on it, with no controller left
    // to report to. The wait also keeps the server and the harness alive until then.
    EXPECT_TRUE(harness.jobs.waitForAll(std::chrono::milliseconds(60000)));
}

// A secret store that holds every reading of the cloud keys back until the test lets it go, and
// counts them. A reading on the main thread is counted and never held: nothing may wait there.
class HeldKeyReadings : public SecretBackend {
public:
    // Shares ownership of the real store, to which every operation is passed on; this class adds
    // only the counting and the holding back.
    explicit HeldKeyReadings(std::shared_ptr<SecretBackend> store) : m_store(std::move(store)) { }

    tl::expected<std::optional<QByteArray>, SecretStoreError> lookup(
            const QString &service, const QString &account) override
    {
        // The lock guards the counters and stays held during the call to the wrapped store. While
        // a reading waits, the condition variable gives the lock up, so other readings can still
        // enter and be counted, and release() can get in.
        std::unique_lock lock(m_mutex);
        // Secrets of other services pass straight through, neither counted nor held.
        if (service == u"local.nimbra.cloud-api"_s) {
            ++m_readings;
            // Holding the main thread would deadlock the test, as that is the thread that later
            // calls release(). Such a reading is counted instead, and the test expects that count
            // to be 0.
            if (QThread::currentThread() == QCoreApplication::instance()->thread())
                ++m_readingsOnMainThread;
            else
                m_released.wait(lock, [this] { return m_isReleased; });
        }
        return m_store->lookup(service, account);
    }
    tl::expected<void, SecretStoreError> store(const QString &service, const QString &account,
                                               const QByteArray &value) override
    {
        // Takes the same lock as lookup(), so a write waits for a reading in progress but not for
        // one that is being held back.
        std::lock_guard lock(m_mutex);
        return m_store->store(service, account, value);
    }
    tl::expected<void, SecretStoreError> remove(const QString &service,
                                                const QString &account) override
    {
        std::lock_guard lock(m_mutex);
        return m_store->remove(service, account);
    }

    void release()
    {
        {
            // The flag changes under the lock, so a reading that has just found it false cannot
            // miss the notification. It is not set back, so readings after the first release go
            // through without waiting.
            std::lock_guard lock(m_mutex);
            m_isReleased = true;
        }
        m_released.notify_all();
    }
    int readings()
    {
        std::lock_guard lock(m_mutex);
        return m_readings;
    }
    int readingsOnMainThread()
    {
        std::lock_guard lock(m_mutex);
        return m_readingsOnMainThread;
    }

private:
    std::shared_ptr<SecretBackend> m_store;
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_isReleased = false;
    int m_readings = 0;
    int m_readingsOnMainThread = 0;
};

// Holds the keyring back while the window starts and a question is sent, then lets it go and
// counts. The answer must still arrive with the stored key, and a second question must not cause
// another reading.
TEST(ChatCloudSettings, KeysAreReadOnceOffTheMainThreadAndSendsUseWhatWasRead)
{
    test::LocalHttpServer server(
            [](const test::ServedRequest &request) {
                // Any other key gets a 401, so an answer of "云端回答" proves that the request carried
                // the key from the keyring and was not sent without it.
                if (request.header("Authorization") != "Bearer sk-stored")
                    return test::ServedResponse{.status = 401};
                return test::ServedResponse{.body = completion(u"云端回答"_s)};
            },
            true);
    ChatHarness harness;
    harness.cloudOptions.endpoints
            = [&server](Provider) { return std::optional(server.url(u"/v1/chat/completions"_s)); };
    harness.cloudOptions.extraCaCertificates = {server.certificate()};
    harness.defaults.setValue(u"cloudAIProvider"_s, u"openAI"_s);
    // Planted directly in the underlying store, before the wrapper is put around it, so this does
    // not pass through the counting.
    storeKey(harness, Provider::openAI, u"sk-stored"_s);
    const auto keyring = std::make_shared<HeldKeyReadings>(harness.secrets);
    // Has to be set before harness.services() is called below, so that the controller is built on
    // the holding wrapper.
    harness.secretBackend = keyring;
    // Made by hand: make() would wait for the reading the keyring holds back.
    harness.controller = std::make_unique<ChatController>(harness.services());
    ChatController &chat = *harness.controller;

    // A locked keyring keeps the reading waiting; the window goes on, and so does a send.
    chat.generation().send(u"云端问题"_s);
    // The keyring is still held here: the question is accepted and counts as running although its
    // key has not been read yet.
    EXPECT_TRUE(chat.generation().isGenerating());
    keyring->release();
    ASSERT_TRUE(harness.waitForAnswer());
    EXPECT_EQ(chat.conversationList().messages().last().text, u"云端回答"_s);
    // Polled, since the status is not bound to have changed by the time the answer is complete.
    EXPECT_TRUE(test::waitUntil([&] {
        return chat.cloudSettings().cloudAPIStatus()
                == u"API 密钥已安全保存在这台电脑的密钥环中。"_s;
    }));
    EXPECT_EQ(chat.cloudSettings().savedCloudAPIKeyHint(), u"API 密钥已保存"_s);

    chat.generation().send(u"再问一次"_s);
    ASSERT_TRUE(harness.waitForAnswer());
    EXPECT_EQ(chat.conversationList().messages().last().text, u"云端回答"_s);
    EXPECT_EQ(server.requests().size(), 2);
    // Kimi, DeepSeek and OpenAI make three; local has no key to read. Two questions were sent in
    // between, so a reading for each send would have raised the count.
    EXPECT_EQ(keyring->readings(), 3) << "one reading for each provider, when the window starts";
    EXPECT_EQ(keyring->readingsOnMainThread(), 0);
}

// Sets one of the stand-in runtime's hooks until the end of the scope.
class RuntimeHook {
public:
    RuntimeHook(const char *name, const QByteArray &value) : m_name(name) { qputenv(name, value); }
    // Removes the variable and does not bring back an earlier value, so two hooks with the same
    // name must not be nested. After clear() this second removal changes nothing.
    ~RuntimeHook() { qunsetenv(m_name); }
    void clear() { qunsetenv(m_name); }

private:
    const char *m_name;
};

// Makes a local answer fail, either for a new question or for a regeneration, then switches to a
// provider and retries. The request body recorded by the server must contain the stored question
// but none of the file's text.
TEST(ChatCloudSettings, ARetryThroughAProviderNeverCarriesFileTextReadAgain)
{
    // A conversation whose stored question names a local file it has no text of, as an imported
    // backup can. A local answer reads the file again; a provider must never receive that text.
    const struct Case {
        const char *name;
        bool regenerate; // else a new question is sent
    } cases[] = {
            {"a failed question", false},
            {"a failed regeneration", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::LocalHttpServer server(
                [](const test::ServedRequest &) {
                    return test::ServedResponse{.body = completion(u"云端回答"_s)};
                },
                true);
        ChatHarness harness;
        harness.cloudOptions.endpoints = [&server](Provider) {
            return std::optional(server.url(u"/v1/chat/completions"_s));
        };
        harness.cloudOptions.extraCaCertificates = {server.certificate()};
        const QString notes = harness.home.filePath(u"notes.txt"_s);
        // The file really exists and can be read, so its text would be there to leak; the check on
        // the request body looks for its opening words.
        test::writeAll(notes, "机密笔记：只留在这台电脑上");

        WorkspaceMessage question{.id = codec::newUuid(),
                                  .role = WorkspaceMessage::Role::user,
                                  .text = u"请看我的笔记"_s,
                                  .createdAt = codec::now()};
        // The question gets the file's address and name but no extracted text, which is what makes
        // a local answer read the file again.
        question.attachmentURL = QUrl::fromLocalFile(notes);
        question.attachmentName = u"notes.txt"_s;
        question.attachmentIsImage = false;
        const WorkspaceMessage reply{.id = codec::newUuid(),
                                     .role = WorkspaceMessage::Role::assistant,
                                     .text = u"好的"_s,
                                     .createdAt = codec::now()};
        ConversationThread conversation;
        conversation.title = u"笔记"_s;
        conversation.messages = {question, reply};
        // Saved before make(), so that the controller loads the conversation when it starts.
        // Selecting it by its id makes it the open one, whose messages are used below.
        ASSERT_TRUE(WorkspacePersistenceStore(harness.home.dataFolder())
                            .save(WorkspaceState{.conversations = {conversation},
                                                 .selectedConversationID = conversation.id}));
        ChatController &chat = harness.make();
        ASSERT_EQ(chat.conversationList().messages().size(), 2);

        {
            // The hook lives only as long as this block, long enough for the local answer to fail.
            // waitForAnswer() is true for a failed answer too, so canRetryLastResponse()
            // afterwards is what confirms the failure.
            RuntimeHook exit("NIMBRA_STANDIN_EXIT", "1");
            if (c.regenerate)
                chat.generation().regenerateResponse(chat.conversationList().messages()[1]);
            else
                chat.generation().send(u"继续"_s);
            ASSERT_TRUE(harness.waitForAnswer());
        }
        ASSERT_TRUE(chat.generation().canRetryLastResponse())
                << chat.generation().errorMessage().value_or(u""_s).toStdString();

        // The switch happens between the failure and the retry, so the retry starts from what was
        // prepared for a local answer but has to go to the provider.
        chat.cloudSettings().selectCloudProvider(Provider::openAI);
        chat.cloudSettings().setCloudAPIKeyDraft(u"sk-test"_s);
        ASSERT_TRUE(chat.cloudSettings().saveCloudAPISettings())
                << chat.cloudSettings().cloudAPIStatus().toStdString();
        chat.generation().retryLastResponse();
        ASSERT_TRUE(harness.waitForAnswer());
        // One request in total: neither the failed local answer nor saving the settings may have
        // reached the server.
        ASSERT_EQ(server.requests().size(), 1);
        const QString body = QString::fromUtf8(server.requests()[0].body);
        EXPECT_FALSE(body.contains(u"机密笔记"_s)) << body.toStdString();
        EXPECT_TRUE(body.contains(u"请看我的笔记"_s)) << "the stored question still travels";
        EXPECT_EQ(chat.conversationList().messages().last().text, u"云端回答"_s);
    }
}

// An answer that fails, so that there is something to retry.
void failAnAnswer(ChatHarness &harness)
{
    // Needs harness.controller to exist, so make() must have run. The hook ends with this
    // function, which means a later retry finds a runtime that works again.
    RuntimeHook exit("NIMBRA_STANDIN_EXIT", "1");
    harness.controller->generation().send(u"你好"_s);
    ASSERT_TRUE(harness.waitForAnswer());
    ASSERT_TRUE(harness.controller->generation().canRetryLastResponse());
}

// With vision already available, asking for the install must skip the installer, say that the
// capability is there and run the failed answer again.
TEST(ChatInstalls, ReadyVisionInstallsNothingAndRetries)
{
    ChatHarness harness;
    std::atomic<int> installs = 0;
    // Set before make(), because the services are handed to the controller when it is built. The
    // replacement only counts its calls, and the count has to stay at 0.
    harness.customize = [&](ChatServices &services) {
        services.installComputerAssistant = [&](const auto &, const auto &) {
            ++installs;
            return tl::expected<QString, InstallFailure>(harness.runtime.root());
        };
    };
    ChatController &chat = harness.make();
    // The readiness check finishes some time after start-up. Asking for the install earlier would
    // meet a state that is not yet ready.
    ASSERT_TRUE(test::waitUntil(
            [&] {
                return chat.capabilities().capabilityStatuses().value(LocalCapability::vision)
                        == CapabilityReadiness::ready;
            },
            30000));
    failAnAnswer(harness);
    // Counted after the failure, when the question is already in the conversation. The retry may
    // therefore add exactly one message, the answer, and must not repeat the question.
    const auto messages = chat.conversationList().messages().size();

    chat.capabilities().installVisionModel();
    EXPECT_EQ(chat.capabilities().visionModelInstallStatus(), u"电脑助手能力已经安装"_s);
    EXPECT_FALSE(chat.capabilities().isInstallingVisionModel());
    EXPECT_TRUE(chat.generation().isGenerating()); // the failed answer runs again
    ASSERT_TRUE(harness.waitForAnswer());
    EXPECT_FALSE(chat.generation().errorMessage());
    EXPECT_EQ(chat.conversationList().messages().size(), messages + 1);
    EXPECT_EQ(installs, 0);
}

// Follows one install from start to end with an installer that the test can pause. The recorded
// signals must show each status and fraction in order; success then retries the failed answer,
// while failure leaves its error in place.
TEST(ChatInstalls, VisionInstallReportsProgressThenItsOutcome)
{
    struct Case {
        const char *name;
        tl::expected<QString, InstallFailure> result;
        QString finalStatus;
        // The last progress reported: 1.0 when installed, none after a failure, so that no
        // half-filled bar remains.
        std::optional<double> finalProgress;
    };
    // The failure carries the name of the step that failed, and the status is built from it:
    // "下载模型" becomes "下载模型失败，…".
    const std::vector<Case> cases = {
            {"installed", u"project"_s, u"安装完成，电脑助手可以离线回答并理解屏幕"_s, 1.0},
            {"failed",
             tl::unexpected(InstallFailure(LocalRuntimeInstallError::commandFailed(u"下载模型"_s))),
             u"下载模型失败，请检查网络和剩余磁盘空间后重试。"_s, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChatHarness harness;
        std::atomic<int> installs = 0;
        std::atomic<bool> release = false;
        harness.customize = [&](ChatServices &services) {
            services.installComputerAssistant
                    = [&](const auto &onProgress, const auto &onFraction) {
                          ++installs;
                          onProgress(u"正在下载模型"_s);
                          onFraction(0.25);
                          onFraction(0.5);
                          // Keeps the install running until the checks on its running state are
                          // done. The loop ends by itself after 2000 rounds of 10 ms, about 20
                          // seconds, so a test that stops early does not leave it waiting for
                          // good.
                          for (int i = 0; i < 2000 && !release; ++i)
                              std::this_thread::sleep_for(std::chrono::milliseconds(10));
                          return c.result;
                      };
        };
        // Makes the first capability check fail. Otherwise vision would be ready and
        // installVisionModel() would not start an installer.
        RuntimeHook doctor("NIMBRA_STANDIN_DOCTOR", "fail");
        ChatController &chat = harness.make();
        ASSERT_TRUE(test::waitUntil(
                [&] {
                    return chat.capabilities().overallCapabilityReadiness()
                            != CapabilityReadiness::checking;
                },
                30000));
        ASSERT_EQ(chat.capabilities().capabilityStatuses().value(LocalCapability::vision),
                  CapabilityReadiness::unavailable);
        // Only after the first check has ended, or that check could already find vision ready; and
        // before the install, whose closing check has to find it ready.
        doctor.clear(); // what a refresh finds from now on
        failAnAnswer(harness);
        const QString failure = *chat.generation().errorMessage();

        QStringList statuses;
        QList<std::optional<double>> progress;
        int probes = 0;
        // The slots read the property when the signal arrives, so the lists also prove that a
        // value is already in place when its change is announced. They are connected before the
        // install, to catch the very first status.
        QObject::connect(&chat.capabilities(), &LocalCapabilities::visionModelInstallStatusChanged,
                         [&] { statuses.append(chat.capabilities().visionModelInstallStatus()); });
        QObject::connect(
                &chat.capabilities(), &LocalCapabilities::visionModelInstallProgressChanged,
                [&] { progress.append(chat.capabilities().visionModelInstallProgress()); });
        QObject::connect(&chat.capabilities(), &LocalCapabilities::capabilityStatusesChanged,
                         [&] { ++probes; });
        chat.capabilities().installVisionModel();
        EXPECT_TRUE(chat.capabilities().isInstallingVisionModel());
        EXPECT_FALSE(chat.capabilities().visionModelInstallProgress());
        chat.capabilities().installVisionModel(); // one install at a time
        release = true;
        ASSERT_TRUE(test::waitUntil([&] { return !chat.capabilities().isInstallingVisionModel(); },
                                    30000));
        EXPECT_EQ(installs, 1);
        EXPECT_EQ(statuses,
                  (QStringList{u"正在准备电脑助手能力…"_s, u"正在下载模型"_s, c.finalStatus}));
        // The start adds no entry, as there was no progress before it either. The list is
        // therefore 0.25, 0.5 and then 1.0, or an empty value after a failure.
        EXPECT_EQ(progress, (QList<std::optional<double>>{0.25, 0.5, c.finalProgress}));
        // Whatever the outcome, the capabilities are checked again and the rows show what the
        // runtime now answers.
        EXPECT_GT(probes, 0);
        // Waits for the new check and for a possible retry together, so the branches below see a
        // settled state.
        ASSERT_TRUE(test::waitUntil(
                [&] {
                    return chat.capabilities().capabilityStatuses().value(LocalCapability::vision)
                            == CapabilityReadiness::ready
                            && !chat.generation().isGenerating();
                },
                30000));
        if (c.result) {
            // The failed answer ran again.
            EXPECT_FALSE(chat.generation().errorMessage());
            EXPECT_EQ(chat.conversationList().messages().last().role,
                      WorkspaceMessage::Role::assistant);
        } else {
            // The same error as before the install: a failed install neither retries the answer
            // nor replaces its message, and the user can still retry by hand.
            EXPECT_EQ(chat.generation().errorMessage(), failure);
            EXPECT_TRUE(chat.generation().canRetryLastResponse());
        }
    }
}

// Runs the image model install with the project, the Python interpreter or the model files missing
// in turn. Apart from an install that cannot start, the files found at the end decide between
// success and failure.
TEST(ChatInstalls, ImageModelInstallIsJudgedByTheFilesAlone)
{
    const QString connecting = u"正在连接模型仓库…"_s;
    const QString failed = u"安装失败，请检查网络后重试"_s;
    struct Case {
        const char *name;
        bool hasProject;
        bool pythonPresent;
        bool modelPlaced;
        std::optional<QString> finalStatus; // none: nothing happens at all
        bool downloads; // reports download samples
    };
    // "cannot start" has the model files in place and still ends as failed, since no install
    // process could run; the files count only once one has.
    const std::vector<Case> cases = {
            {"no project", false, true, true, std::nullopt, false},
            {"cannot start", true, false, true, failed, false},
            {"files complete", true, true, true, u"安装完成，可以离线生图"_s, true},
            {"files missing", true, true, false, failed, true},
    };
    // Matches a whole download status: any amount so far, the fixed total of 1.1 GB, and any rate
    // per second.
    const QRegularExpression sample(u"^正在下载 · .+ / 1\\.1 GB · .+/秒$"_s);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChatHarness harness;
        harness.hasProject = c.hasProject;
        // Without its interpreter the project is still there, but the install process cannot be
        // launched.
        if (!c.pythonPresent)
            QFile::remove(harness.runtime.root() + u"/.venv/bin/python"_s);
        if (c.modelPlaced)
            harness.placeImageModel();
        ChatController &chat = harness.make();
        // The start-up check has to be over before the spies are attached, or its signals would be
        // counted as checks caused by the install.
        ASSERT_TRUE(test::waitUntil(
                [&] {
                    return chat.capabilities().overallCapabilityReadiness()
                            != CapabilityReadiness::checking;
                },
                30000));
        QStringList statuses;
        QObject::connect(&chat.capabilities(), &LocalCapabilities::imageModelInstallStatusChanged,
                         [&] { statuses.append(chat.capabilities().imageModelInstallStatus()); });
        QSignalSpy installing(&chat.capabilities(),
                              &LocalCapabilities::isInstallingImageModelChanged);
        QSignalSpy probes(&chat.capabilities(), &LocalCapabilities::capabilityStatusesChanged);
        chat.capabilities().installImageModel();
        // The refusal is immediate and changes only the status text: no running state, no new
        // capability check, and so nothing to wait for.
        if (!c.finalStatus) {
            EXPECT_FALSE(chat.capabilities().isInstallingImageModel());
            EXPECT_EQ(statuses, QStringList{u"应用缺少项目路径，无法安装本地生图。"_s})
                    << "it says why it does not start";
            EXPECT_EQ(installing.count(), 0);
            EXPECT_EQ(probes.count(), 0);
            continue;
        }
        EXPECT_TRUE(chat.capabilities().isInstallingImageModel());
        chat.capabilities().installImageModel(); // ignored while one runs
        EXPECT_EQ(probes.count(), 0);
        ASSERT_TRUE(test::waitUntil([&] { return !chat.capabilities().isInstallingImageModel(); },
                                    30000));
        // Once to true and once to false. The second call made during the install must not add a
        // change.
        EXPECT_EQ(installing.count(), 2);
        // The install has ended, well or not: the capabilities are checked again.
        EXPECT_GT(probes.count(), 0);
        ASSERT_GE(statuses.size(), 2);
        EXPECT_EQ(statuses.first(), connecting);
        EXPECT_EQ(statuses.last(), *c.finalStatus);
        EXPECT_EQ(chat.capabilities().isImageModelInstalled(), c.modelPlaced);
        // Drops the connecting text at the front and the final text at the end. Four statuses give
        // mid(1, 2), the two samples between them; with only two statuses the result is empty, as
        // expected when nothing could start.
        const QStringList samples = statuses.mid(1, statuses.size() - 2);
        EXPECT_EQ(samples.isEmpty(), !c.downloads);
        // For the rows that download, the first sample reports what is on disk already: 1045000000
        // bytes when the model was placed, 0 when it was not, each with a rate of 0.
        if (!c.downloads)
            continue;
        // The first sample has no earlier one to measure a rate against.
        EXPECT_EQ(samples.first(),
                  u"正在下载 · "_s + codec::byteCountText(c.modelPlaced ? 1045000000 : 0)
                          + u" / 1.1 GB · "_s + codec::byteCountText(0) + u"/秒"_s);
        for (const QString &status : samples)
            EXPECT_TRUE(sample.match(status).hasMatch()) << status.toStdString();
    }
}

} // namespace
} // namespace nimbra
