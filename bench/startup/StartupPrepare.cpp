// Makes the home that bench/startup starts Nimbra in (HOME and XDG_* come from the caller, inside
// a D-Bus session with an unlocked keyring): a workspace at the storage limits, the managed
// runtime project with a Python environment, an owner registered with the account service (the
// session in the keyring, where the app restores it from) and the first-run setup done. The
// account service this tool started is stopped when it ends; the app starts its own.
#include "account/AccountSyncController.h"
#include "platform/JobPool.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "runtime/RuntimeLocator.h"
#include "support/WorkspaceAtTheLimits.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <csignal>
#include <functional>

using namespace nimbra;

namespace {

bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

int fail(const char *what)
{
    std::fprintf(stderr, "bench_startup_prepare: %s\n", what);
    return 1;
}

// The environment a user's install makes: the system Python and the project's command line.
bool makeEnvironment(const QString &root)
{
    const QString bin = root + QStringLiteral("/.venv/bin");
    QDir().mkpath(bin);
    QFile::link(QStringLiteral("/usr/bin/python3"), bin + QStringLiteral("/python"));
    QFile launcher(bin + QStringLiteral("/nimbra"));
    if (!launcher.open(QIODevice::WriteOnly))
        return false;
    launcher.write("#!/usr/bin/python3\nimport sys\nsys.path.insert(0, \""
                   + QFile::encodeName(root + QStringLiteral("/src"))
                   + "\")\nfrom nimbra.cli import main\nsys.exit(main())\n");
    launcher.close();
    return launcher.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);

    const QString data = paths::dataFolder();
    if (!WorkspacePersistenceStore(data).save(bench::workspaceAtTheLimits()))
        return fail("cannot write the workspace");
    const RuntimeLocator locator(RuntimeLocator::applicationLayout());
    const auto project = locator.prepareManagedProject();
    if (!project || !makeEnvironment(*project))
        return fail("cannot prepare the runtime project");

    AccountSyncOptions options;
    options.hubListenHost = QStringLiteral("127.0.0.1");
    options.accountHubProjectRoot = [locator] { return locator.resolvedAccountHubProjectRoot(); };
    JobPool jobs;
    qint64 hub = 0;
    {
        AccountSyncController account(
                KeyringStore(QString::fromLatin1(KeyringStore::defaultService), libsecretBackend()),
                jobs, options);
        account.startAccountHub();
        waitUntil([&] { return !account.isHubStarting(); }, 20000);
        hub = account.hubProcessID();
        if (!account.isHubRunning() || hub == 0)
            return fail("the account service did not start (is port 8766 taken?)");
        account.setPasswordDraft(QStringLiteral("bench startup password"));
        std::optional<bool> signedIn;
        account.registerAccount([&](bool result) { signedIn = result; });
        waitUntil([&] { return signedIn.has_value(); }, 20000);
        if (!signedIn.value_or(false))
            return fail("the owner could not be registered");
    }
    // The controller stopped the service it launched.
    waitUntil([hub] { return ::kill(pid_t(hub), 0) != 0; }, 10000);

    UserDefaults::shared().setValue(QStringLiteral("hasCompletedFirstRunSetupV2"), true);
    return 0;
}
