#pragma once

#include "platform/HttpClient.h"
#include "updates/AppRelease.h"
#include "updates/UpdateFeed.h"

#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace nimbra {

class JobPool;
class UserDefaults;

// Hands a finished installer to the desktop (its package installer, through the default handler
// for the file). The application itself never runs it.
using InstallerOpener = std::function<void(const QString &path)>;
InstallerOpener systemInstallerOpener();

struct UpdateSettings {
    UpdateFeed feed = UpdateFeed::standard();
    // This build's number as text; a text that is no whole number counts as build 0.
    QString runningBuild = buildNumber::runningText();
    // The pause between the end of one check and the start of the next.
    std::chrono::milliseconds checkInterval{1000};
    int checkIdleTimeoutMs = 4000; // per address
    qint64 maximumManifestBytes = 1024 * 1024; // a larger answer counts as a failed address
    int downloadIdleTimeoutMs = 30000;
    int downloadTotalTimeoutMs = 1800000;
    MonotonicClock clock; // the limits above are measured on it; empty: the steady clock
    QList<QSslCertificate> extraCaCertificates; // trusted besides the system's (tests)
};

// The update feature of one window: polls the release feed, announces a newer release that was
// not put off, and downloads its installer and hands it to the desktop.
//
// Checks: a pass asks the feed's addresses in order and takes the first answer that is 2xx, a
// manifest and acceptable; later addresses are not asked. A pass that found one clears lastError
// and announces the release when it is newer than this build and either mandatory or newer than
// the build last put off; a pass that found none sets lastError and leaves the announcement as it
// was. Polling runs a pass at once and the next one checkInterval after each pass ends, until the
// service goes; nothing backs off.
//
// Download: progress, then the installer file, handed to the opener. A download is not cancelled
// when the service goes (the file is still stored, but nothing is opened); the application's job
// pool stops it when quitting. Failures end in the published state, never in a report to the
// caller. Main thread only.
class AppUpdateService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isChecking READ isChecking NOTIFY isCheckingChanged)
    Q_PROPERTY(bool isDownloading READ isDownloading NOTIFY isDownloadingChanged)
    Q_PROPERTY(double downloadProgress READ downloadProgress NOTIFY downloadProgressChanged)
    Q_PROPERTY(QString downloadStatus READ downloadStatus NOTIFY downloadStatusChanged)
public:
    // The user default holding the build of the release last put off.
    static constexpr QStringView dismissedBuildKey = u"dismissedAppReleaseBuild";
    static constexpr QStringView checkFailedText = u"暂时无法检查更新";
    static constexpr QStringView connectingText = u"正在连接更新服务器…";
    static constexpr QStringView finishedText = u"下载完成，正在打开安装程序";
    static constexpr QStringView failedText = u"下载失败，请重试";

    // `jobs` and `defaults` must outlive the service; the jobs also outlive its downloads.
    AppUpdateService(JobPool &jobs, UserDefaults &defaults, InstallerOpener openInstaller,
                     UpdateSettings settings = {}, QObject *parent = nullptr);
    ~AppUpdateService() override;

    const std::optional<AppRelease> &visibleRelease() const { return m_visibleRelease; }
    bool isChecking() const { return m_isChecking; }
    const std::optional<QString> &lastError() const { return m_lastError; }
    bool isDownloading() const { return m_isDownloading; }
    double downloadProgress() const { return m_downloadProgress; }
    QString downloadStatus() const { return m_downloadStatus; }

    // Starts polling; later calls do nothing. The window calls it when it is first shown.
    void startPolling();
    // One pass, unless one is running. isChecking is true until it ends.
    void checkNow();
    // Puts the announced release off, unless it is mandatory: it and every release of the same
    // or a lower build stay unannounced.
    void dismissCurrentRelease();
    // Downloads the announced release's installer and hands it to the opener; does nothing
    // without an announced release or while a download runs.
    void downloadAndInstall();

signals:
    void visibleReleaseChanged();
    void isCheckingChanged();
    void lastErrorChanged();
    void isDownloadingChanged();
    void downloadProgressChanged();
    void downloadStatusChanged();

private:
    void runPass(std::function<void()> done);
    void finishPass(const std::optional<AppRelease> &found);
    bool shouldPresent(const AppRelease &release) const;
    void finishDownload(const std::optional<QString> &path);

    void setVisibleRelease(const std::optional<AppRelease> &release);
    void setIsChecking(bool checking);
    void setLastError(const std::optional<QString> &error);
    void setIsDownloading(bool downloading);
    void setDownloadProgress(double progress);
    void setDownloadStatus(const QString &status);

    JobPool &m_jobs;
    UserDefaults &m_defaults;
    InstallerOpener m_openInstaller;
    UpdateSettings m_settings;
    QTimer m_pollTimer;
    bool m_polling = false;
    // Lets the service's end stop a pass that is still asking.
    std::shared_ptr<HttpCancellation> m_passCancellation;
    quint64 m_downloadSerial = 0; // which download progress reports belong to

    std::optional<AppRelease> m_visibleRelease;
    bool m_isChecking = false;
    std::optional<QString> m_lastError;
    bool m_isDownloading = false;
    double m_downloadProgress = 0;
    QString m_downloadStatus;
};

} // namespace nimbra
