#pragma once

#include "platform/JobPool.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "support/LocalHttpServer.h"
#include "support/TestSupport.h"
#include "updates/AppUpdateService.h"
#include "updates/InstallerDownload.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

namespace nimbra::test {

// Keys of a manifest to change; an undefined value removes the key.
using Changes = QList<QPair<QString, QJsonValue>>;

// A checksum for manifests whose installer is never fetched.
inline const QString anyChecksum = QString(64, u'0');

// A manifest of this machine's platform for `build`, with the changes given.
inline QByteArray manifest(qint64 build, const Changes &changes = {},
                           const QString &downloadURL = QStringLiteral("https://127.0.0.1/x.deb"))
{
    QJsonObject object{{QStringLiteral("schemaVersion"), 1},
                       {QStringLiteral("platform"), AppRelease::thisPlatform()},
                       {QStringLiteral("version"), QStringLiteral("2.4")},
                       {QStringLiteral("build"), build},
                       {QStringLiteral("minimumSystem"), QStringLiteral("Debian 12")},
                       {QStringLiteral("mandatory"), false},
                       {QStringLiteral("title"), QStringLiteral("Nimbra 春季更新")},
                       {QStringLiteral("notes"), QStringLiteral("修复若干问题")},
                       {QStringLiteral("downloadURL"), downloadURL},
                       {QStringLiteral("publishedAt"), QStringLiteral("2025-03-01")},
                       {QStringLiteral("sha256"), anyChecksum}};
    for (const auto &[key, value] : changes) {
        if (value.isUndefined())
            object.remove(key);
        else
            object.insert(key, value);
    }
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

inline QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The Debian architecture of this machine, as the feed is asked for it.
inline QString thisArchitecture()
{
    return AppRelease::architectureOf(AppRelease::thisPlatform());
}

// A real Debian package made by dpkg-deb: `package` for `architecture`, with one uncompressed
// file of `payloadBytes` bytes (so that the package is about that large).
inline QByteArray debianPackage(const QString &package = QStringLiteral("nimbra"),
                                const QString &architecture = thisArchitecture(),
                                qsizetype payloadBytes = 1024)
{
    QTemporaryDir dir;
    const QString tree = dir.filePath(QStringLiteral("tree"));
    QDir().mkpath(tree + QStringLiteral("/DEBIAN"));
    QDir().mkpath(tree + QStringLiteral("/usr/share/") + package);
    QFile control(tree + QStringLiteral("/DEBIAN/control"));
    if (!control.open(QIODevice::WriteOnly))
        return {};
    control.write(QStringLiteral("Package: %1\nVersion: 2.4.0\nArchitecture: %2\n"
                                 "Maintainer: Nimbra <nimbra@localhost>\nDescription: test\n")
                          .arg(package, architecture)
                          .toUtf8());
    control.close();
    QFile payload(tree + QStringLiteral("/usr/share/") + package + QStringLiteral("/payload"));
    if (!payload.open(QIODevice::WriteOnly))
        return {};
    QByteArray bytes(payloadBytes, Qt::Uninitialized);
    for (qsizetype i = 0; i < payloadBytes; ++i)
        bytes[i] = char((i * 131 + i / 977) & 0xff);
    payload.write(bytes);
    payload.close();
    const QString deb = dir.filePath(QStringLiteral("package.deb"));
    QProcess build;
    build.start(QStringLiteral("dpkg-deb"),
                {QStringLiteral("--root-owner-group"), QStringLiteral("-Znone"),
                 QStringLiteral("--build"), tree, deb});
    if (!build.waitForFinished(120000) || build.exitCode() != 0)
        return {};
    QFile made(deb);
    return made.open(QIODevice::ReadOnly) ? made.readAll() : QByteArray();
}

// Answers by path, from a table the test changes as it goes; every request is logged in the
// order it came, across servers sharing one log.
class FeedServer {
public:
    struct Log {
        std::mutex mutex;
        QList<QByteArray> requests; // "<name> <target>"
    };

    FeedServer(QByteArray name, std::shared_ptr<Log> log)
        : m_name(std::move(name)),
          m_log(std::move(log)),
          m_server([this](const ServedRequest &request) { return answer(request); }, true)
    { }

    void set(const QByteArray &target, ServedResponse response)
    {
        std::lock_guard lock(m_mutex);
        m_responses[target] = std::move(response);
    }
    QString authority() const
    {
        return QStringLiteral("127.0.0.1:") + QString::number(m_server.port());
    }
    QUrl url(const QString &path) const { return m_server.url(path); }
    QSslCertificate certificate() const { return m_server.certificate(); }
    QList<ServedRequest> requests() const { return m_server.requests(); }

    // Holds every answer until release() (to keep a download in flight for as long as a test
    // needs).
    void hold()
    {
        std::lock_guard lock(m_mutex);
        m_held = true;
    }
    void release()
    {
        {
            std::lock_guard lock(m_mutex);
            m_held = false;
        }
        m_released.notify_all();
    }

private:
    ServedResponse answer(const ServedRequest &request)
    {
        {
            std::lock_guard lock(m_log->mutex);
            m_log->requests.append(m_name + ' ' + request.target);
        }
        std::unique_lock lock(m_mutex);
        m_released.wait(lock, [this] { return !m_held; });
        const auto found = m_responses.find(request.target);
        if (found == m_responses.end())
            return ServedResponse{.status = 404, .body = "not here"};
        return found->second;
    }

    QByteArray m_name;
    std::shared_ptr<Log> m_log;
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_held = false;
    std::map<QByteArray, ServedResponse> m_responses;
    LocalHttpServer m_server; // last: it answers through the members above
};

inline const QByteArray firstPath
        = "/api/v1/releases/latest?platform=" + AppRelease::thisPlatform().toLatin1();
inline const QByteArray secondPath
        = "/v1/releases/latest?platform=" + AppRelease::thisPlatform().toLatin1();
inline const QByteArray thirdPath = "/legacy/downloads/release-manifest.json";
inline const QByteArray installerPath = "/downloads/nimbra.deb";

// A service against two local feed hosts, with a scratch home, its own defaults and jobs, a clock
// that moves only when the test moves it, and an opener that records what it was given.
struct UpdateHarness {
    explicit UpdateHarness(QString runningBuild = QStringLiteral("100"),
                           std::chrono::milliseconds checkInterval = std::chrono::hours(1))
        : site("site", log), second("second", log)
    {
        settings.feed = UpdateFeed{site.authority(), second.authority()};
        settings.runningBuild = std::move(runningBuild);
        settings.checkInterval = checkInterval;
        settings.clock = [this] { return now.load(); };
        settings.extraCaCertificates = {site.certificate()};
        service = makeService();
    }

    ~UpdateHarness()
    {
        service.reset();
        site.release();
        second.release();
    }

    std::unique_ptr<AppUpdateService> makeService()
    {
        return std::make_unique<AppUpdateService>(
                jobs, defaults, [this](const QString &path) { opened.append(path); }, settings);
    }

    QUrl installerUrl() const { return site.url(QString::fromLatin1(installerPath)); }

    // Serves `body` as the first address's manifest.
    void announce(qint64 build, const Changes &changes = {})
    {
        site.set(firstPath,
                 ServedResponse{.body = manifest(build, changes, installerUrl().toString())});
    }

    // Runs one pass to its end.
    bool check()
    {
        service->checkNow();
        return waitUntil([&] { return !service->isChecking(); }, 60000);
    }

    bool downloadEnded()
    {
        return waitUntil([&] { return !service->isDownloading(); }, 120000);
    }

    QList<QByteArray> requestLog()
    {
        std::lock_guard lock(log->mutex);
        return log->requests;
    }

    // The files in the folder where installers wait.
    QStringList temporaryFiles() const
    {
        const auto folder = installerDownload::folder();
        return folder ? QDir(*folder).entryList(QDir::Files) : QStringList();
    }

    ScratchHome home;
    UserDefaults defaults{home.filePath(QStringLiteral("Nimbra.conf"))};
    std::shared_ptr<FeedServer::Log> log = std::make_shared<FeedServer::Log>();
    FeedServer site;
    FeedServer second;
    std::atomic<qint64> now{0};
    UpdateSettings settings;
    QStringList opened;
    JobPool jobs;
    std::unique_ptr<AppUpdateService> service;
};

inline const QRegularExpression installerName(
        QStringLiteral("^Nimbra-Update-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\.deb$"));

} // namespace nimbra::test
