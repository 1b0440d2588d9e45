/*
 * Sends requests through HttpClient::send to HTTP servers running inside the test, then checks the
 * answer or error kind and often which requests the servers recorded. The handlers choose their
 * response from the request target, so the path in a URL selects the scenario. Redirects are
 * followed only over HTTPS, so those tests use TLS servers whose certificate the request has to
 * list as an extra authority. Tests that stop a running request use a second thread, which waits
 * until the server has recorded the request. The address table at the end needs no server at all.
 */
#include "platform/HttpClient.h"

#include "support/LocalHttpServer.h"
#include "support/TestSupport.h"

#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace nimbra;
using nimbra::test::LocalHttpServer;
using nimbra::test::ServedRequest;
using nimbra::test::ServedResponse;

namespace {

// Everything but the URL keeps its default, so a test that sets nothing more also checks the
// defaults, such as not following redirects.
HttpRequest requestTo(const QUrl &url)
{
    HttpRequest request;
    request.url = url;
    return request;
}

} // namespace

TEST(HttpClient, SendsTheRequestAndReturnsStatusHeadersAndBody)
{
    LocalHttpServer server([](const ServedRequest &request) {
        return ServedResponse{.status = request.target == "/missing" ? 404 : 200,
                              .headers = {{"X-Echo", request.header("X-Token")}},
                              .body = request.method + ' ' + request.body};
    });
    HttpRequest post = requestTo(server.url(QStringLiteral("/chat")));
    post.method = "POST";
    post.body = R"({"a":1})";
    post.headers = {{"X-Token", "abc"}};
    const auto answer = HttpClient::send(post);
    ASSERT_TRUE(answer) << answer.error().detail.toStdString();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, R"(POST {"a":1})");
    // The handler sends "X-Echo" and the lookup asks for "x-echo": header names are compared
    // without regard to case.
    EXPECT_EQ(answer->header("x-echo"), "abc");

    const auto missing = HttpClient::send(requestTo(server.url(QStringLiteral("/missing"))));
    ASSERT_TRUE(missing) << "an error status is an answer, not a network failure";
    EXPECT_EQ(missing->status, 404);
}

TEST(HttpClient, RedirectsAreRefusedOrFollowedOnlyOverHttps)
{
    // The last argument makes this server speak HTTPS. It is the end of every redirect chain that
    // is allowed to finish.
    LocalHttpServer target([](const ServedRequest &) { return ServedResponse{.body = "landed"}; },
                           true);
    const QUrl landing = target.url(QStringLiteral("/end"));
    LocalHttpServer plain([&](const ServedRequest &request) {
        if (request.target == "/to-https")
            return ServedResponse{.status = 302, .headers = {{"Location", landing.toEncoded()}}};
        return ServedResponse{.status = 301, .headers = {{"Location", "/to-https"}}};
    });
    // The number in the path counts up by one per redirect, and from 9 on the chain leaves for the
    // landing page. Starting at /5 takes five redirects (/6, /7, /8, /9, landing), starting at /0
    // takes ten.
    LocalHttpServer secure(
            [&](const ServedRequest &request) {
                const int hop = request.target.mid(1).toInt();
                if (request.target == "/to-http")
                    return ServedResponse{.status = 302,
                                          .headers = {{"Location", plain.url().toEncoded()}}};
                if (hop >= 9)
                    return ServedResponse{.status = 302,
                                          .headers = {{"Location", landing.toEncoded()}}};
                return ServedResponse{.status = 302,
                                      .headers = {{"Location", "/" + QByteArray::number(hop + 1)}}};
            },
            true);

    // Where a secret travels nothing follows a redirect: the 3xx comes back as it is.
    HttpRequest refuse = requestTo(plain.url(QStringLiteral("/start")));
    refuse.headers = {{"Authorization", "Bearer secret"}};
    const auto refused = HttpClient::send(refuse);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 301);
    // A second recorded request would mean that the client had gone on to /to-https, taking the
    // Authorization header with it.
    EXPECT_EQ(plain.requests().size(), 1);

    auto follow = [&](const QUrl &url) {
        HttpRequest request = requestTo(url);
        request.redirects = RedirectPolicy::followHttpsOnly;
        // One certificate has to cover both TLS servers, since a chain starts at "secure" and ends
        // at "target".
        request.extraCaCertificates = {target.certificate()};
        return HttpClient::send(request);
    };
    const auto followed = follow(secure.url(QStringLiteral("/5")));
    ASSERT_TRUE(followed) << followed.error().detail.toStdString();
    EXPECT_EQ(followed->body, "landed");
    // The answer carries the address finally reached, not the one first asked for.
    EXPECT_EQ(followed->url, landing);

    // Ten redirects are over the client's limit while the five above are within it. The test does
    // not fix the exact limit between the two.
    const auto tooMany = follow(secure.url(QStringLiteral("/0")));
    ASSERT_FALSE(tooMany);
    EXPECT_EQ(tooMany.error().kind, HttpError::Kind::redirectRefused);
    // The first hop is HTTPS and its redirect points to plain HTTP. Leaving TLS is refused with
    // the same kind as too long a chain.
    const auto downgraded = follow(secure.url(QStringLiteral("/to-http")));
    ASSERT_FALSE(downgraded);
    EXPECT_EQ(downgraded.error().kind, HttpError::Kind::redirectRefused);
}

TEST(HttpClient, BodyLimitIsEnforcedWhileReading)
{
    // The path gives the body size in bytes. Targets starting with /9 leave out Content-Length, so
    // there the client cannot learn the size beforehand and has to count what arrives.
    LocalHttpServer server([](const ServedRequest &request) {
        return ServedResponse{.body = QByteArray(request.target.mid(1).toInt(), 'x'),
                              .omitContentLength = request.target.startsWith("/9")};
    });
    struct Case {
        const char *path;
        bool accepted;
    };
    // The limit of 1000 is inclusive: 1000 bytes pass and 1001 do not. Both outcomes are then
    // repeated without a declared length, with 900 and 9000000 bytes.
    const Case cases[] = {{"/1000", true}, {"/1001", false}, {"/900", true}, {"/9000000", false}};
    for (const Case &c : cases) {
        HttpRequest request = requestTo(server.url(QString::fromLatin1(c.path)));
        request.maximumBodyBytes = 1000;
        const auto answer = HttpClient::send(request);
        EXPECT_EQ(bool(answer), c.accepted) << c.path;
        if (!answer) {
            EXPECT_EQ(answer.error().kind, HttpError::Kind::tooLarge) << c.path;
        }
    }
}

TEST(HttpClient, ABodySinkTakesTheFinalAnswerPieceByPiece)
{
    const QByteArray payload(300 * 1000, 'p');
    LocalHttpServer server(
            [&](const ServedRequest &request) {
                if (request.target == "/moved")
                    return ServedResponse{.status = 302,
                                          .headers = {{"Location", "/file"}},
                                          .body = "<html>moved</html>"};
                if (request.target == "/hang")
                    return ServedResponse{.hang = true};
                return ServedResponse{.body = payload};
            },
            true);
    // The sink keeps references to both arguments, so they must outlive the request made from
    // them.
    const auto sinkRequest = [&](const char *path, QByteArray &into, int &pieces) {
        HttpRequest request = requestTo(server.url(QString::fromLatin1(path)));
        request.redirects = RedirectPolicy::followHttpsOnly;
        request.extraCaCertificates = {server.certificate()};
        // The body of the 302 must not get here: it would arrive with another status and another
        // expected size. The received count already includes the current piece, which is why it is
        // compared after appending.
        request.bodySink = [&into, &pieces, total = payload.size()](const HttpBodyPiece &piece) {
            EXPECT_EQ(piece.status, 200);
            EXPECT_EQ(piece.expected, total);
            into += piece.bytes.toByteArray();
            EXPECT_EQ(piece.received, into.size());
            ++pieces;
            return true;
        };
        return request;
    };

    QByteArray received;
    int pieces = 0;
    const auto answer = HttpClient::send(sinkRequest("/moved", received, pieces));
    ASSERT_TRUE(answer) << answer.error().detail.toStdString();
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(answer->body.isEmpty()) << "the body went to the sink";
    EXPECT_EQ(received, payload) << "only the final answer's body, whole";
    EXPECT_GT(pieces, 0);

    // The sink declining, or the caller asking to stop, ends the request as cancelled.
    QByteArray ignored;
    // The counting sink is replaced by one that refuses its first piece, so the two arguments only
    // serve to build the request.
    HttpRequest declined = sinkRequest("/file", ignored, pieces);
    declined.bodySink = [](const HttpBodyPiece &) { return false; };
    const auto stoppedBySink = HttpClient::send(declined);
    ASSERT_FALSE(stoppedBySink);
    EXPECT_EQ(stoppedBySink.error().kind, HttpError::Kind::cancelled);

    // Written by the stopper thread and read through stopRequested while the request runs, hence
    // atomic.
    std::atomic<bool> stop = false;
    std::thread stopper([&] {
        // The server has recorded three requests so far: /moved, the /file it led to, and the
        // declined /file. The fourth is /hang, so the stop comes only once that request is under
        // way.
        while (server.requests().size() < 4)
            QThread::msleep(5);
        stop = true;
    });
    HttpRequest hanging = sinkRequest("/hang", ignored, pieces);
    // Zero switches the idle limit off, which leaves the stop request as the only thing meant to
    // end this one.
    hanging.idleTimeoutMs = 0;
    hanging.stopRequested = [&stop] { return stop.load(); };
    const auto stopped = HttpClient::send(hanging);
    // Joined before the assertion, because an ASSERT that fails returns at once, and destroying a
    // thread that is still joinable ends the whole program.
    stopper.join();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, HttpError::Kind::cancelled);
}

TEST(HttpClient, LimitsAreMeasuredOnTheRequestsClock)
{
    // Time moves only when the server says an answer took it, so no limit is raced.
    std::atomic<qint64> now{0};
    LocalHttpServer server(
            [&](const ServedRequest &request) {
                // "/<ms>/<rest>": this hop takes <ms>; a rest that starts with a number is the
                // next hop, else "answer" or "hang".
                const qsizetype slash = request.target.indexOf('/', 1);
                // For "/400/400/answer" the second slash is at index 4: the clock moves by 400 and
                // the rest, "/400/answer", becomes the redirect target. That hop adds another 400
                // and leaves "/answer", which gives the body.
                now += request.target.mid(1, slash - 1).toLongLong();
                const QByteArray rest = request.target.mid(slash);
                if (rest == "/hang")
                    return ServedResponse{.hang = true};
                if (rest != "/answer")
                    return ServedResponse{.status = 302, .headers = {{"Location", rest}}};
                return ServedResponse{.body = "answered"};
            },
            true);
    struct Case {
        const char *name;
        const char *path;
        int idleTimeoutMs;
        int totalTimeoutMs;
        bool answered;
        int requests; // how many reached the server
    };
    // A limit of 0 means none, so each case tests one limit alone. Two hops of 400 add up to 800
    // and stay below 1000, while two of 600 reach 1200 and exceed it.
    const Case cases[] = {
            {"silence within the idle limit", "/900/answer", 1000, 0, true, 1},
            {"silence beyond the idle limit", "/1500/hang", 1000, 0, false, 1},
            {"beyond the overall limit", "/1500/hang", 0, 1000, false, 1},
            {"within the overall limit over one redirect", "/400/400/answer", 0, 1000, true, 2},
            // Each hop alone is within the limit, not the two together: the third is never sent.
            {"one overall limit for every redirect hop", "/600/600/0/answer", 0, 1000, false, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The server is shared by all cases, so a case counts only the requests added since it
        // began.
        const qsizetype before = server.requests().size();
        HttpRequest request = requestTo(server.url(QString::fromLatin1(c.path)));
        request.redirects = RedirectPolicy::followHttpsOnly;
        request.extraCaCertificates = {server.certificate()};
        request.idleTimeoutMs = c.idleTimeoutMs;
        request.totalTimeoutMs = c.totalTimeoutMs;
        // The clock is never set back between cases: the second one starts at the 900 left by the
        // first. Limits therefore have to be measured from the start of a request, not from zero.
        request.clock = [&] { return now.load(); };
        const auto answer = HttpClient::send(request);
        EXPECT_EQ(bool(answer), c.answered);
        if (answer) {
            EXPECT_EQ(answer->body, "answered");
        } else {
            EXPECT_EQ(answer.error().kind, HttpError::Kind::timedOut);
        }
        EXPECT_EQ(server.requests().size() - before, c.requests);
    }
}

TEST(HttpClient, CancellationStopsARequestOrKeepsItFromStarting)
{
    LocalHttpServer server([](const ServedRequest &) { return ServedResponse{.hang = true}; });
    HttpCancellation cancellation;
    std::thread stopper([&] {
        // Waiting for the recorded request makes sure that the cancellation hits one in flight and
        // not one that has yet to start.
        while (server.requests().isEmpty())
            QThread::msleep(5);
        cancellation.cancel();
    });
    const auto cancelled = HttpClient::send(requestTo(server.url()), &cancellation);
    // The thread refers to the server and the cancellation, and has to be finished before a
    // failing ASSERT could leave the test.
    stopper.join();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, HttpError::Kind::cancelled);

    // Already stopped: nothing is sent, pinned or not.
    for (const bool pinned : {false, true}) {
        // The same cancellation object is used again and stays cancelled. The URL holds a name
        // instead of an address, so the pinned variant would have a lookup to do before it could
        // connect.
        HttpRequest late
                = requestTo(QUrl(QStringLiteral("http://localhost:%1/late").arg(server.port())));
        if (pinned)
            late.addressAllowed = [](const QHostAddress &) { return true; };
        const auto refused = HttpClient::send(late, &cancellation);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, HttpError::Kind::cancelled);
    }
    // The one request is the hanging one from the start of the test; neither late request arrived.
    EXPECT_EQ(server.requests().size(), 1);
}

TEST(HttpClient, SystemProxyOnlyWhereAskedAndNeverForPinnedOrLoopbackRequests)
{
    // The proxy answers for any name; the origin server answers for itself. Neither name below
    // is ever looked up: with a proxy the proxy does that, so no traffic leaves the machine.
    LocalHttpServer proxy([](const ServedRequest &request) {
        return ServedResponse{.body = "proxy " + request.target};
    });
    LocalHttpServer origin([](const ServedRequest &request) {
        return ServedResponse{.body = "origin " + request.target};
    });
    const QByteArray proxyAddress = proxy.url(QString()).toEncoded();
    struct Case {
        const char *name;
        QUrl url;
        bool useSystemProxy;
        bool pinned;
        QByteArray body;
    };
    // Names under .invalid are reserved and never resolve, so this request can succeed only
    // through the proxy.
    const QUrl remote(QStringLiteral("http://provider.nimbra-test.invalid/v1?q=1"));
    const Case cases[] = {
            {"asked for", remote, true, false, "proxy http://provider.nimbra-test.invalid/v1?q=1"},
            {"not asked for", origin.url(QStringLiteral("/direct")), false, false,
             "origin /direct"},
            {"loopback is reached directly", origin.url(QStringLiteral("/local")), true, false,
             "origin /local"},
            {"a pinned address is reached directly", origin.url(QStringLiteral("/pinned")), true,
             true, "origin /pinned"},
    };
    // The variables hold for the rest of the test, so the cases that go direct do so although a
    // proxy is configured. no_proxy is cleared so that an exception set on the machine cannot
    // change the outcome.
    test::ScopedEnvironmentVariable http("http_proxy", proxyAddress);
    test::ScopedEnvironmentVariable https("https_proxy", proxyAddress);
    test::ScopedEnvironmentVariable none("no_proxy", std::nullopt);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest request = requestTo(c.url);
        request.useSystemProxy = c.useSystemProxy;
        // Setting an address check is what pins a request. This one accepts every address, so only
        // the pinning itself is tested.
        if (c.pinned)
            request.addressAllowed = [](const QHostAddress &) { return true; };
        const auto answer = HttpClient::send(request);
        ASSERT_TRUE(answer) << answer.error().detail.toStdString();
        EXPECT_EQ(answer->body, c.body);
    }
}

TEST(HttpClient, AddressCheckPinsTheConnection)
{
    LocalHttpServer server(
            [](const ServedRequest &request) {
                // Echoing the Host header lets the test see which name the client sent, apart from
                // the address it connected to.
                return ServedResponse{.body = request.header("Host")};
            },
            true);
    HttpRequest request
            = requestTo(QUrl(QStringLiteral("https://localhost:%1/").arg(server.port())));
    request.extraCaCertificates = {server.certificate()};
    request.addressAllowed
            = [](const QHostAddress &address) { return HttpClient::isPublicAddress(address); };
    // localhost resolves to a loopback address, which is not public. The empty request list shows
    // that the refusal comes before any request is sent.
    const auto refused = HttpClient::send(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpError::Kind::addressRefused);
    EXPECT_TRUE(server.requests().isEmpty());

    // Allowed: the request goes to the checked address, and TLS still checks the name.
    request.addressAllowed
            = [](const QHostAddress &address) { return address == QHostAddress::LocalHost; };
    const auto allowed = HttpClient::send(request);
    ASSERT_TRUE(allowed) << allowed.error().detail.toStdString();
    // Host still holds the name and port from the URL, although the connection was made to the
    // checked address.
    EXPECT_EQ(allowed->body, QByteArray("localhost:") + QByteArray::number(server.port()));
}

TEST(HttpClient, PublicAddresses)
{
    struct Case {
        const char *address;
        bool isPublic;
    };
    const Case cases[] = {
            {"8.8.8.8", true},
            {"93.184.216.34", true},
            {"127.0.0.1", false},
            {"10.1.2.3", false},
            {"172.16.0.1", false},
            {"172.32.0.1", true},
            {"192.168.1.1", false},
            {"169.254.169.254", false},
            {"100.64.0.1", false},
            {"0.0.0.0", false},
            {"224.0.0.1", false},
            {"255.255.255.255", false},
            {"::1", false},
            {"::", false},
            {"fe80::1", false},
            {"fd00::1", false},
            {"::ffff:127.0.0.1", false},
            {"::ffff:8.8.8.8", true},
            {"2606:4700::1111", true},
            {"2a00:1450:4001::200e", true},
            {"ff02::1", false},
            // IPv4 inside IPv6: compatible, translated, NAT64, 6to4, Teredo, discard-only.
            {"::127.0.0.1", false},
            {"::8.8.8.8", false},
            {"::ffff:0:7f00:1", false},
            {"::ffff:0:808:808", false},
            {"64:ff9b::7f00:1", false},
            {"64:ff9b:1::a00:1", false},
            {"2002:7f00:1::1", false},
            {"2002:a9fe:a9fe::1", false},
            {"2002:808:808::1", false},
            {"2001::1", false},
            {"2001:0:4136:e378:8000:63bf:3fff:fdd2", false},
            {"100::1", false},
            {"2001:db8::1", false},
            {"3fff::1", false},
            {"fec0::1", false},
            {"4000::1", false},
            {"192.0.2.1", false},
            {"198.51.100.7", false},
            {"203.0.113.9", false},
            {"192.88.99.1", false},
            {"198.18.0.1", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(HttpClient::isPublicAddress(QHostAddress(QString::fromLatin1(c.address))),
                  c.isPublic)
                << c.address;
}
