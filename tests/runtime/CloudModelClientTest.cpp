/*
 * Exercises CloudModelClient end to end against a local TLS server that records requests and
 * replies with what the running test prepared. The fixture keeps the path of a provider's real
 * endpoint but points it at that server, so bodies, headers and error texts are checked without
 * leaving the machine. A typical test sets a reply with serve, sends a question through ask or
 * run, flattens the outcome with result and inspects the recorded request. The prepared reply is
 * shared with the server's handler under a mutex. Cancellation tests run the blocking call on a
 * second thread and stop it once the request has arrived.
 */
#include "runtime/CloudModelClient.h"

#include "platform/HttpClient.h"

#include "support/LocalHttpServer.h"
#include "support/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;

namespace nimbra {
namespace {

using test::LocalHttpServer;
using test::ServedRequest;
using test::ServedResponse;
using Kind = CloudModelError::Kind;

// Sent as the bearer key, and also embedded in server error messages to check that it is masked
// before an error text is shown.
const QString key = u"sk-test-4242"_s;

// Wraps the content at choices[0].message.content. Building it through QJsonDocument escapes
// quotes and line breaks, so a test can pass arbitrary text.
QByteArray completion(const QString &content)
{
    const QJsonObject message{{u"role"_s, u"assistant"_s}, {u"content"_s, content}};
    return QJsonDocument(
                   QJsonObject{{u"id"_s, u"x"_s},
                               {u"choices"_s, QJsonArray{QJsonObject{{u"message"_s, message}}}}})
            .toJson(QJsonDocument::Compact);
}

// Yields an empty object when the body is not a JSON object, so a malformed request shows up as a
// failed comparison instead of a crash.
QJsonObject parsed(const QByteArray &body)
{
    return QJsonDocument::fromJson(body).object();
}

// Folds success and failure into one string so that a single comparison covers both. The "error: "
// prefix keeps a failure from passing as a reply with the same wording.
QString result(const tl::expected<QString, CloudModelError> &answer)
{
    return answer ? answer.value() : u"error: "_s + answer.error().errorDescription();
}

// A TLS server standing in for every provider, answering what the test set last.
class CloudModelClientTest : public ::testing::Test {
protected:
    // Takes the same mutex as the server's handler, so a test may swap the reply while the server
    // is already running. The reply stays in force for later requests until the next call.
    void serve(ServedResponse response)
    {
        const std::lock_guard guard(m_mutex);
        m_response = std::move(response);
    }

    CloudModelClient::Options options(int idleTimeoutMs = 90000)
    {
        // Kimi's /v1/chat/completions and DeepSeek's /chat/completions keep their own paths on the
        // local server, which lets a test tell from the request target which endpoint was chosen.
        // A provider without an endpoint stays without one, as the local provider needs for its
        // error case.
        return {.endpoints = [this](CloudAIProvider provider) -> std::optional<QUrl> {
                    const auto real = cloudAIProvider::endpoint(provider);
                    return real ? std::optional(server.url(real->path())) : std::nullopt;
                },
                .extraCaCertificates = {server.certificate()},
                .idleTimeoutMs = idleTimeoutMs};
    }

    // Fills in valid values for whatever a test does not care about, with deep mode off. Tests
    // that vary the key, the deep flag or the caller's stop go to run directly.
    tl::expected<QString, CloudModelError> ask(const QList<WorkspaceMessage> &history = {},
                                               const std::optional<QUrl> &image = {},
                                               CloudAIProvider provider = CloudAIProvider::kimi,
                                               const QString &model = u"m"_s)
    {
        return client.run(provider, key, model, u"question"_s, image, history, false);
    }

    // The declaration order of these members matters. The handler uses the mutex and the reply, so
    // both must outlive the server, and the client's options read the server's certificate and
    // URL, so the server must be built before the client and destroyed after it.
    std::mutex m_mutex;
    ServedResponse m_response{.body = completion(u"fine"_s)};
    LocalHttpServer server{[this](const ServedRequest &) {
                               const std::lock_guard guard(m_mutex);
                               return m_response;
                           },
                           true};
    CloudModelClient client{options(20000)}; // a broken cancel fails instead of hanging
};

// Pins the identifiers, names, endpoints, default models and keychain accounts as literal values,
// so a renamed enumerator cannot silently change one of them.
TEST(CloudAIProvider, TableOfProperties)
{
    struct Case {
        CloudAIProvider provider;
        const char *raw, *display, *endpoint, *model, *account;
    };
    const std::vector<Case> cases = {
            {CloudAIProvider::local, "local", "本地模型", "", "", "cloud-api-key-local"},
            {CloudAIProvider::kimi, "kimi", "Kimi", "https://api.moonshot.cn/v1/chat/completions",
             "kimi-k2.6", "cloud-api-key-kimi"},
            {CloudAIProvider::deepSeek, "deepSeek", "DeepSeek",
             "https://api.deepseek.com/chat/completions", "deepseek-v4-flash",
             "cloud-api-key-deepSeek"},
            {CloudAIProvider::openAI, "openAI", "GPT", "https://api.openai.com/v1/chat/completions",
             "gpt-5", "cloud-api-key-openAI"},
    };
    // A fatal check, because the loop below indexes allCases with positions taken from this table.
    // It also fails when a provider is added without a row here.
    ASSERT_EQ(allCases<CloudAIProvider>().size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        // Comparing by index fixes the order of the providers as well as their number.
        EXPECT_EQ(allCases<CloudAIProvider>()[i], c.provider) << c.raw;
        EXPECT_EQ(cloudAIProvider::id(c.provider), QLatin1StringView(c.raw));
        EXPECT_EQ(fromRaw<CloudAIProvider>(QString::fromLatin1(c.raw)), c.provider);
        EXPECT_EQ(cloudAIProvider::displayName(c.provider), QString::fromUtf8(c.display));
        // The local provider has no endpoint. value_or turns that into an empty QUrl, which equals
        // the QUrl built from the empty string in its row.
        EXPECT_EQ(cloudAIProvider::endpoint(c.provider).value_or(QUrl()),
                  QUrl(QString::fromLatin1(c.endpoint)));
        EXPECT_EQ(cloudAIProvider::defaultModel(c.provider), QLatin1StringView(c.model));
        EXPECT_EQ(cloudAIProvider::keychainAccount(c.provider), QLatin1StringView(c.account));
    }
    // Parsing is case-sensitive and accepts the raw value but not the display name: "deepSeek" is
    // valid, while "deepseek" and "DeepSeek" are not.
    for (const QString &text : {u"DeepSeek"_s, u"GPT"_s, u"deepseek"_s, u"Kimi"_s})
        EXPECT_FALSE(fromRaw<CloudAIProvider>(text)) << text.toStdString();
}

TEST_F(CloudModelClientTest, SendsTheProviderBodyWithTheTrimmedKeyAndModel)
{
    struct Case {
        CloudAIProvider provider;
        bool deep;
        QJsonObject members; // besides model, messages and stream
        // Looked up in the raw body because parsing hides the spelling: 600 and 6e2 would compare
        // equal as JSON values.
        QByteArray numbers; // as written on the wire
    };
    const QJsonObject on{{u"type"_s, u"enabled"_s}}, off{{u"type"_s, u"disabled"_s}};
    // Deep mode doubles the token limit from 600 to 1200 for the three providers. The other
    // members differ: Kimi and DeepSeek switch a thinking object, DeepSeek adds a temperature, and
    // OpenAI gets a reasoning effort instead.
    const std::vector<Case> cases = {
            {CloudAIProvider::kimi,
             false,
             {{u"max_completion_tokens"_s, 600}, {u"thinking"_s, off}},
             "\"max_completion_tokens\":600"},
            {CloudAIProvider::kimi,
             true,
             {{u"max_completion_tokens"_s, 1200}, {u"thinking"_s, on}},
             "\"max_completion_tokens\":1200"},
            {CloudAIProvider::deepSeek,
             false,
             {{u"max_tokens"_s, 600}, {u"temperature"_s, 0.25}, {u"thinking"_s, off}},
             "\"temperature\":0.25"},
            {CloudAIProvider::deepSeek,
             true,
             {{u"max_tokens"_s, 1200}, {u"temperature"_s, 0.6}, {u"thinking"_s, on}},
             "\"temperature\":0.6"},
            {CloudAIProvider::openAI,
             false,
             {{u"max_completion_tokens"_s, 600}, {u"reasoning_effort"_s, u"low"_s}},
             "\"max_completion_tokens\":600"},
            {CloudAIProvider::openAI,
             true,
             {{u"max_completion_tokens"_s, 1200}, {u"reasoning_effort"_s, u"medium"_s}},
             "\"max_completion_tokens\":1200"},
    };
    const QString message = u"  Hallo,\n世界  "_s; // sent as it is
    for (const Case &c : cases) {
        const QString label = cloudAIProvider::id(c.provider) + (c.deep ? u" deep"_s : u""_s);
        // Key and model are padded with spaces, a tab and line breaks that must be gone from the
        // header and the body. The message is padded too, but has to arrive unchanged.
        const auto answer = client.run(c.provider, u" \n"_s + key + u"\t"_s, u"  my-model "_s,
                                       message, std::nullopt, {}, c.deep);
        ASSERT_EQ(result(answer), u"fine"_s) << label.toStdString();
        // The server keeps the requests of earlier rows, so the one belonging to this row is the
        // last.
        const ServedRequest sent = server.requests().last();
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.target, cloudAIProvider::endpoint(c.provider)->path().toLatin1());
        EXPECT_EQ(sent.header("Authorization"), "Bearer " + key.toLatin1());
        EXPECT_EQ(sent.header("Content-Type"), "application/json");
        EXPECT_TRUE(sent.body.contains(c.numbers)) << sent.body.toStdString();

        QJsonObject body = parsed(sent.body);
        // take removes a member as it returns it. Once model, stream and messages are gone, the
        // final comparison with c.members catches a missing member as well as an unexpected one.
        EXPECT_EQ(body.take(u"model"_s), u"my-model"_s) << label.toStdString();
        EXPECT_EQ(body.take(u"stream"_s), QJsonValue(false));
        // Without a picture the content is a plain string, not the array of parts that the picture
        // test expects.
        const QJsonArray turn{QJsonObject{{u"role"_s, u"user"_s}, {u"content"_s, message}}};
        EXPECT_EQ(body.take(u"messages"_s), turn);
        EXPECT_EQ(body, c.members) << label.toStdString();
    }
}

// The window of twelve is taken before entries are dropped. Six of the twelve are filtered out,
// yet none of the eight older entries moves up to replace them, so seven messages are sent: six
// from the history and the question.
TEST_F(CloudModelClientTest, SendsTheLastTwelveHistoryEntriesCutTrimmedAndFiltered)
{
    auto entry = [](WorkspaceMessage::Role role, const QString &text) {
        return WorkspaceMessage{.role = role, .text = text};
    };
    const auto user = WorkspaceMessage::Role::user, assistant = WorkspaceMessage::Role::assistant;
    // 3998 user-perceived characters, each two scalars and four UTF-16 units.
    QString thumbs;
    for (int i = 0; i < 3998; ++i)
        thumbs += u"👍🏽"_s;
    const QString intro = u"你好，我是 Nimbra。"_s;

    QList<WorkspaceMessage> history;
    for (int i = 0; i < 8; ++i)
        history.append(entry(user, u"too old "_s + QString::number(i)));
    // Exactly twelve entries: three blank ones, three assistant introductions that are dropped,
    // and six that are kept. The same introduction text is kept when the user wrote it, so that
    // filter depends on the role. In the long entry two spaces and 3998 thumbs make 4000
    // characters, so a cut there removes the tail and trimming then removes the spaces. Counting
    // scalars or UTF-16 units instead would lose many of the thumbs.
    history += {entry(user, u"  "_s),
                entry(assistant, u"\n\t"_s),
                entry(user, u""_s),
                entry(assistant, intro),
                entry(user, intro),
                entry(assistant, u"Ambrel, at your service"_s),
                entry(assistant, u"由Brellix打造的助手"_s),
                entry(user, u"  "_s + thumbs + u"  cut away"_s),
                entry(assistant, u" answer \n"_s),
                entry(user, u"q2"_s),
                entry(assistant, u"a2"_s),
                entry(user, u"q3"_s)};
    // Guards the arithmetic of the test itself: with 8 + 12 entries the window starts exactly at
    // the first blank one.
    ASSERT_EQ(history.size(), 20);

    ASSERT_TRUE(ask(history));
    auto sent = [](const char *role, const QString &text) {
        return QJsonObject{{u"role"_s, QString::fromLatin1(role)}, {u"content"_s, text}};
    };
    // History comes first, oldest to newest, and the current question is appended as the last user
    // message.
    const QJsonArray expected{
            sent("user", intro),        sent("user", thumbs),       sent("assistant", u"answer"_s),
            sent("user", u"q2"_s),      sent("assistant", u"a2"_s), sent("user", u"q3"_s),
            sent("user", u"question"_s)};
    EXPECT_EQ(parsed(server.requests().last().body).value(u"messages"_s), expected);
}

TEST_F(CloudModelClientTest, SendsThePictureAsADataUrlBeforeTheText)
{
    test::ScratchHome home;
    const QByteArray small("\xfb\xff\xbf", 3); // standard base64 alphabet: "+/+/"
    // The largest size that is still accepted. One byte more is refused, as the last two picture
    // rows show.
    const qsizetype limit = CloudModelClient::maximumPictureBytes;
    struct Case {
        QString fileName;
        QByteArray bytes;
        QString expected; // the data URL's opening, or the error text
    };
    const QString unrecognised = u"error: 在线模型返回了无法识别的内容。"_s;
    // The media type follows the file extension regardless of case, and falls back to JPEG for
    // HEIC and for a name without an extension. The bytes are not inspected or converted: the same
    // three bytes pass under five names. An empty file is refused just like one that is too large.
    const std::vector<Case> cases = {
            {u"shot.PNG"_s, small, u"data:image/png;base64,+/+/"_s},
            {u"shot.HEIC"_s, small, u"data:image/jpeg;base64,+/+/"_s},
            {u"anim.gif"_s, small, u"data:image/gif;base64,+/+/"_s},
            {u"photo.webp"_s, small, u"data:image/webp;base64,+/+/"_s},
            {u"noextension"_s, small, u"data:image/jpeg;base64,+/+/"_s},
            {u"largest.jpg"_s, QByteArray(limit, 'a'), u"data:image/jpeg;base64,YWFh"_s},
            {u"empty.png"_s, {}, unrecognised},
            {u"toolarge.png"_s, QByteArray(limit + 1, 'a'), unrecognised},
    };
    for (const Case &c : cases) {
        const QString path = home.filePath(c.fileName);
        test::writeAll(path, c.bytes);
        const qsizetype before = server.requests().size();
        const auto answer = ask({}, QUrl::fromLocalFile(path));
        // This branch also catches a picture that should have been accepted, because an error text
        // cannot equal the expected data URL opening.
        if (!answer) {
            EXPECT_EQ(result(answer), c.expected) << c.fileName.toStdString();
            EXPECT_EQ(server.requests().size(), before) << "nothing is sent";
            continue;
        }
        const QJsonArray messages = parsed(server.requests().last().body)[u"messages"_s].toArray();
        ASSERT_EQ(messages.size(), 1);
        const QJsonArray parts = messages[0][u"content"_s].toArray();
        ASSERT_EQ(parts.size(), 2) << c.fileName.toStdString();
        EXPECT_EQ(parts[0][u"type"_s], u"image_url"_s);
        const QString url = parts[0][u"image_url"_s][u"url"_s].toString();
        EXPECT_TRUE(url.startsWith(c.expected)) << c.fileName.toStdString();
        // The expected text covers just the opening, so the length proves that the whole picture
        // was sent. Base64 writes four characters for each started group of three bytes: for
        // shot.PNG that is 22 characters up to the comma plus (3 + 2) / 3 * 4 = 4, which makes 26.
        EXPECT_EQ(url.size(), c.expected.indexOf(u',') + 1 + (c.bytes.size() + 2) / 3 * 4);
        EXPECT_EQ(parts[1], (QJsonObject{{u"type"_s, u"text"_s}, {u"text"_s, u"question"_s}}));
    }

    // An unreadable picture passes the file system's error on.
    const auto missing = ask({}, QUrl::fromLocalFile(home.filePath(u"gone.png"_s)));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Kind::platform);
    // The original file system error stays available inside the client's error, so a caller can
    // still tell why reading failed.
    EXPECT_TRUE(std::holds_alternative<FileSystemError>(missing.error().platformError));
    EXPECT_EQ(missing.error().errorDescription(), u"未能打开文件。"_s) << "no path, no system text";
}

TEST_F(CloudModelClientTest, ChecksEndpointThenKeyThenModelWithoutTraffic)
{
    QString combining; // 120 user-perceived characters of two scalars each
    for (int i = 0; i < 120; ++i)
        combining += u"e\u0301"_s;
    struct Case {
        CloudAIProvider provider;
        QString key, model, expected;
    };
    // The rows prove the order by being wrong in several ways at once. The local provider has a
    // blank key and model but reports the missing endpoint, and the second row has a blank key and
    // a blank model but reports the key. The last row has 121 characters, one more than the limit.
    const std::vector<Case> cases = {
            {CloudAIProvider::local, u""_s, u""_s, u"error: 在线模型返回了无法识别的内容。"_s},
            {CloudAIProvider::kimi, u" \n "_s, u""_s,
             u"error: 请先在设置 → 在线 API 中保存 API 密钥。"_s},
            {CloudAIProvider::kimi, key, u" \n"_s, u"error: 模型名称无效，请检查在线 API 设置。"_s},
            {CloudAIProvider::kimi, key, combining + u"e"_s,
             u"error: 模型名称无效，请检查在线 API 设置。"_s},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(result(client.run(c.provider, c.key, c.model, u"q"_s, {}, {}, false)),
                  c.expected);
    }
    EXPECT_TRUE(server.requests().isEmpty());

    // Exactly 120 characters are accepted although they are 240 scalars. The surrounding spaces
    // would bring the count to 123, so trimming has to come before counting.
    ASSERT_EQ(result(ask({}, {}, CloudAIProvider::openAI, u"  "_s + combining + u" "_s)),
              u"fine"_s);
    EXPECT_EQ(parsed(server.requests().last().body).value(u"model"_s), combining);
}

TEST_F(CloudModelClientTest, MapsRepliesAndRejections)
{
    // The key straddles the cut: hiding it first leaves none of it behind.
    const QString longMessage = QString(235, u'字') + key + u"tail"_s;
    const QByteArray html = "<html><body>Bad Gateway</body></html>";
    auto error = [](const QString &message) {
        return QJsonDocument(QJsonObject{{u"error"_s, QJsonObject{{u"message"_s, message}}}})
                .toJson();
    };
    struct Case {
        int status;
        QByteArray body;
        QString expected;
    };
    const QString unrecognised = u"error: 在线模型返回了无法识别的内容。"_s;
    const QString undecodable = u"error: 未能读取数据，因为它的格式不正确。"_s;
    // Content that is missing, null or blank, an empty choices list and an empty body count as
    // unrecognised, while a wrong type or a missing choices member counts as undecodable. A
    // malformed second choice spoils a reply whose first choice is fine. Among the rejections,
    // 401, 403 and 429 have fixed texts that ignore the provider's message. Other statuses quote
    // it when it is a non-blank string, with whitespace collapsed and the key masked. The 400 row
    // exceeds 64 KiB, so its otherwise readable message is not quoted.
    const std::vector<Case> cases = {
            {200, completion(u"  Hello\n"_s), u"Hello"_s},
            {201, completion(u"ok"_s), u"ok"_s},
            {200, completion(u" \n "_s), unrecognised},
            {200, R"({"choices":[]})", unrecognised},
            {200, R"({"choices":[{"message":{"content":null}}]})", unrecognised},
            {200, R"({"choices":[{"message":{}}]})", unrecognised},
            {200, "", unrecognised},
            {200, R"({"choices":[{"message":{"content":5}}]})", undecodable},
            {200, R"({"choices":[{"message":{"content":"a"}},{"text":"b"}]})", undecodable},
            {200, R"({"data":[]})", undecodable},
            {200, html, undecodable},
            {401, error(u"bad key"_s), u"error: API 密钥无效或没有访问权限。"_s},
            {403, error(u"forbidden"_s), u"error: API 密钥无效或没有访问权限。"_s},
            {429, error(u"slow down"_s), u"error: API 请求过于频繁或账户额度不足。"_s},
            {500, error(u" \nkey "_s + key + u" is\nwrong \n"_s),
             u"error: 在线模型请求失败（状态码 500）。服务商提示：key [密钥已隐藏] is wrong"_s},
            {500, error(longMessage),
             u"error: 在线模型请求失败（状态码 500）。服务商提示："_s + QString(235, u'字')
                     + u"[密钥已隐"_s},
            {502, html, u"error: 在线模型暂时无法完成请求（状态码 502）。"_s},
            {503, R"({"error":"overloaded"})",
             u"error: 在线模型暂时无法完成请求（状态码 503）。"_s},
            {503, R"({"error":{"message":42}})",
             u"error: 在线模型暂时无法完成请求（状态码 503）。"_s},
            {503, R"({"error":{"message":"  "}})",
             u"error: 在线模型暂时无法完成请求（状态码 503）。"_s},
            {400, error(u"x"_s) + QByteArray(64 * 1024, ' '),
             u"error: 在线模型暂时无法完成请求（状态码 400）。"_s},
    };
    for (const Case &c : cases) {
        serve({.status = c.status, .body = c.body});
        const auto answer = ask();
        // Only the start of the body is printed, because one row carries more than 64 KiB of
        // padding.
        EXPECT_EQ(result(answer), c.expected) << c.status << ' ' << c.body.left(80).toStdString();
        if (!answer && answer.error().kind == Kind::rejected) {
            EXPECT_EQ(answer.error().statusCode, c.status);
        }
    }
}

TEST_F(CloudModelClientTest, RefusesToFollowARedirectWithTheKey)
{
    LocalHttpServer elsewhere(
            [](const ServedRequest &) { return ServedResponse{.body = completion(u"stolen"_s)}; },
            true);
    // A 307 asks the client to repeat the POST with the same body, so following it would hand the
    // question to another server. The redirect is reported as a rejection instead.
    serve({.status = 307,
           .headers = {{"Location", elsewhere.url(u"/v1/chat/completions"_s).toEncoded()}}});
    const auto answer = ask();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, Kind::rejected);
    EXPECT_EQ(answer.error().statusCode, 307);
    // One request here and none elsewhere: the client neither follows nor retries.
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(elsewhere.requests().isEmpty());
}

TEST_F(CloudModelClientTest, CapsTheReplySizeWhileReading)
{
    const qsizetype cap = CloudModelClient::maximumReplyBytes;
    // Trailing spaces are valid after a JSON value, so the padded reply still parses and its size
    // alone decides the outcome.
    auto padded = [](qsizetype size) {
        QByteArray body = completion(u"big"_s);
        body.append(QByteArray(size - body.size(), ' '));
        return body;
    };
    struct Case {
        qsizetype size;
        bool omitContentLength;
        QString expected;
    };
    // The cap itself is still allowed. The last row sends no Content-Length, so the excess shows
    // only while the body is being read.
    const std::vector<Case> cases = {
            {cap, false, u"big"_s},
            {cap + 1, false, u"error: 在线模型返回了无法识别的内容。"_s},
            {cap + 1, true, u"error: 在线模型返回了无法识别的内容。"_s},
    };
    for (const Case &c : cases) {
        serve({.body = padded(c.size), .omitContentLength = c.omitContentLength});
        EXPECT_EQ(result(ask()), c.expected) << c.size << ' ' << c.omitContentLength;
    }
}

// Three causes must end in the same message: a reply that never comes within 300 ms, a loopback
// port expected to refuse the connection, and a server whose certificate the client was not told
// to accept.
TEST_F(CloudModelClientTest, TransportFailuresAreNetworkErrors)
{
    serve({.hang = true});
    CloudModelClient impatient(options(300));
    CloudModelClient unreachable({.endpoints = [](CloudAIProvider) {
        return std::optional(QUrl(u"https://127.0.0.1:1/v1/chat/completions"_s));
    }});
    CloudModelClient untrusted({.endpoints = [this](CloudAIProvider) {
        return std::optional(server.url(u"/v1/chat/completions"_s));
    }});
    for (CloudModelClient *c : {&impatient, &unreachable, &untrusted}) {
        EXPECT_EQ(result(c->run(CloudAIProvider::kimi, key, u"m"_s, u"q"_s, {}, {}, false)),
                  u"error: 无法连接在线模型，请检查网络后重试。"_s);
    }
}

TEST_F(CloudModelClientTest, CancelStopsTheRequestInFlightOnly)
{
    // A cancel is not remembered. If it were, the next request would fail although nobody asked to
    // stop it.
    client.cancel(); // while idle: no effect on what follows
    EXPECT_EQ(result(ask()), u"fine"_s);

    serve({.hang = true});
    std::optional<tl::expected<QString, CloudModelError>> answer;
    std::thread worker([&] { answer = ask(); });
    // The count is two because the first question above was recorded as well. Cancelling before
    // the request is in flight would have no effect, and the worker would then wait for the idle
    // timeout. The check must not be a fatal one: returning here would destroy a joinable thread
    // and terminate the process.
    EXPECT_TRUE(test::waitUntil([&] { return server.requests().size() == 2; }));
    client.cancel();
    // The worker writes answer without a lock, so it may be read only after the join.
    worker.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(result(*answer), u"error: 已停止生成。"_s);

    // The same client has to work again after a cancelled request.
    serve({.body = completion(u"again"_s)});
    EXPECT_EQ(result(ask()), u"again"_s);
}

TEST_F(CloudModelClientTest, TheCallersStopIsHonouredBeforeAndDuringTheRequest)
{
    // Stopped before the call: nothing leaves, neither key nor question.
    auto stopped = std::make_shared<HttpCancellation>();
    stopped->cancel();
    EXPECT_EQ(
            result(client.run(CloudAIProvider::kimi, key, u"m"_s, u"q"_s, {}, {}, false, stopped)),
            u"error: 已停止生成。"_s);
    EXPECT_TRUE(server.requests().isEmpty());

    // The client's own cancel reaches a request that runs on the caller's stop.
    serve({.hang = true});
    auto running = std::make_shared<HttpCancellation>();
    std::optional<tl::expected<QString, CloudModelError>> answer;
    std::thread worker([&] {
        answer = client.run(CloudAIProvider::kimi, key, u"m"_s, u"q"_s, {}, {}, false, running);
    });
    // The call stopped beforehand sent nothing, so this request is the first one recorded.
    EXPECT_TRUE(test::waitUntil([&] { return server.requests().size() == 1; }));
    client.cancel();
    worker.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(result(*answer), u"error: 已停止生成。"_s);
    // The client cancels the caller's own object rather than a private copy, so whoever shares it
    // sees the stop too.
    EXPECT_TRUE(running->isCancelled());
}

TEST(CloudModelClientProxy, RequestsGoThroughTheConfiguredProxy)
{
    // The proxy answers for the provider, whose name is never looked up here.
    LocalHttpServer proxy([](const ServedRequest &) {
        return ServedResponse{.body = completion(u"via proxy"_s)};
    });
    const QByteArray address = proxy.url(QString()).toEncoded();
    // The variables are set before the client is created. no_proxy is cleared because an entry
    // inherited from the environment could bypass the proxy.
    test::ScopedEnvironmentVariable http("http_proxy", address);
    test::ScopedEnvironmentVariable https("https_proxy", address);
    test::ScopedEnvironmentVariable none("no_proxy", std::nullopt);
    // The .invalid domain is reserved and does not resolve, so a reply can only have come through
    // the proxy.
    CloudModelClient client({.endpoints = [](CloudAIProvider) {
        return std::optional(QUrl(u"http://api.nimbra-test.invalid/v1/chat/completions"_s));
    }});
    EXPECT_EQ(result(client.run(CloudAIProvider::openAI, key, u"m"_s, u"q"_s, {}, {}, false)),
              u"via proxy"_s);
    ASSERT_EQ(proxy.requests().size(), 1);
    // For plain HTTP a proxy receives the full URL as its request target. An HTTPS endpoint would
    // instead produce a CONNECT request, which hides the path and headers checked here.
    EXPECT_EQ(proxy.requests()[0].target, "http://api.nimbra-test.invalid/v1/chat/completions");
    EXPECT_EQ(proxy.requests()[0].header("Authorization"), "Bearer " + key.toUtf8());
}

} // namespace
} // namespace nimbra
