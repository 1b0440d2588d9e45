#include "platform/Paths.h"

#include "platform/Log.h"

#include <QDir>
#include <QStandardPaths>

#include <atomic>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbra::paths {

namespace {

QString absoluteFromEnvironment(const char *name)
{
    const QByteArray value = qgetenv(name);
    if (value.isEmpty() || !value.startsWith('/'))
        return {};
    return QString::fromLocal8Bit(value);
}

// Makes `folder` (its parent must exist) or takes the one there, when it is a real folder of
// ours; then makes it private.
tl::expected<QString, FileSystemError> claimPrivateFolder(const QString &folder)
{
    const QByteArray native = QFile::encodeName(folder);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return tl::unexpected(fileSystemError("mkdir", folder, errno));
    struct stat info { };
    if (::lstat(native.constData(), &info) != 0)
        return tl::unexpected(fileSystemError("lstat", folder, errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return tl::unexpected(fileSystemError("check", folder, EPERM));
    if ((info.st_mode & 07777) != 0700 && ::chmod(native.constData(), 0700) != 0)
        return tl::unexpected(fileSystemError("chmod", folder, errno));
    return folder;
}

// The user's own cache folder, created (0700) when missing; an existing one is left as it is.
tl::expected<QString, FileSystemError> cacheFolder()
{
    QString cache = absoluteFromEnvironment("XDG_CACHE_HOME");
    if (cache.isEmpty())
        cache = homeFolder() + QStringLiteral("/.cache");
    struct stat info { };
    if (::stat(QFile::encodeName(cache).constData(), &info) == 0)
        return cache;
    if (!QDir().mkpath(cache))
        return tl::unexpected(fileSystemError("mkdir", cache, errno));
    ::chmod(QFile::encodeName(cache).constData(), 0700);
    return cache;
}

} // namespace

QString homeFolder()
{
    return QDir::homePath();
}

namespace {

// A variable that is set and not empty, with a leading "~" taken as the home folder.
QString folderVariable(const char *name)
{
    const QString value = qEnvironmentVariable(name);
    if (value == u"~" || value.startsWith(QStringLiteral("~/")))
        return homeFolder() + value.mid(1);
    return value;
}

} // namespace

QString huggingFaceHubFolder()
{
    if (QString cache = folderVariable("HF_HUB_CACHE"); !cache.isEmpty())
        return cache;
    if (const QString home = folderVariable("HF_HOME"); !home.isEmpty())
        return home + QStringLiteral("/hub");
    return homeFolder() + QStringLiteral("/.cache/huggingface/hub");
}

QString dataFolder()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = homeFolder();
    return base + QStringLiteral("/Nimbra");
}

tl::expected<QString, FileSystemError> privateTempFolder()
{
    QString folder;
    if (const QString runtime = absoluteFromEnvironment("XDG_RUNTIME_DIR"); !runtime.isEmpty()) {
        folder = runtime + QStringLiteral("/nimbra");
    } else {
        QString tmp = absoluteFromEnvironment("TMPDIR");
        if (tmp.isEmpty())
            tmp = QStringLiteral("/tmp");
        folder = tmp + QStringLiteral("/nimbra-") + QString::number(::getuid());
    }
    auto claimed = claimPrivateFolder(folder);
    if (claimed)
        return claimed;
    // Refusing a folder that someone else holds (or a link in its place) is right, but must not
    // leave us without any: one in the user's own cache folder takes its place.
    auto cache = cacheFolder();
    if (!cache)
        return claimed;
    auto fallback = claimPrivateFolder(*cache + QStringLiteral("/nimbra-tmp"));
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
        qCWarning(lcPlatform).noquote()
                << QStringLiteral("the private temporary folder could not be used (")
                        + claimed.error().message() + u')'
                << (fallback ? "; using one in the cache folder instead"
                             : "; nor one in the cache folder");
    }
    return fallback ? fallback : claimed;
}

tl::expected<QString, FileSystemError> privateCacheFolder()
{
    auto cache = cacheFolder();
    if (!cache)
        return cache;
    return claimPrivateFolder(*cache + QStringLiteral("/nimbra"));
}

} // namespace nimbra::paths
