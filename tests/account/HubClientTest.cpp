/*
 * Drives AccountHubClient and AccountNetworkSession against a local HTTP server whose answer each
 * test sets beforehand. A HubCall becomes a HubRequest in buildRequest, which asks the secret
 * provider when the host is loopback; the session sends it and reports the result later, from the
 * event loop. The client then hands on the raw bytes or reads them as the requested type, and
 * failures arrive as AccountSyncError. Tests that need another time limit or size bound build the
 * request themselves and give it to the same session. Request building, health answers and error
 * texts are also checked without a server.
 */
#include "account/AccountHubClient.h"

#include "support/LocalHttpServer.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <mutex>

using namespace Qt::StringLiterals;

namespace nimbra {
namespace {

using test::LocalHttpServer;
using test::ServedRequest;
using test::ServedResponse;
using Kind = AccountSyncError::Kind;

const QString secret = u"c2RmdsQ6VMPtF8EgnP3xWLEqSYBdy4DuvuE4BNXqL7N="_s;
// The text a server error carries when the answer's body has no usable "error" entry.
const QString unavailable = u"Nimbra 账户服务暂时不可用。"_s;

QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

ServedResponse answer(int status, const QByteArray &body,
                      const QByteArray &contentType = "application/json")
{
    ServedResponse response{.status = status, .body = body};
    if (!contentType.isEmpty())
        response.headers.append({"Content-Type", contentType});
    return response;
}

// Folds kind, status and text into one string, so a single comparison covers all three and a
// failure prints what differs.
QString describe(const AccountSyncError &error)
{
    return QString::number(int(error.kind)) + u'/' + QString::number(error.status) + u'/'
            + error.description();
}

// A hub on 127.0.0.1 that answers what the test set last, and a client that talks to it.
class HubClientTest : public ::testing::Test {
protected:
    // The lock pairs with the one in the server's handler, so the answer can be replaced while the
    // server may be reading it. An answer stays in force for later requests until the next serve.
    void serve(ServedResponse response)
    {
        const std::lock_guard guard(m_mutex);
        m_response = std::move(response);
    }

    QUrl base() const { return server.url(QString()); }

    // A body or token left out stays an empty optional and produces no header. That differs from
    // an empty token, which is still sent.
    HubCall call(const QString &path, QByteArray method = "GET",
                 std::optional<QByteArray> body = {}, std::optional<QString> token = {}) const
    {
        return {.baseURL = base(),
                .path = path,
                .method = std::move(method),
                .body = std::move(body),
                .token = std::move(token)};
    }

    // Runs one call to its end; the completion must run exactly once.
    template<typename T>
    tl::expected<T, AccountSyncError> run(const HubCall &hubCall)
    {
        // A failed call fills the outer optional too, so has_value here means that the call is
        // over, not that it succeeded.
        std::optional<tl::expected<T, AccountSyncError>> result;
        int calls = 0;
        client.send<T>(hubCall, &receiver, [&](tl::expected<T, AccountSyncError> answer) {
            ++calls;
            result = std::move(answer);
        });
        EXPECT_FALSE(result) << "the completion never runs from inside the call";
        EXPECT_TRUE(test::waitUntil([&] { return result.has_value(); }, 20000));
        // One more pass through the event loop gives a second, unwanted completion the chance to
        // arrive before the count is checked.
        QCoreApplication::processEvents();
        EXPECT_EQ(calls, 1);
        // After a timeout there is no result and badResponse stands in for it. The failed wait is
        // already recorded, so a test that expects badResponse does not pass by accident.
        return result.value_or(tl::unexpected(AccountSyncError::badResponse()));
    }

    tl::expected<QByteArray, AccountSyncError> runData(const HubCall &hubCall)
    {
        std::optional<tl::expected<QByteArray, AccountSyncError>> result;
        client.requestData(hubCall, &receiver,
                           [&](tl::expected<QByteArray, AccountSyncError> answer) {
                               result = std::move(answer);
                           });
        EXPECT_TRUE(test::waitUntil([&] { return result.has_value(); }, 20000));
        return result.value_or(tl::unexpected(AccountSyncError::badResponse()));
    }

    // Members are built in this order and destroyed in reverse. The mutex and the answer come
    // before the server whose handler uses them, and the session before the client built on it, so
    // each is still there while something depends on it.
    std::mutex m_mutex;
    ServedResponse m_response = answer(200, "{}");
    LocalHttpServer server{[this](const ServedRequest &) {
        const std::lock_guard guard(m_mutex);
        return m_response;
    }};
    int secretReads = 0;
    std::optional<AccountSyncError> secretFailure;
    QObject receiver;
    AccountNetworkSession session;
    AccountHubClient client{session, [this]() -> tl::expected<QString, AccountSyncError> {
                                ++secretReads;
                                if (secretFailure)
                                    return tl::unexpected(*secretFailure);
                                return secret;
                            }};
};

QByteArray headerValue(const HubRequest &request, const QByteArray &name)
{
    for (const auto &[key, value] : request.headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return "<none>";
}

TEST_F(HubClientTest, RequestsCarryTheHeadersTheirCallNeedsAndTheSecretOnlyOnLoopback)
{
    struct Case {
        const char *what;
        HubCall call;
        QByteArray contentType;
        QByteArray authorization;
        QByteArray secretHeader;
    };
    const QByteArray s = secret.toUtf8();
    const QList<Case> cases = {
            {"loopback GET with a token",
             {.baseURL = QUrl(u"http://127.0.0.1:8766"_s),
              .path = u"/v1/devices"_s,
              .token = u"tok"_s},
             "<none>",
             "Bearer tok",
             s},
            {"localhost POST with a body",
             {.baseURL = QUrl(u"http://localhost:8766"_s),
              .path = u"/v1/accounts/login"_s,
              .method = "POST",
              .body = QByteArray("{}")},
             "application/json",
             "<none>",
             s},
            {"IPv6 loopback, empty token",
             {.baseURL = QUrl(u"http://[::1]:8766"_s), .path = u"/v1/account"_s, .token = u""_s},
             "<none>",
             "Bearer ",
             s},
            {"LAN address",
             {.baseURL = QUrl(u"http://192.168.1.5:8766"_s),
              .path = u"/v1/devices"_s,
              .token = u"tok"_s},
             "<none>",
             "Bearer tok",
             "<none>"},
            {"internet host",
             {.baseURL = QUrl(u"https://hub.example.com"_s),
              .path = u"/v1/conversations/X"_s,
              .method = "PUT",
              .body = QByteArray("{\"a\":1}")},
             "application/json",
             "<none>",
             "<none>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto request = AccountHubClient::buildRequest(
                c.call, [&] { return tl::expected<QString, AccountSyncError>(secret); });
        ASSERT_TRUE(request);
        EXPECT_EQ(headerValue(*request, "Accept"), "application/json");
        EXPECT_EQ(headerValue(*request, "Content-Type"), c.contentType);
        EXPECT_EQ(headerValue(*request, "Authorization"), c.authorization);
        EXPECT_EQ(headerValue(*request, "X-Nimbra-Instance-Secret"), c.secretHeader);
        EXPECT_EQ(request->body, c.call.body);
        EXPECT_EQ(request->timeoutMs, 12000);
    }

    // The path replaces the base's path and keeps its query.
    const auto paged = AccountHubClient::buildRequest(
            {.baseURL = QUrl(u"http://127.0.0.1:8766/old/path"_s),
             .path = HubPaths::conversations(200)},
            [] { return tl::expected<QString, AccountSyncError>(secret); });
    ASSERT_TRUE(paged);
    EXPECT_EQ(paged->url.toString(), u"http://127.0.0.1:8766/v1/conversations?cursor=200"_s);

    // Nothing is built without a usable URL or the secret a loopback request needs.
    const auto noUrl = AccountHubClient::buildRequest({.path = u"/v1/devices"_s}, nullptr);
    ASSERT_FALSE(noUrl);
    EXPECT_EQ(noUrl.error().kind, Kind::invalidAddress);
    const auto noSecret = AccountHubClient::buildRequest(
            {.baseURL = QUrl(u"http://127.0.0.1:8766"_s), .path = u"/v1/devices"_s}, [] {
                return tl::expected<QString, AccountSyncError>(
                        tl::unexpected(AccountSyncError::instanceSecretUnavailable()));
            });
    ASSERT_FALSE(noSecret);
    EXPECT_EQ(noSecret.error().kind, Kind::instanceSecretUnavailable);
}

TEST_F(HubClientTest, WhatArrivesAtTheHubIsWhatWasBuilt)
{
    // The id is in lower case here and in capitals in the target checked below: the path spells
    // ids in upper case whatever the input looked like.
    const auto id = *codec::parseUuid(u"6f9619ff-8b86-d011-b42d-00cf4fc964ff"_s);
    serve(answer(200, "{\"code\":\"12345678\",\"expiresAt\":\"later\"}"));
    ASSERT_TRUE(
            run<PairingCode>(call(HubPaths::pairingCodes(), "POST", HubCall::json({}), u"tok"_s)));
    ASSERT_TRUE(runData(call(HubPaths::conversation(id), "DELETE", {}, u"tok"_s)));

    const QList<ServedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 2);
    const ServedRequest &post = requests[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, "/v1/pairing-codes");
    EXPECT_EQ(post.body, "{}");
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    EXPECT_EQ(post.header("Accept"), "application/json");
    EXPECT_EQ(post.header("Authorization"), "Bearer tok");
    EXPECT_EQ(post.header("X-Nimbra-Instance-Secret"), secret.toUtf8());
    EXPECT_EQ(post.header("Cookie"), "");

    const ServedRequest &remove = requests[1];
    EXPECT_EQ(remove.method, "DELETE");
    EXPECT_EQ(remove.target, "/v1/conversations/6F9619FF-8B86-D011-B42D-00CF4FC964FF");
    EXPECT_EQ(remove.header("Content-Type"), "") << "no body, no content type";
    EXPECT_TRUE(remove.body.isEmpty());
    // One read per request lets a secret that changes between two calls take effect at the next
    // one.
    EXPECT_EQ(secretReads, 2) << "read afresh for every request";
}

TEST_F(HubClientTest, AnswersOutsideTwoHundredsBecomeServerErrorsWithTheHubsTextOrTheFallback)
{
    struct Case {
        ServedResponse response;
        int status;
        QString message;
    };
    // "error" has to be a string inside a JSON object. A number, null, another key, HTML, an empty
    // body or a bare JSON string all lead to the fallback, with the hub's status kept. Text that
    // is used passes through as it came, so the "<b>" marks are neither stripped nor escaped.
    const QList<Case> cases = {
            {answer(404, json({{u"error"_s, u"没有这个对话"_s}})), 404, u"没有这个对话"_s},
            {answer(401, json({{u"error"_s, u"登录已失效"_s}})), 401, u"登录已失效"_s},
            {answer(409, json({{u"error"_s, u"<b>账户已存在</b>"_s}, {u"code"_s, 7}})), 409,
             u"<b>账户已存在</b>"_s},
            {answer(500, "<html><body>Bad gateway</body></html>", "text/html"), 500, unavailable},
            {answer(400, json({{u"error"_s, 5}})), 400, unavailable},
            {answer(400, json({{u"error"_s, QJsonValue::Null}})), 400, unavailable},
            {answer(400, json({{u"message"_s, u"x"_s}})), 400, unavailable},
            {answer(503, ""), 503, unavailable},
            {answer(429, "\"slow down\""), 429, unavailable},
    };
    for (const Case &c : cases) {
        serve(c.response);
        const auto result = runData(call(HubPaths::devices()));
        ASSERT_FALSE(result) << c.status;
        EXPECT_EQ(describe(result.error()),
                  describe(AccountSyncError::server(c.status, c.message)));
        EXPECT_EQ(result.error().isUnauthorized(), c.status == 401);
    }
}

TEST_F(HubClientTest, RedirectsAreAnswersNeverFollowed)
{
    // The target would answer 200, so a redirect that was followed would show twice: as a success
    // here and as a request there. Qt 6 follows redirects by default, so the session has to turn
    // that off.
    LocalHttpServer elsewhere([](const ServedRequest &) { return answer(200, "{}"); });
    for (const int status : {301, 302, 307, 308}) {
        serve({.status = status,
               .headers = {{"Location", elsewhere.url(u"/v1/devices"_s).toEncoded()}}});
        const auto result = runData(call(HubPaths::devices(), "GET", {}, u"tok"_s));
        ASSERT_FALSE(result) << status;
        EXPECT_EQ(describe(result.error()),
                  describe(AccountSyncError::server(status, unavailable)));
    }
    EXPECT_TRUE(elsewhere.requests().isEmpty()) << "the token and secret went nowhere else";
}

TEST_F(HubClientTest, SuccessfulAnswersReadAsTheRequestedTypeOrFailAsBadResponse)
{
    const QJsonObject device{{u"id"_s, u"6F9619FF-8B86-D011-B42D-00CF4FC964FF"_s},
                             {u"name"_s, u"iPhone"_s},
                             {u"kind"_s, u"iphone"_s},
                             {u"capabilities"_s, QJsonArray{u"agent"_s}}};
    const QJsonObject conversation{{u"id"_s, u"6F9619FF-8B86-D011-B42D-00CF4FC964FF"_s},
                                   {u"title"_s, u"t"_s},
                                   {u"revision"_s, 1},
                                   {u"updatedAt"_s, u"2025-03-01T08:30:00.250Z"_s},
                                   {u"deleted"_s, false},
                                   {u"messages"_s, QJsonArray{}}};

    serve(answer(200, json({{u"devices"_s, QJsonArray{device}}})));
    const auto devices = run<DevicesResponse>(call(HubPaths::devices()));
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->devices.size(), 1);
    EXPECT_TRUE(devices->devices[0].isIPhone());

    serve(answer(200, "null"));
    // The optional around PairingCode is what accepts null; the same answer read as a plain
    // PairingCode below is badResponse.
    const auto noCode = run<std::optional<PairingCode>>(
            call(HubPaths::pairingCodes(), "POST", HubCall::json({})));
    ASSERT_TRUE(noCode) << "null is no code, and no error";
    EXPECT_EQ(*noCode, std::nullopt);
    EXPECT_EQ(run<PairingCode>(call(HubPaths::pairingCodes(), "POST", HubCall::json({})))
                      .error()
                      .kind,
              Kind::badResponse);

    // The .250 in updatedAt is what gets refused. The caller receives an error and no partial
    // list, which it could mistake for all the hub holds.
    serve(answer(200, json({{u"conversations"_s, QJsonArray{conversation}}, {u"cursor"_s, 1}})));
    EXPECT_EQ(run<ConversationsResponse>(call(HubPaths::conversations(0))).error().kind,
              Kind::badResponse)
            << "a fractional date fails the whole page";

    // An empty body is a complete answer for requestData but not JSON for a typed read. The same
    // bytes therefore succeed in one and give badResponse in the other, with 204 just as with 200.
    for (const int status : {200, 204}) {
        serve(answer(status, "", ""));
        const auto bytes = runData(call(HubPaths::session(), "DELETE"));
        ASSERT_TRUE(bytes) << status;
        EXPECT_TRUE(bytes->isEmpty());
        EXPECT_EQ(run<DevicesResponse>(call(HubPaths::devices())).error().kind, Kind::badResponse)
                << status;
    }
}

TEST_F(HubClientTest, FailuresWithoutAnHttpAnswerAreNetworkErrors)
{
    // A port nobody listens on.
    quint16 closedPort = 0;
    {
        // The system picks a free port, and the probe stops listening when its scope ends. The
        // braces matter: while the probe lives, the connection would be accepted instead of
        // refused.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    const auto refused
            = runData({.baseURL = QUrl(u"http://127.0.0.1:"_s + QString::number(closedPort)),
                       .path = HubPaths::devices()});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::network);
    EXPECT_FALSE(refused.error().isUnauthorized());
    EXPECT_FALSE(refused.error().description().isEmpty());

    // No data within the request's time limit.
    serve({.hang = true});
    // buildRequest sets a limit of 12000 ms, so the request is built here, shortened to 200 ms and
    // given to the session directly.
    auto request = *AccountHubClient::buildRequest(call(HubPaths::devices()), [] {
        return tl::expected<QString, AccountSyncError>(secret);
    });
    request.timeoutMs = 200;
    std::optional<AccountNetworkSession::Result> timedOut;
    session.send(request, &receiver, [&](AccountNetworkSession::Result r) { timedOut = r; });
    ASSERT_TRUE(test::waitUntil([&] { return timedOut.has_value(); }, 20000));
    ASSERT_FALSE(*timedOut);
    EXPECT_EQ(timedOut->error().kind, Kind::network);
    // For a network error the status holds the QNetworkReply error code, not an HTTP status.
    // Timeout and cancellation stay apart, so a caller can tell a silent hub from a call it ended
    // itself.
    EXPECT_EQ(timedOut->error().status, int(QNetworkReply::TimeoutError));
    EXPECT_FALSE(timedOut->error().isCancelled());

    // Not http or https: nothing is fetched.
    const auto file = runData({.baseURL = QUrl::fromLocalFile(u"/etc"_s), .path = u"/v1/hosts"_s});
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind, Kind::badResponse);
}

// A hub, or whatever answers on its port, cannot make the app hold an answer of any size: one
// longer than the request's bound is abandoned, whether its length was announced or not.
TEST_F(HubClientTest, AnswersAreReadOnlyUpToTheirBound)
{
    struct Case {
        const char *what;
        qsizetype bytes;
        bool announced; // a Content-Length, else the body ends with the connection
        bool read;
    };
    // The bound is inclusive: 1000 bytes are read and 1001 are not. An announced length gives the
    // excess away in the header, but without one it shows only as bytes arrive, so the session has
    // to count while it reads. The 8 MiB row checks that a body far past the bound ends the same
    // way.
    const std::vector<Case> cases = {
            {"at the bound", 1000, true, true},
            {"at the bound, length not announced", 1000, false, true},
            {"one byte over", 1001, true, false},
            {"one byte over, length not announced", 1001, false, false},
            {"far over, length not announced", 8 * 1024 * 1024, false, false},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.what);
        serve({.status = 200,
               .body = QByteArray(item.bytes, 'x'),
               .omitContentLength = !item.announced});
        auto request = *AccountHubClient::buildRequest(call(HubPaths::devices()), [] {
            return tl::expected<QString, AccountSyncError>(secret);
        });
        request.maximumAnswerBytes = 1000;
        std::optional<AccountNetworkSession::Result> result;
        session.send(request, &receiver, [&](AccountNetworkSession::Result r) { result = r; });
        ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }, 20000));
        if (item.read) {
            ASSERT_TRUE(*result) << describe(result->error()).toStdString();
            EXPECT_EQ((*result)->body.size(), item.bytes);
        } else {
            ASSERT_FALSE(*result);
            EXPECT_EQ(result->error().kind, Kind::badResponse);
        }
    }
}

TEST_F(HubClientTest, NothingIsSentWhenTheSecretIsUnavailable)
{
    // The provider fails while the request is still being built, so the error reaches the caller
    // with its own kind and text, and the server sees no request at all.
    secretFailure = AccountSyncError::keychain(KeyringError{SecretStoreError::unavailable});
    const auto result = runData(call(HubPaths::devices()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::keychain);
    EXPECT_EQ(result.error().description(), u"无法安全保存 Nimbra 登录状态。"_s);
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(HubClientTest, CancelledAndOrphanedCallsEndQuietly)
{
    serve({.hang = true});
    // Cancelling answers with a cancellation, later, not from inside cancel().
    std::optional<tl::expected<QByteArray, AccountSyncError>> cancelled;
    const HubCallId id = client.requestData(call(HubPaths::health()), &receiver,
                                            [&](auto result) { cancelled = result; });
    ASSERT_NE(id, 0u);
    // Waiting until the server has the request makes sure that cancel meets a call in flight, not
    // one still to be sent.
    ASSERT_TRUE(test::waitUntil([&] { return server.requests().size() == 1; }));
    client.cancel(id);
    // No events have run since cancel, so a completion called from inside it would already show
    // here. Code that cancels is therefore not re-entered halfway through its own work.
    EXPECT_FALSE(cancelled);
    ASSERT_TRUE(test::waitUntil([&] { return cancelled.has_value(); }));
    ASSERT_FALSE(*cancelled);
    EXPECT_TRUE(cancelled->error().isCancelled());
    client.cancel(id); // already over: nothing happens

    // A receiver that is gone gets no call, whether the answer comes or the call is cancelled.
    bool called = false;
    serve(answer(200, "{}"));
    // The receiver's lifetime decides whether the completion runs. The call itself still goes to
    // its end, which the wait on inFlightCount shows.
    auto *gone = new QObject;
    client.requestData(call(HubPaths::devices()), gone, [&](auto) { called = true; });
    delete gone; // before any event could deliver the answer
    ASSERT_TRUE(test::waitUntil([&] { return session.inFlightCount() == 0; }, 20000));

    serve({.hang = true});
    auto *goneToo = new QObject;
    const HubCallId hanging
            = client.requestData(call(HubPaths::devices()), goneToo, [&](auto) { called = true; });
    // The server has now seen three requests: the cancelled one, the one for gone and this one.
    // The count grows through the test, so a call added above shifts this number and the 4 below.
    ASSERT_TRUE(test::waitUntil([&] { return server.requests().size() == 3; }));
    delete goneToo;
    client.cancel(hanging);
    // cancel takes the call off the count at once, before events are processed, even with no
    // receiver left to tell.
    EXPECT_EQ(session.inFlightCount(), 0);
    QCoreApplication::processEvents();
    EXPECT_FALSE(called);

    // A session that goes away takes its calls with it.
    auto *shortLived = new AccountNetworkSession;
    // There is no receiver to guard this completion, so the end of the session itself has to
    // suppress it. The processEvents that follows shows that nothing was left queued.
    shortLived->send(*AccountHubClient::healthRequest(base(), {}), nullptr,
                     [&](auto) { called = true; });
    ASSERT_TRUE(test::waitUntil([&] { return server.requests().size() == 4; }));
    delete shortLived;
    QCoreApplication::processEvents();
    EXPECT_FALSE(called);
}

TEST_F(HubClientTest, OnlyAGenuineHealthAnswerIsTrusted)
{
    const QByteArray good = json({{u"status"_s, u"ok"_s}, {u"service"_s, u"nimbra-account-hub"_s}});
    struct Case {
        const char *what;
        HubResponse response;
        bool trusted;
    };
    auto health = [](int status, QByteArray contentType, QByteArray body) {
        HubResponse response{.status = status, .body = std::move(body)};
        // The header name is spelled in lower case here, so the check cannot depend on the
        // spelling "Content-Type".
        if (!contentType.isEmpty())
            response.headers.append({"content-type", contentType});
        return response;
    };
    // The status must be exactly 200, the content type may vary in case and carry a charset, and
    // both body values must match exactly as strings. A right body with 201 thus fails, and so
    // does "OK" in place of "ok".
    const QList<Case> cases = {
            {"genuine", health(200, "application/json; charset=utf-8", good), true},
            {"content type in capitals", health(200, "Application/JSON", good), true},
            {"plain text", health(200, "text/plain", good), false},
            {"no content type", health(200, "", good), false},
            {"status 201", health(201, "application/json", good), false},
            {"status 401", health(401, "application/json", good), false},
            {"other service",
             health(200, "application/json",
                    json({{u"status"_s, u"ok"_s}, {u"service"_s, u"other-hub"_s}})),
             false},
            {"status in capitals",
             health(200, "application/json",
                    json({{u"status"_s, u"OK"_s}, {u"service"_s, u"nimbra-account-hub"_s}})),
             false},
            {"status as a number",
             health(200, "application/json",
                    json({{u"status"_s, 1}, {u"service"_s, u"nimbra-account-hub"_s}})),
             false},
            {"empty body", health(200, "application/json", ""), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(AccountHubClient::isTrustedHealthAnswer(c.response), c.trusted) << c.what;

    // The path /x of the base is replaced, as in buildRequest. Unlike there, no provider is asked:
    // the caller decides whether the secret goes along, and without one the header is missing even
    // for a loopback host. The time limit is 1000 ms instead of 12000.
    const auto bare = AccountHubClient::healthRequest(QUrl(u"http://127.0.0.1:8766/x"_s), {});
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->url.toString(), u"http://127.0.0.1:8766/v1/health"_s);
    EXPECT_EQ(bare->headers.size(), 1) << "Accept only, not even the secret";
    EXPECT_EQ(bare->timeoutMs, 1000);
    const auto withSecret
            = AccountHubClient::healthRequest(QUrl(u"http://127.0.0.1:8766"_s), secret);
    ASSERT_TRUE(withSecret);
    EXPECT_EQ(headerValue(*withSecret, "X-Nimbra-Instance-Secret"), secret.toUtf8());
    EXPECT_FALSE(AccountHubClient::healthRequest(QUrl(), {}));
}

TEST(AccountSyncErrorTest, DescriptionsAreTheProductsTexts)
{
    struct Case {
        AccountSyncError error;
        QString text;
    };
    // invalidTask and server hand on the text they were given, missingCapability puts the name
    // into its sentence, and the others are fixed. Texts are compared in full, so a change of
    // wording or punctuation has to be made here too.
    const QList<Case> cases = {
            {AccountSyncError::missingCapability(u"sync"_s),
             u"当前设备缺少 sync 能力，请重新登录后再试。"_s},
            {AccountSyncError::invalidTask(u"请输入问题。"_s), u"请输入问题。"_s},
            {AccountSyncError::server(503, u"账户服务尚未启动，请先启动后再登录。"_s),
             u"账户服务尚未启动，请先启动后再登录。"_s},
            {AccountSyncError::invalidAddress(), u"请输入有效的 Nimbra 账户服务地址。"_s},
            {AccountSyncError::insecureAddress(), u"非本地地址必须使用 HTTPS。"_s},
            {AccountSyncError::invalidCredentials(), u"本机账户密码至少需要 6 个字符。"_s},
            {AccountSyncError::badResponse(), u"Nimbra 账户服务返回了无法识别的数据。"_s},
            {AccountSyncError::runtimeUnavailable(),
             u"账户服务尚未安装，请点击\u201c安装账户服务\u201d后重试。"_s},
            {AccountSyncError::untrustedHubOnFixedPort(),
             u"端口 8766 已被无法验证的服务占用。为保护密码，Nimbra 已拒绝连接；请先关闭占用该端口的旧进程。"_s},
            {AccountSyncError::instanceSecretUnavailable(),
             u"无法在系统密钥环中创建账户服务身份密钥。"_s},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.error.description(), c.text);
    EXPECT_TRUE(AccountSyncError::server(401, u"x"_s).isUnauthorized());
    EXPECT_FALSE(AccountSyncError::server(403, u"x"_s).isUnauthorized());
    EXPECT_FALSE(AccountSyncError::network(QNetworkReply::ConnectionRefusedError).isUnauthorized());
}

} // namespace
} // namespace nimbra
