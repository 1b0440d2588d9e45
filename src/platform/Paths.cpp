#include "platform/Paths.h"

#include <QDir>
#include <QStandardPaths>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbra::paths {

QString homeFolder()
{
    return QDir::homePath();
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
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && runtime.startsWith('/')) {
        folder = QString::fromLocal8Bit(runtime) + QStringLiteral("/nimbra");
    } else {
        QByteArray tmp = qgetenv("TMPDIR");
        if (tmp.isEmpty() || !tmp.startsWith('/'))
            tmp = "/tmp";
        folder = QString::fromLocal8Bit(tmp) + QStringLiteral("/nimbra-")
                + QString::number(::getuid());
    }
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

} // namespace nimbra::paths
