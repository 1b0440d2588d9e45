/*
 * Gives the tests readable output for Qt values, a disposable environment and home folder, a
 * bounded wait and small file helpers. A scoped variable remembers what it replaced and puts it
 * back, and a scratch home holds one for each variable it redirects into its temporary folder.
 * Member order in that class matters: the variables are restored first, and the folder is removed
 * after them.
 */
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

#include <sys/stat.h>

QT_BEGIN_NAMESPACE
void PrintTo(const QString &value, std::ostream *os)
{
    *os << '"' << value.toStdString() << '"';
}

void PrintTo(const QByteArray &value, std::ostream *os)
{
    *os << '"' << value.toStdString() << '"';
}

void PrintTo(const QUuid &value, std::ostream *os)
{
    *os << value.toString().toStdString();
}

void PrintTo(const QUrl &value, std::ostream *os)
{
    *os << value.toString().toStdString();
}
QT_END_NAMESPACE

namespace nimbra::test {

// m_saved is read in the initialiser list, before the body changes the variable. An unset variable
// is kept as nullopt and a set but empty one as an empty value, so the destructor can tell the two
// apart.
ScopedEnvironmentVariable::ScopedEnvironmentVariable(const char *name,
                                                     std::optional<QByteArray> value)
    : m_name(name),
      m_saved(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt)
{
    if (value)
        qputenv(name, *value);
    else
        qunsetenv(name);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable()
{
    if (m_saved)
        qputenv(m_name.constData(), *m_saved);
    else
        qunsetenv(m_name.constData());
}

ScratchHome::ScratchHome()
{
    const QString root = m_dir.path();
    const QList<QPair<const char *, QString>> variables = {
            {"HOME", root},
            {"XDG_DATA_HOME", root + QStringLiteral("/.local/share")},
            {"XDG_CONFIG_HOME", root + QStringLiteral("/.config")},
            {"XDG_CACHE_HOME", root + QStringLiteral("/.cache")},
            {"XDG_RUNTIME_DIR", root + QStringLiteral("/run")},
    };
    // Each folder exists before a variable names it. mkpath leaves the mode to the umask, hence
    // the chmod to 0700 that follows for the runtime folder.
    for (const auto &[name, value] : variables) {
        QDir().mkpath(value);
        m_variables.push_back(
                std::make_unique<ScopedEnvironmentVariable>(name, QFile::encodeName(value)));
    }
    ::chmod(QFile::encodeName(root + QStringLiteral("/run")).constData(), 0700);
}

ScratchHome::~ScratchHome() = default;

QString ScratchHome::dataFolder() const
{
    return m_dir.path() + QStringLiteral("/.local/share/Nimbra");
}

bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    // A bound for a test that fails, never a limit under test: generous, so that a heavily
    // loaded machine does not fail a test that would pass.
    QDeadlineTimer deadline(qint64(timeoutMs) * 6);
    // The condition is tested before the deadline, so it runs at least once even with a timeout of
    // zero. The default of 5000 ms allows 30000 ms here.
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

int fileMode(const QString &path)
{
    // lstat describes a symbolic link itself, not its target.
    struct stat info { };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

} // namespace nimbra::test
