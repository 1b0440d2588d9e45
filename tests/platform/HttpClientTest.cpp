#include "platform/HttpClient.h"

#include "support/LocalHttpServer.h"
#include "support/TestSupport.h"

#include <QThread>

#include <gtest/gtest.h>

#include <thread>

using namespace nimbra;
using nimbra::test::LocalHttpServer;
using nimbra::test::ServedRequest;
using nimbra::test::ServedResponse;

namespace {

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
    EXPECT_EQ(answer->header("x-echo"), "abc");

    const auto missing = HttpClient::send(requestTo(server.url(QStringLiteral("/missing"))));
    ASSERT_TRUE(missing) << "an error status is an answer, not a network failure";
    EXPECT_EQ(missing->status, 404);
}

TEST(HttpClient, RedirectsAreRefusedOrFollowedOnlyOverHttps)
{
    LocalHttpServer target([](const ServedRequest &) { return ServedResponse{.body = "landed"}; },
                           true);
    const QUrl landing = target.url(QStringLiteral("/end"));
    LocalHttpServer plain([&](const ServedRequest &request) {
        if (request.target == "/to-https")
            return ServedResponse{.status = 302, .headers = {{"Location", landing.toEncoded()}}};
        return ServedResponse{.status = 301, .headers = {{"Location", "/to-https"}}};
    });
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
    EXPECT_EQ(plain.requests().size(), 1);

    auto follow = [&](const QUrl &url) {
        HttpRequest request = requestTo(url);
        request.redirects = RedirectPolicy::followHttpsOnly;
        request.extraCaCertificates = {target.certificate()};
        return HttpClient::send(request);
    };
    const auto followed = follow(secure.url(QStringLiteral("/5")));
    ASSERT_TRUE(followed) << followed.error().detail.toStdString();
    EXPECT_EQ(followed->body, "landed");
    EXPECT_EQ(followed->url, landing);

    const auto tooMany = follow(secure.url(QStringLiteral("/0")));
    ASSERT_FALSE(tooMany);
    EXPECT_EQ(tooMany.error().kind, HttpError::Kind::redirectRefused);
    const auto downgraded = follow(secure.url(QStringLiteral("/to-http")));
    ASSERT_FALSE(downgraded);
    EXPECT_EQ(downgraded.error().kind, HttpError::Kind::redirectRefused);
}

TEST(HttpClient, BodyLimitIsEnforcedWhileReading)
{
    LocalHttpServer server([](const ServedRequest &request) {
        return ServedResponse{.body = QByteArray(request.target.mid(1).toInt(), 'x'),
                              .omitContentLength = request.target.startsWith("/9")};
    });
    struct Case {
        const char *path;
        bool accepted;
    };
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

TEST(HttpClient, TimeoutsAndCancellation)
{
    LocalHttpServer server([](const ServedRequest &) { return ServedResponse{.hang = true}; });
    HttpRequest idle = requestTo(server.url());
    idle.idleTimeoutMs = 200;
    const auto timedOut = HttpClient::send(idle);
    ASSERT_FALSE(timedOut);
    EXPECT_EQ(timedOut.error().kind, HttpError::Kind::timedOut);

    HttpRequest total = requestTo(server.url());
    total.totalTimeoutMs = 200;
    EXPECT_EQ(HttpClient::send(total).error().kind, HttpError::Kind::timedOut);

    HttpCancellation cancellation;
    std::thread stopper([&] {
        QThread::msleep(150);
        cancellation.cancel();
    });
    const auto cancelled = HttpClient::send(requestTo(server.url()), &cancellation);
    stopper.join();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, HttpError::Kind::cancelled);
}

TEST(HttpClient, AddressCheckPinsTheConnection)
{
    LocalHttpServer server(
            [](const ServedRequest &request) {
                return ServedResponse{.body = request.header("Host")};
            },
            true);
    HttpRequest request
            = requestTo(QUrl(QStringLiteral("https://localhost:%1/").arg(server.port())));
    request.extraCaCertificates = {server.certificate()};
    request.addressAllowed
            = [](const QHostAddress &address) { return HttpClient::isPublicAddress(address); };
    const auto refused = HttpClient::send(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpError::Kind::addressRefused);
    EXPECT_TRUE(server.requests().isEmpty());

    // Allowed: the request goes to the checked address, and TLS still checks the name.
    request.addressAllowed
            = [](const QHostAddress &address) { return address == QHostAddress::LocalHost; };
    const auto allowed = HttpClient::send(request);
    ASSERT_TRUE(allowed) << allowed.error().detail.toStdString();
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
            {"2606:4700::1111", true},
            {"ff02::1", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(HttpClient::isPublicAddress(QHostAddress(QString::fromLatin1(c.address))),
                  c.isPublic)
                << c.address;
}
