/*
 * Follows an installer from an announced release to the moment it is opened, using local servers,
 * a scratch home and a clock the tests can move. The usual order is to serve the installer,
 * announce a release with its checksum, let a check find it, then start the download and wait for
 * its end. The service shows status and progress, while the harness records what was opened and
 * lists the temporary files left behind. Failures, stalls, a service that goes away and a check
 * during the download are each tested against that path.
 */
#include "updates/AppUpdateService.h"
#include "updates/InstallerDownload.h"

#include "UpdateHarness.h"

#include <QFileInfo>

#include <algorithm>
#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

using namespace nimbra;
using namespace nimbra::test;

namespace {

// This product's package for this machine, about `size` bytes large.
QByteArray installerBytes(qsizetype size)
{
    return debianPackage(QStringLiteral("nimbra"), thisArchitecture(), size);
}

// The announced checksum must belong to the bytes served, or the download fails before the package
// is opened.
test::Changes checksumOf(const QByteArray &installer)
{
    return {{QStringLiteral("sha256"), sha256Hex(installer)}};
}

// Every status and progress the service published, in order.
struct DownloadLog {
    // Each slot reads the service's value at the moment of the signal, so states that pass quickly
    // are kept as well. The context object ends the connections when the log goes away. The slots
    // hold the log's address, so it must stay where it was made.
    explicit DownloadLog(AppUpdateService &service)
    {
        QObject::connect(&service, &AppUpdateService::downloadStatusChanged, &context,
                         [this, &service] { statuses.append(service.downloadStatus()); });
        QObject::connect(&service, &AppUpdateService::downloadProgressChanged, &context,
                         [this, &service] { progress.append(service.downloadProgress()); });
    }
    QObject context;
    QStringList statuses;
    QList<double> progress;
};

} // namespace

// The fraction is capped at 1, as 1200 of 1000 shows, and there is none when the expected size is
// zero or negative, because the size is then unknown. The percentage is cut off, not rounded:
// 0.999 shows 99%, so 100% cannot appear before the last byte is written.
TEST(InstallerDownload, ProgressIsTheWholePercentWrittenOfTheSizeKnown)
{
    struct Case {
        qint64 written, expected;
        std::optional<double> fraction;
        const char *status;
    };
    const Case cases[] = {
            {512, 1000, 0.512, "正在下载 51%"},
            {999, 1000, 0.999, "正在下载 99%"},
            {1000, 1000, 1.0, "正在下载 100%"},
            {1200, 1000, 1.0, "正在下载 100%"},
            {0, 1000, 0.0, "正在下载 0%"},
            {29, 100, 0.29, "正在下载 28%"}, // 0.29 × 100 is just below 29
            {57, 100, 0.57, "正在下载 56%"},
            {512, 0, std::nullopt, nullptr},
            {512, -1, std::nullopt, nullptr},
    };
    for (const Case &c : cases) {
        const auto fraction = installerDownload::fraction(c.written, c.expected);
        EXPECT_EQ(fraction, c.fraction) << c.written << " of " << c.expected;
        if (fraction) {
            EXPECT_EQ(installerDownload::progressStatus(*fraction), QString::fromUtf8(c.status));
        }
    }
}

// The same installer arrives with a length, without one, and through a redirect. In each case the
// stored file must equal the served bytes, be opened once and leave no partial file beside it.
// Only a known length may produce percentages.
TEST(InstallerDownload, StoresTheInstallerWithProgressAndHandsItOver)
{
    const QByteArray installer = installerBytes(3 * 1024 * 1024 + 17);
    ASSERT_FALSE(installer.isEmpty());
    struct Case {
        const char *name;
        bool knownLength;
        bool redirected = false;
    };
    const Case cases[] = {{"with its length", true},
                          {"without a length", false},
                          {"after a redirect with a body of its own", true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpdateHarness harness;
        const QByteArray servedPath
                = c.redirected ? QByteArray("/mirror/nimbra.deb") : installerPath;
        harness.site.set(servedPath,
                         ServedResponse{.body = installer, .omitContentLength = !c.knownLength});
        // The redirect has a body of its own, which must not end up in the stored file. The
        // comparison with the installer's bytes further down would show it.
        if (c.redirected) {
            harness.site.set(
                    installerPath,
                    ServedResponse{
                            .status = 302,
                            .headers
                            = {{"Location",
                                harness.site.url(QString::fromLatin1(servedPath)).toEncoded()}},
                            .body = "<html>moved</html>"});
        }
        harness.announce(201, checksumOf(installer));
        ASSERT_TRUE(harness.check());
        // The log starts after the check and before the download, so its first entry belongs to
        // the download.
        DownloadLog log(*harness.service);

        harness.service->downloadAndInstall();
        // The second call must neither start another download nor disturb the first. The request
        // count below shows this: the manifest and the installer make 2, and a redirect adds 1.
        harness.service->downloadAndInstall(); // a second tap while it runs
        EXPECT_TRUE(harness.service->isDownloading());
        EXPECT_EQ(harness.service->downloadStatus(), u"正在连接更新服务器…");
        ASSERT_TRUE(harness.downloadEnded());

        EXPECT_EQ(harness.site.requests().size(), c.redirected ? 3 : 2)
                << "one manifest, one download";
        // After a redirect this is the request for the new address, so the Accept header must
        // survive the redirect too.
        const ServedRequest download = harness.site.requests().last();
        EXPECT_EQ(download.header("Accept"), "application/octet-stream");
        EXPECT_EQ(harness.service->downloadProgress(), 1.0);
        EXPECT_EQ(harness.service->downloadStatus(), u"下载完成，正在打开安装程序");
        EXPECT_TRUE(harness.service->visibleRelease()) << "the card stays";
        ASSERT_EQ(harness.opened.size(), 1);
        const QString path = harness.opened.first();
        // The name must match the installer pattern and the file must lie directly in the download
        // folder. Together with the single entry listed there, this shows that the file was
        // brought to its final name before it was opened.
        EXPECT_TRUE(installerName.match(QFileInfo(path).fileName()).hasMatch())
                << path.toStdString();
        EXPECT_EQ(QFileInfo(path).absolutePath(), *installerDownload::folder());
        EXPECT_EQ(readAll(path), installer);
        EXPECT_EQ(harness.temporaryFiles(), QStringList{QFileInfo(path).fileName()})
                << "no partial file left";

        ASSERT_FALSE(log.statuses.isEmpty());
        EXPECT_EQ(log.statuses.first(), u"正在连接更新服务器…");
        EXPECT_EQ(log.statuses.last(), u"下载完成，正在打开安装程序");
        // Drops the first and last entries, the connecting and finished texts, and leaves what was
        // shown while bytes came in. With five entries, mid(1, 3) keeps the middle three.
        const QStringList between = log.statuses.mid(1, log.statuses.size() - 2);
        if (c.knownLength) {
            EXPECT_FALSE(between.isEmpty()) << "progress was reported";
            for (const QString &status : between)
                EXPECT_TRUE(status.startsWith(u"正在下载 ") && status.endsWith(u'%'))
                        << status.toStdString();
            // Progress must not go backwards while the bytes arrive. The last entry is left out of
            // this comparison; the final value of 1.0 is checked on the service above.
            EXPECT_TRUE(std::is_sorted(log.progress.begin(), log.progress.end() - 1));
        } else {
            EXPECT_TRUE(between.isEmpty()) << "no size, no progress";
        }
    }
}

// Whatever goes wrong, the visible result is the same: progress back at zero, the retry text,
// nothing opened, no file left, and the card still there. The cases cover the server's answer, the
// transfer, the checksum and the contents of the package.
TEST(InstallerDownload, AFailedDownloadOpensNothingAndLeavesNothing)
{
    const QByteArray installer = installerBytes(64 * 1024);
    const QString otherArchitecture
            = thisArchitecture() == u"arm64" ? QStringLiteral("amd64") : QStringLiteral("arm64");
    // Packages that are not this product's for this machine, served with their own checksums.
    const QByteArray otherProduct = debianPackage(QStringLiteral("nimbra-tools"));
    const QByteArray otherMachine = debianPackage(QStringLiteral("nimbra"), otherArchitecture);
    const QByteArray everyMachine = debianPackage(QStringLiteral("nimbra"), QStringLiteral("all"));
    // Begins with the signature of an ar archive, the container of a Debian package, but only
    // filler follows. Looking at the first bytes alone would not be enough to refuse it.
    const QByteArray noPackage = QByteArray("!<arch>\n") + QByteArray(4096, 'x');
    ASSERT_FALSE(otherProduct.isEmpty() || otherMachine.isEmpty() || everyMachine.isEmpty());
    struct Case {
        const char *name;
        ServedResponse response;
        QString checksum; // empty: the served body's
    };
    // The early end is made by announcing twice the real length and sending the installer once;
    // the server's own length header is left out so that the two do not clash. For the last four
    // cases the checksum is left empty, which stands for the served body's own.
    const Case cases[] = {
            {"404", ServedResponse{.status = 404, .body = "<html>not found</html>"},
             sha256Hex(installer)},
            {"500 without a body", ServedResponse{.status = 500}, sha256Hex(installer)},
            {"a checksum that does not match", ServedResponse{.body = installer},
             sha256Hex(installer + "x")},
            {"a connection that ends early",
             ServedResponse{.headers
                            = {{"Content-Length", QByteArray::number(installer.size() * 2)}},
                            .body = installer,
                            .omitContentLength = true},
             sha256Hex(installer)},
            {"another product's package", ServedResponse{.body = otherProduct}, {}},
            {"a package for another architecture", ServedResponse{.body = otherMachine}, {}},
            {"a package for every architecture", ServedResponse{.body = everyMachine}, {}},
            {"no package at all", ServedResponse{.body = noPackage}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpdateHarness harness;
        harness.site.set(installerPath, c.response);
        // With a matching checksum, the wrong packages can be refused only for what they contain.
        // A mismatch would make those cases pass without the package ever being looked at.
        harness.announce(201,
                         {{QStringLiteral("sha256"),
                           c.checksum.isEmpty() ? sha256Hex(c.response.body) : c.checksum}});
        ASSERT_TRUE(harness.check());

        harness.service->downloadAndInstall();
        ASSERT_TRUE(harness.downloadEnded());
        EXPECT_EQ(harness.service->downloadProgress(), 0.0);
        EXPECT_EQ(harness.service->downloadStatus(), u"下载失败，请重试");
        EXPECT_TRUE(harness.opened.isEmpty());
        EXPECT_TRUE(harness.temporaryFiles().isEmpty())
                << harness.temporaryFiles().join(u' ').toStdString();
        EXPECT_TRUE(harness.service->visibleRelease()) << "the card stays for another try";
    }
}

// The server sends about two fifths of the installer and then goes silent. The limit is reached by
// moving the harness's clock, not by waiting, so the test need not sit through the real time.
TEST(InstallerDownload, AStalledDownloadFailsOnceTheLimitPasses)
{
    const QByteArray installer = installerBytes(100 * 1000);
    UpdateHarness harness;
    // Only the stall limit: moving the clock on must not reach the limit on the whole download.
    harness.settings.downloadTotalTimeoutMs = 0;
    // The service is built anew so that it takes up the changed limit.
    harness.service = harness.makeService();
    // Adding 4 before dividing by 5 rounds up. A size of 100003 gives 200010 / 5 = 40002 bytes, or
    // 0.400008 of the whole; rounding down to 40001 would give 0.39999 and show 39%.
    const qsizetype sent = (installer.size() * 2 + 4) / 5; // just over 40%
    harness.site.set(installerPath, ServedResponse{.body = installer, .stallAfterBytes = sent});
    harness.announce(201, checksumOf(installer));
    ASSERT_TRUE(harness.check());

    harness.service->downloadAndInstall();
    // Everything the server sent has arrived; then the clock passes the stall limit.
    const double arrived = double(sent) / double(installer.size());
    // Comparing doubles exactly works here because the progress is the same quotient, bytes
    // written over size expected. Waiting for this value shows that the client has stored all the
    // bytes sent before the clock is touched.
    ASSERT_TRUE(waitUntil([&] { return harness.service->downloadProgress() == arrived; }, 60000));
    EXPECT_EQ(harness.service->downloadStatus(), u"正在下载 40%");
    EXPECT_TRUE(harness.service->isDownloading());
    // The client may still take note of the last bytes after the clock moved, so the clock moves
    // on by the stall limit until the silence is seen; no byte comes any more.
    ASSERT_TRUE(waitUntil(
            [&] {
                harness.now += 30000;
                return !harness.service->isDownloading();
            },
            120000));
    EXPECT_EQ(harness.service->downloadStatus(), u"下载失败，请重试");
    EXPECT_TRUE(harness.opened.isEmpty());
    EXPECT_TRUE(harness.temporaryFiles().isEmpty());

    // The next try starts afresh.
    harness.site.set(installerPath, ServedResponse{.body = installer});
    harness.service->downloadAndInstall();
    ASSERT_TRUE(harness.downloadEnded());
    EXPECT_EQ(harness.opened.size(), 1);
}

// No check has run, so there is no release to fetch. The call must return without a status text, a
// running state or a request to the server.
TEST(InstallerDownload, NothingToDownloadWithoutAnAnnouncedRelease)
{
    UpdateHarness harness;
    harness.service->downloadAndInstall();
    EXPECT_FALSE(harness.service->isDownloading());
    EXPECT_EQ(harness.service->downloadStatus(), QString());
    EXPECT_TRUE(harness.site.requests().isEmpty());
}

// The download runs as a job that does not depend on the service staying alive. It still stores
// the installer under its final name, but opening it is the service's part, and that no longer
// happens.
TEST(InstallerDownload, ADownloadOutlivesItsServiceButOpensNothing)
{
    const QByteArray installer = installerBytes(64 * 1024);
    UpdateHarness harness;
    harness.site.set(installerPath, ServedResponse{.body = installer});
    harness.announce(201, checksumOf(installer));
    ASSERT_TRUE(harness.check());

    harness.site.hold();
    harness.service->downloadAndInstall();
    // The second request is the download itself, after the manifest. Waiting for it makes sure
    // that the service goes away while the transfer is under way, not before it began.
    ASSERT_TRUE(waitUntil([&] { return harness.site.requests().size() == 2; }, 60000));
    harness.service.reset();
    harness.site.release();
    // There is no service left to ask whether the download ended, so the test waits for the jobs
    // themselves.
    ASSERT_TRUE(harness.jobs.waitForAll(std::chrono::minutes(2)));
    const QStringList files = harness.temporaryFiles();
    ASSERT_EQ(files.size(), 1);
    EXPECT_TRUE(installerName.match(files.first()).hasMatch());
    EXPECT_TRUE(harness.opened.isEmpty());
}

// The card and the running download are separate: a check may take the card away, but the user has
// already asked for this installer, so it is still opened.
TEST(InstallerDownload, APassDuringADownloadMayRemoveTheCardButTheInstallerStillOpens)
{
    const QByteArray installer = installerBytes(64 * 1024);
    UpdateHarness harness;
    harness.site.set(installerPath, ServedResponse{.body = installer});
    harness.announce(201, checksumOf(installer));
    ASSERT_TRUE(harness.check());

    // The download waits at the server while a pass finds nothing newer.
    harness.site.hold();
    harness.service->downloadAndInstall();
    ASSERT_TRUE(waitUntil([&] { return harness.site.requests().size() == 2; }, 60000));
    // The check now gets a 404 from the first address and build 100 from the second host. That is
    // no update, so build 201 is no longer announced.
    harness.second.set(secondPath, ServedResponse{.body = manifest(100)});
    harness.site.set(firstPath, ServedResponse{.status = 404});
    harness.service->checkNow();
    harness.site.release();
    // The end of the check is awaited by itself, since the check and the download may finish in
    // either order. The card must be gone before the download's result is looked at.
    ASSERT_TRUE(waitUntil([&] { return !harness.service->isChecking(); }, 60000));
    EXPECT_EQ(harness.service->visibleRelease(), std::nullopt);
    ASSERT_TRUE(harness.downloadEnded());
    EXPECT_EQ(harness.opened.size(), 1);
}

// Covers where the installer is stored, who may read it and what is cleared away. Older installers
// and partial files are removed by their names, while other files in the same folder stay, even
// though they are just as old.
TEST(InstallerDownload, WaitsInThePrivateCacheFolderAndReplacesOlderInstallers)
{
    const QByteArray installer = installerBytes(64 * 1024);
    struct Case {
        const char *name;
        bool cacheHomeSet;
        bool folderExists; // already there, open to others
    };
    const Case cases[] = {{"in $XDG_CACHE_HOME", true, false},
                          {"in ~/.cache", false, false},
                          {"in a folder that was open to others", true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpdateHarness harness;
        // Declared after the harness and therefore destroyed before it: the harness's value comes
        // back first, and then the harness can restore what was there before the test.
        std::optional<ScopedEnvironmentVariable> unset;
        if (!c.cacheHomeSet)
            unset.emplace("XDG_CACHE_HOME", std::nullopt);
        const QString cache = c.cacheHomeSet ? qEnvironmentVariable("XDG_CACHE_HOME")
                                             : harness.home.path() + QStringLiteral("/.cache");
        const QString folder = cache + QStringLiteral("/nimbra");
        // What was there before: two installers of earlier downloads, and what is not ours to
        // remove.
        const QStringList older = {QStringLiteral("Nimbra-Update-OLD.deb"),
                                   QStringLiteral("Nimbra-Update-CRASHED.deb.part")};
        const QStringList others
                = {QStringLiteral("notes.txt"), QStringLiteral("models/tiny-sd/model.bin")};
        if (c.folderExists) {
            ASSERT_TRUE(QDir().mkpath(folder));
            // The mode is set explicitly because mkpath depends on the umask. Starting from 0755,
            // the later check for 0700 shows that the download closes an existing folder to others
            // instead of leaving its mode alone.
            ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
        }
        for (const QString &name : older + others) {
            // Creates the parent of each entry, which for the model file means two folders below
            // the cache folder. writeAll creates no folders and reports no error, so without this
            // the nested file would be missing.
            QDir().mkpath(QFileInfo(folder + u'/' + name).absolutePath());
            writeAll(folder + u'/' + name, "old");
            // Written long before this download.
            const struct timeval past[2] = {{1577836800, 0}, {1577836800, 0}};
            ASSERT_EQ(::utimes(QFile::encodeName(folder + u'/' + name).constData(), past), 0);
        }

        harness.site.set(installerPath, ServedResponse{.body = installer});
        harness.announce(201, checksumOf(installer));
        ASSERT_TRUE(harness.check());
        harness.service->downloadAndInstall();
        ASSERT_TRUE(harness.downloadEnded());
        ASSERT_EQ(harness.opened.size(), 1);
        const QString path = harness.opened.first();
        EXPECT_EQ(QFileInfo(path).absolutePath(), folder);
        // Only the owner may enter the folder, and only the owner may read or write the installer.
        EXPECT_EQ(fileMode(folder), 0700);
        EXPECT_EQ(fileMode(path), 0600);
        EXPECT_EQ(readAll(path), installer);
        for (const QString &name : older)
            EXPECT_FALSE(QFileInfo::exists(folder + u'/' + name)) << name.toStdString();
        // Reading the contents back shows that these files were neither removed nor rewritten, the
        // one in the nested folder included.
        for (const QString &name : others)
            EXPECT_EQ(readAll(folder + u'/' + name), "old") << name.toStdString();
        const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
        EXPECT_FALSE(path.startsWith(runtime + u'/')) << "not in memory";
    }
}
