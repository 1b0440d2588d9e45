/*
 * Runs an update service against two test servers and checks which addresses it asks, which build
 * it announces and what it stores, reports or logs. The harness holds the servers, the settings
 * and the service; a test sets the responses, runs single passes or the polling loop, then
 * compares the visible release, the last error and the request log. A pass asks up to three
 * addresses in turn and stops at the first manifest it accepts, so the log's length shows how far
 * it went.
 */
#include "updates/AppUpdateService.h"

#include "UpdateHarness.h"

#include <QLoggingCategory>

#include <gtest/gtest.h>

using namespace nimbra;
using namespace nimbra::test;

namespace {

ServedResponse ok(const QByteArray &body)
{
    return ServedResponse{.headers = {{"Content-Type", "application/json"}}, .body = body};
}

} // namespace

TEST(UpdateChecks, AsksTheAddressesInOrderAndTakesTheFirstValidManifest)
{
    const ServedResponse missing{.status = 404, .body = "not here"};
    struct Case {
        const char *name;
        ServedResponse first, second, third;
        QList<QByteArray> asked;
        std::optional<qint64> announced;
    };
    // The first and third addresses are on one server and the second is on another; the log keeps
    // the order across both.
    const QList<QByteArray> all{"site " + firstPath, "second " + secondPath, "site " + thirdPath};
    const QList<QByteArray> two = all.mid(0, 2);
    // A bad first manifest carries build 201 and the valid second one 202, so the announced build
    // tells which was taken. Decoding is strict: the platform must match in case too, a number
    // sent as text is refused, and null does not stand for false. In the 1 MiB case the padding
    // alone is 1,048,576 characters, so the other fields push the body over the limit.
    const Case cases[] = {
            {"the first answers", ok(manifest(201)), ok(manifest(202)), ok(manifest(203)),
             all.mid(0, 1), 201},
            {"404 then a valid manifest", missing, ok(manifest(202)), ok(manifest(203)), two, 202},
            {"format version 2 first", ok(manifest(201, {{QStringLiteral("schemaVersion"), 2}})),
             ok(manifest(202)), missing, two, 202},
            {"another platform's spelling first",
             ok(manifest(201,
                         {{QStringLiteral("platform"), AppRelease::thisPlatform().toUpper()}})),
             ok(manifest(202)), missing, two, 202},
            {"another architecture's release first",
             ok(manifest(201, {{QStringLiteral("platform"), QStringLiteral("linux-mips")}})),
             ok(manifest(202)), missing, two, 202},
            {"a manifest without a checksum first",
             ok(manifest(201, {{QStringLiteral("sha256"), QJsonValue::Undefined}})),
             ok(manifest(202)), missing, two, 202},
            {"invalid JSON first", ok(manifest(201).replace("\"2.4\"", "\"2.\\U4\"")),
             ok(manifest(202)), missing, two, 202},
            {"a build as text first",
             ok(manifest(201, {{QStringLiteral("build"), QStringLiteral("201")}})),
             ok(manifest(202)), missing, two, 202},
            {"mandatory null first",
             ok(manifest(201, {{QStringLiteral("mandatory"), QJsonValue::Null}})),
             ok(manifest(202)), missing, two, 202},
            {"an installer over plain http first",
             ok(manifest(
                     201,
                     {{QStringLiteral("downloadURL"), QStringLiteral("http://127.0.0.1/x.deb")}})),
             ok(manifest(202)), missing, two, 202},
            {"a body over 1 MiB first",
             ok(manifest(201, {{QStringLiteral("padding"), QString(1024 * 1024, u'x')}})),
             ok(manifest(202)), missing, two, 202},
            {"a server error first", ServedResponse{.status = 500}, ok(manifest(202)), missing, two,
             202},
            {"only the manifest file", missing, missing, ok(manifest(203)), all, 203},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness for each case, so that no log entry or announced release carries over.
        UpdateHarness harness;
        harness.site.set(firstPath, c.first);
        harness.second.set(secondPath, c.second);
        harness.site.set(thirdPath, c.third);
        ASSERT_TRUE(harness.check());
        EXPECT_EQ(harness.requestLog(), c.asked);
        ASSERT_TRUE(harness.service->visibleRelease());
        EXPECT_EQ(harness.service->visibleRelease()->build, c.announced);
        // Addresses that failed before the valid one leave no error behind.
        EXPECT_EQ(harness.service->lastError(), std::nullopt);
        // Each request asked for JSON.
        for (const ServedRequest &request : harness.site.requests())
            EXPECT_EQ(request.header("Accept"), "application/json");
    }
}

TEST(UpdateChecks, AFailedPassKeepsTheAnnouncementAndSaysSo)
{
    UpdateHarness harness;
    harness.announce(201);
    ASSERT_TRUE(harness.check());
    ASSERT_TRUE(harness.service->visibleRelease());

    harness.site.set(firstPath, ServedResponse{.status = 503});
    ASSERT_TRUE(harness.check());
    // One request comes from the first pass, which stopped at the first address, and three from
    // the failed one.
    EXPECT_EQ(harness.requestLog().size(), 4) << "all three addresses were asked";
    ASSERT_TRUE(harness.service->visibleRelease());
    EXPECT_EQ(harness.service->visibleRelease()->build, 201);
    EXPECT_EQ(harness.service->lastError(), u"暂时无法检查更新");

    // A pass that finds a manifest clears the error, even when it announces nothing.
    harness.announce(100);
    // Build 100 is validly described but not announced, so 201 is withdrawn. The failed pass above
    // had left it standing.
    ASSERT_TRUE(harness.check());
    EXPECT_EQ(harness.service->lastError(), std::nullopt);
    EXPECT_EQ(harness.service->visibleRelease(), std::nullopt);
}

TEST(UpdateChecks, AnnouncesNewerBuildsThatWereNotPutOff)
{
    struct Case {
        const char *name;
        const char *runningBuild;
        std::optional<qint64> dismissed;
        qint64 build;
        bool mandatory;
        bool announced;
    };
    // A build must be above the running one and, unless it is mandatory, above the one put off. So
    // a mandatory 142 gets past a put-off of 142, but a mandatory 99 does not get past a running
    // 100. A running version that is no plain integer counts as 0: build 1 is newer than "1.2.3",
    // while build 0 is not newer than "dev".
    const Case cases[] = {
            {"a newer build", "100", std::nullopt, 101, false, true},
            {"the running build", "100", std::nullopt, 100, false, false},
            {"an older build, even mandatory", "100", std::nullopt, 99, true, false},
            {"a dotted running version counts as build 0", "1.2.3", std::nullopt, 1, false, true},
            {"a running build that is no number", "dev", std::nullopt, 0, false, false},
            {"a negative build over no running build", "", std::nullopt, -1, false, false},
            {"put off", "100", 142, 142, false, false},
            {"put off, but mandatory", "100", 142, 142, true, true},
            {"newer than the one put off", "100", 142, 143, false, true},
            {"older than the one put off", "100", 142, 141, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpdateHarness harness(QString::fromLatin1(c.runningBuild));
        // Stored when the service already exists, so the service has to read the value later than
        // in its constructor.
        if (c.dismissed)
            harness.defaults.setValue(QStringLiteral("dismissedAppReleaseBuild"), *c.dismissed);
        harness.announce(c.build, {{QStringLiteral("mandatory"), c.mandatory}});
        ASSERT_TRUE(harness.check());
        EXPECT_EQ(harness.service->visibleRelease().has_value(), c.announced);
        EXPECT_EQ(harness.service->lastError(), std::nullopt);
    }
}

TEST(UpdateChecks, PuttingOffCoversThatBuildUntilANewerOneComes)
{
    UpdateHarness harness;
    harness.announce(142);
    ASSERT_TRUE(harness.check());
    ASSERT_TRUE(harness.service->visibleRelease());

    harness.service->dismissCurrentRelease();
    // No pass has run since the dismissal: the service withdraws the release itself.
    EXPECT_EQ(harness.service->visibleRelease(), std::nullopt);
    EXPECT_EQ(harness.defaults.value(QStringLiteral("dismissedAppReleaseBuild")).toLongLong(), 142);
    ASSERT_TRUE(harness.check());
    EXPECT_EQ(harness.service->visibleRelease(), std::nullopt) << "the same build stays put off";

    // The put-off outlives the service: it is the user's.
    harness.service = harness.makeService();
    // The new service has no release in memory, so it takes the stored 142 to keep this build
    // hidden.
    ASSERT_TRUE(harness.check());
    EXPECT_EQ(harness.service->visibleRelease(), std::nullopt);

    harness.announce(143);
    ASSERT_TRUE(harness.check());
    ASSERT_TRUE(harness.service->visibleRelease());
    EXPECT_EQ(harness.service->visibleRelease()->build, 143);

    // A mandatory release cannot be put off; without a release there is nothing to put off.
    harness.announce(150, {{QStringLiteral("mandatory"), true}});
    ASSERT_TRUE(harness.check());
    // Without effect here: 150 stays visible and the stored number stays 142.
    harness.service->dismissCurrentRelease();
    ASSERT_TRUE(harness.service->visibleRelease());
    EXPECT_EQ(harness.defaults.value(QStringLiteral("dismissedAppReleaseBuild")).toLongLong(), 142);
    harness.announce(100);
    ASSERT_TRUE(harness.check());
    // Build 100 was not announced, so there is no current release, and the stored 142 must not
    // drop to 100.
    harness.service->dismissCurrentRelease();
    EXPECT_EQ(harness.defaults.value(QStringLiteral("dismissedAppReleaseBuild")).toLongLong(), 142);
}

TEST(UpdateChecks, PollingRunsAPassAtOnceAndAgainAfterEachOne)
{
    // No pause between passes: the loop goes on after failed passes as after found ones.
    UpdateHarness harness(QStringLiteral("100"), std::chrono::milliseconds(0));
    harness.service->startPolling();
    // Read without running the event loop in between, so startPolling() itself has to set the
    // flag.
    EXPECT_TRUE(harness.service->isChecking()) << "the first pass starts at once";
    harness.service->startPolling();
    // No response is set yet, so each pass asks three addresses and fails; six requests make two
    // passes.
    ASSERT_TRUE(waitUntil([&] { return harness.requestLog().size() >= 6; }, 60000))
            << "two failed passes";
    EXPECT_EQ(harness.service->lastError(), u"暂时无法检查更新");
    harness.announce(201);
    ASSERT_TRUE(waitUntil([&] { return harness.service->visibleRelease().has_value(); }, 60000));
    // A pass that finds the release at the first address makes one request, so two more cannot
    // come from a single pass.
    const qsizetype asked = harness.requestLog().size();
    ASSERT_TRUE(waitUntil([&] { return harness.requestLog().size() >= asked + 2; }, 60000))
            << "polling goes on after a release was found";
}

TEST(UpdateChecks, ACheckDuringAPassIsTurnedAway)
{
    UpdateHarness harness;
    harness.announce(201);
    // Holding the responses keeps the first pass open, so the second checkNow() falls inside it.
    harness.site.hold();
    harness.service->checkNow();
    ASSERT_TRUE(waitUntil([&] { return harness.requestLog().size() == 1; }, 60000));
    // This call is dropped, not queued: a queued check would add a second request once the server
    // is released.
    harness.service->checkNow();
    harness.site.release();
    ASSERT_TRUE(waitUntil([&] { return !harness.service->isChecking(); }, 60000));
    EXPECT_EQ(harness.requestLog().size(), 1);
    EXPECT_TRUE(harness.service->visibleRelease());
}

TEST(UpdateChecks, WithoutAFeedNothingIsAsked)
{
    UpdateHarness harness(QStringLiteral("100"), std::chrono::milliseconds(0));
    harness.announce(201);
    const UpdateFeed none[]
            = {UpdateFeed{{}, {}},
               // A machine whose packages we cannot tell apart.
               UpdateFeed{harness.site.authority(), harness.second.authority(), {}}};
    for (const UpdateFeed &feed : none) {
        // The feed goes into the settings first, because the service made next is the one that has
        // to work with it.
        harness.settings.feed = feed;
        harness.service = harness.makeService();
        harness.service->startPolling();
        harness.service->checkNow();
        EXPECT_FALSE(harness.service->isChecking());
        // Long enough for passes to have gone out, had any started.
        ASSERT_TRUE(harness.jobs.waitForAll(std::chrono::minutes(1)));
        // Finished jobs may have queued events for this thread, so these are delivered before the
        // state is checked again.
        QCoreApplication::processEvents();
        EXPECT_FALSE(harness.service->isChecking());
        EXPECT_EQ(harness.service->lastError(), std::nullopt);
        EXPECT_EQ(harness.service->visibleRelease(), std::nullopt);
    }
    EXPECT_TRUE(harness.requestLog().isEmpty());
}

TEST(UpdateChecks, AFeedThatStaysSilentIsLoggedOnce)
{
    // Static because a message handler is a plain function pointer, so its lambda cannot capture.
    // The list outlives the test and is cleared in case it runs again.
    static QStringList lines;
    lines.clear();
    QLoggingCategory::setFilterRules(QStringLiteral("com.orsk.nimbra.updates.debug=true"));
    const QtMessageHandler previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext &context, const QString &message) {
                if (QByteArrayView(context.category) == "com.orsk.nimbra.updates")
                    lines.append(message);
            });
    {
        UpdateHarness harness;
        for (int pass = 0; pass < 4; ++pass)
            ASSERT_TRUE(harness.check());
        // Four failed passes, twelve requests in all, leave a single line.
        EXPECT_EQ(lines.size(), 1) << lines.join(u'\n').toStdString();
        harness.announce(201);
        ASSERT_TRUE(harness.check());
        harness.site.set(firstPath, ServedResponse{.status = 503});
        for (int pass = 0; pass < 4; ++pass)
            ASSERT_TRUE(harness.check());
        // Eight silent passes of three requests and one answered pass of one request make 25.
        EXPECT_EQ(harness.requestLog().size(), 8 * 3 + 1);
    }
    // The harness went out of scope first, so anything it logs while shutting down is still
    // counted.
    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QString());
    EXPECT_EQ(lines.size(), 2) << "once when it fell silent, once more after it answered again";
}
