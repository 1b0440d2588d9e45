/*
 * Runs update checks and installer downloads as jobs and publishes their results on the service's
 * own thread. A check copies its settings into a request, asks the feed on a job, and returns
 * through finishPass, which updates the error and the announced release before it ends the
 * checking state. A download starts from the announced release, reports progress through a relay
 * and ends in finishDownload. The isChecking and isDownloading flags keep each kind of work to one
 * at a time.
 */
#include "updates/AppUpdateService.h"

#include "platform/JobPool.h"
#include "platform/Notify.h"
#include "platform/UserDefaults.h"
#include "updates/InstallerDownload.h"
#include "updates/UpdatesLog.h"

#include <QDesktopServices>
#include <QUrl>

namespace nimbra {

namespace {

// All that a pass needs, held by value, so the job never reads the service's members from another
// thread.
struct PassRequest {
    QList<QUrl> endpoints;
    QString platform;
    int idleTimeoutMs = 0;
    qint64 maximumBytes = 0;
    MonotonicClock clock;
    QList<QSslCertificate> extraCaCertificates;
};

// Both fields may be empty: a pass stopped before its first answer has neither a release nor a
// problem to tell.
struct PassOutcome {
    std::optional<AppRelease> release;
    QStringList problems; // why each address asked gave none
};

// The first acceptable release the addresses give, asked in order; runs on a job.
PassOutcome askFeed(const PassRequest &pass, const HttpCancellation &cancellation,
                    const JobStop &stop)
{
    PassOutcome outcome;
    for (const QUrl &url : pass.endpoints) {
        // Checked before each address, so a stopped pass does not go on to the next one after its
        // current request fails.
        if (cancellation.isCancelled() || stop.isRequested())
            return outcome;
        HttpRequest request;
        request.url = url;
        request.headers = {{"Accept", "application/json"}};
        request.idleTimeoutMs = pass.idleTimeoutMs;
        request.maximumBodyBytes = pass.maximumBytes;
        request.redirects = RedirectPolicy::followHttpsOnly;
        request.useSystemProxy = true;
        request.extraCaCertificates = pass.extraCaCertificates;
        request.clock = pass.clock;
        // Capturing `stop` by reference works because send returns its answer before this function
        // goes on.
        request.stopRequested = [&stop] { return stop.isRequested(); };
        const auto answer = HttpClient::send(request, &cancellation);
        const QString host = url.host();
        if (!answer) {
            outcome.problems.append(host + QStringLiteral(": no answer, ") + answer.error().detail);
            continue;
        }
        if (answer->status < 200 || answer->status > 299) {
            outcome.problems.append(host + QStringLiteral(": status ")
                                    + QString::number(answer->status));
            continue;
        }
        auto release = AppRelease::decode(answer->body);
        if (!release) {
            outcome.problems.append(host + QStringLiteral(": no manifest, ")
                                    + release.error().reason);
            continue;
        }
        // A well-formed manifest for another platform counts as a failed address, and the next one
        // is asked.
        if (!release->isAcceptable(pass.platform)) {
            outcome.problems.append(host + QStringLiteral(": manifest not accepted"));
            continue;
        }
        outcome.release = std::move(*release);
        return outcome;
    }
    return outcome;
}

} // namespace

InstallerOpener systemInstallerOpener()
{
    return [](const QString &path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
}

AppUpdateService::AppUpdateService(JobPool &jobs, UserDefaults &defaults,
                                   InstallerOpener openInstaller, UpdateSettings settings,
                                   QObject *parent)
    : QObject(parent),
      m_jobs(jobs),
      m_defaults(defaults),
      m_openInstaller(std::move(openInstaller)),
      m_settings(std::move(settings))
{
    // Single shot, because the pass's completion starts the timer again; a slow pass therefore
    // delays the next instead of overlapping it.
    m_pollTimer.setSingleShot(true);
    connect(&m_pollTimer, &QTimer::timeout, this,
            [this] { runPass([this] { m_pollTimer.start(m_settings.checkInterval); }); });
}

AppUpdateService::~AppUpdateService()
{
    // Reaches only a running check; a download has no such handle here.
    if (m_passCancellation)
        m_passCancellation->cancel();
}

void AppUpdateService::startPolling()
{
    // Without a feed of our own there is nothing to ask, and nothing is asked in its place.
    if (m_polling || !m_settings.feed.isConfigured())
        return;
    m_polling = true;
    runPass([this] { m_pollTimer.start(m_settings.checkInterval); });
}

void AppUpdateService::checkNow()
{
    runPass({});
}

void AppUpdateService::runPass(std::function<void()> done)
{
    // `done` runs even when no pass is started. If the timer fires during a pass begun by
    // checkNow, this is what arms it again; without it polling would end there.
    if (m_isChecking || !m_settings.feed.isConfigured()) {
        if (done)
            done();
        return;
    }
    setIsChecking(true);
    PassRequest pass{m_settings.feed.endpoints(),
                     m_settings.feed.platform,
                     m_settings.checkIdleTimeoutMs,
                     m_settings.maximumManifestBytes,
                     m_settings.clock,
                     m_settings.extraCaCertificates};
    // Shared with the job, so the object still exists for a job that outlasts the service.
    auto cancellation = std::make_shared<HttpCancellation>();
    m_passCancellation = cancellation;
    whenDone(m_jobs.run([pass = std::move(pass), cancellation](const JobStop &stop) {
        return askFeed(pass, *cancellation, stop);
    }),
             this, [this, done = std::move(done)](const PassOutcome &outcome) {
                 m_passCancellation.reset();
                 // Said once when the feed stops answering, not on every pass while it stays so.
                 if (!outcome.release && !m_lastError)
                     qCInfo(lcUpdates).noquote()
                             << QStringLiteral("the release feed gave no release: ")
                                     + outcome.problems.join(QStringLiteral("; "));
                 finishPass(outcome.release);
                 if (done)
                     done();
             });
}

void AppUpdateService::finishPass(const std::optional<AppRelease> &found)
{
    if (!found) {
        setLastError(checkFailedText.toString());
    } else {
        setLastError(std::nullopt);
        // A release that should not be presented also withdraws an earlier announcement.
        setVisibleRelease(shouldPresent(*found) ? found : std::nullopt);
    }
    // Cleared last, so whoever reacts to the end of a check sees the new error and release. Until
    // then, a checkNow called from one of the earlier signals does nothing.
    setIsChecking(false);
}

// With build 7 running and build 9 put off, build 9 is presented only if mandatory and build 10 in
// either case; build 7 is not presented even when mandatory.
bool AppUpdateService::shouldPresent(const AppRelease &release) const
{
    const qint64 running = buildNumber::parse(m_settings.runningBuild).value_or(0);
    if (release.build <= running)
        return false;
    if (release.mandatory)
        return true;
    const QVariant stored = m_defaults.value(dismissedBuildKey.toString());
    bool ok = false;
    const qint64 dismissed = stored.toLongLong(&ok);
    // A missing or non-numeric stored value counts as 0, as if nothing had been put off.
    return (ok ? dismissed : 0) < release.build;
}

void AppUpdateService::dismissCurrentRelease()
{
    if (!m_visibleRelease || m_visibleRelease->mandatory)
        return;
    // The build is stored before the release is cleared, since it is read from that release.
    m_defaults.setValue(dismissedBuildKey.toString(), m_visibleRelease->build);
    setVisibleRelease(std::nullopt);
}

void AppUpdateService::downloadAndInstall()
{
    if (!m_visibleRelease || m_isDownloading)
        return;
    // The request copies what it needs, so a later check may replace or withdraw the announced
    // release while the download runs.
    installerDownload::Request request{QUrl(m_visibleRelease->downloadURL, QUrl::StrictMode),
                                       m_visibleRelease->sha256,
                                       AppRelease::packageName.toString(),
                                       AppRelease::architectureOf(m_visibleRelease->platform),
                                       m_settings.downloadIdleTimeoutMs,
                                       m_settings.downloadTotalTimeoutMs,
                                       m_settings.clock,
                                       m_settings.extraCaCertificates};
    setIsDownloading(true);
    setDownloadProgress(0);
    setDownloadStatus(connectingText.toString());

    // Tells this download's reports from those of an earlier one.
    const quint64 serial = ++m_downloadSerial;
    // Each report reaches the main thread on its own, in order, and only while the service lives.
    const auto report = [relay = Relay(this), this, serial](double fraction) {
        relay.post([this, serial, fraction] {
            // Drops reports that arrive late: one from download 1 after download 2 has started
            // fails on the serial, and one arriving after the download ended fails on the flag.
            // Otherwise it could overwrite the final status.
            if (serial != m_downloadSerial || !m_isDownloading)
                return;
            setDownloadProgress(fraction);
            setDownloadStatus(installerDownload::progressStatus(fraction));
        });
    };
    whenDone(m_jobs.run([request = std::move(request), report](const JobStop &stop) {
        const auto file
                = installerDownload::run(request, report, [&stop] { return stop.isRequested(); });
        // The reason for a failure is dropped here; finishDownload learns only that there is no
        // file.
        return file ? std::optional(*file) : std::nullopt;
    }),
             this, [this](const std::optional<QString> &path) { finishDownload(path); });
}

// Either outcome clears isDownloading, so downloadAndInstall can run again. The announced release
// is left alone, which allows a retry after a failure.
void AppUpdateService::finishDownload(const std::optional<QString> &path)
{
    if (!path) {
        setIsDownloading(false);
        setDownloadProgress(0);
        setDownloadStatus(failedText.toString());
        return;
    }
    setIsDownloading(false);
    setDownloadProgress(1);
    setDownloadStatus(finishedText.toString());
    // Without an opener the download still ends as finished, and the file stays at its path.
    if (m_openInstaller)
        m_openInstaller(*path);
}

// This and the setters below pair each published member with its change signal; assigning a member
// directly would leave listeners with the old value.
void AppUpdateService::setVisibleRelease(const std::optional<AppRelease> &release)
{
    assignAndNotify(this, m_visibleRelease, release, &AppUpdateService::visibleReleaseChanged);
}

void AppUpdateService::setIsChecking(bool checking)
{
    assignAndNotify(this, m_isChecking, checking, &AppUpdateService::isCheckingChanged);
}

void AppUpdateService::setLastError(const std::optional<QString> &error)
{
    assignAndNotify(this, m_lastError, error, &AppUpdateService::lastErrorChanged);
}

void AppUpdateService::setIsDownloading(bool downloading)
{
    assignAndNotify(this, m_isDownloading, downloading, &AppUpdateService::isDownloadingChanged);
}

void AppUpdateService::setDownloadProgress(double progress)
{
    assignAndNotify(this, m_downloadProgress, progress, &AppUpdateService::downloadProgressChanged);
}

void AppUpdateService::setDownloadStatus(const QString &status)
{
    assignAndNotify(this, m_downloadStatus, status, &AppUpdateService::downloadStatusChanged);
}

} // namespace nimbra
