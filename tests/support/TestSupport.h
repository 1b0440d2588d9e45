#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

// Readable failures for Qt types.
QT_BEGIN_NAMESPACE
void PrintTo(const QString &value, std::ostream *os);
void PrintTo(const QByteArray &value, std::ostream *os);
void PrintTo(const QUuid &value, std::ostream *os);
void PrintTo(const QUrl &value, std::ostream *os);
QT_END_NAMESPACE

namespace nimbra::test {

// Sets (or, given nothing, unsets) one environment variable for the life of the object.
class ScopedEnvironmentVariable {
public:
    ScopedEnvironmentVariable(const char *name, std::optional<QByteArray> value);
    ~ScopedEnvironmentVariable();
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable &) = delete;
    ScopedEnvironmentVariable &operator=(const ScopedEnvironmentVariable &) = delete;

private:
    QByteArray m_name;
    std::optional<QByteArray> m_saved;
};

// A scratch home for one test: HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and
// XDG_RUNTIME_DIR point into a fresh folder, restored when the object goes away.
class ScratchHome {
public:
    ScratchHome();
    ~ScratchHome();
    ScratchHome(const ScratchHome &) = delete;
    ScratchHome &operator=(const ScratchHome &) = delete;

    QString path() const { return m_dir.path(); }
    QString dataFolder() const;
    QString filePath(const QString &relative) const { return m_dir.filePath(relative); }

private:
    QTemporaryDir m_dir;
    std::vector<std::unique_ptr<ScopedEnvironmentVariable>> m_variables;
};

// Runs the event loop until `condition` holds or `timeoutMs` passes.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 5000);

QByteArray readAll(const QString &path);
void writeAll(const QString &path, const QByteArray &bytes);
int fileMode(const QString &path); // permission bits, -1 when missing

} // namespace nimbra::test
