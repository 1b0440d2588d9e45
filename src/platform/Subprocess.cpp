#include "platform/Subprocess.h"

#include "platform/FileOps.h"
#include "platform/Log.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

extern char **environ;

namespace nimbra {

using Clock = std::chrono::steady_clock;

struct Subprocess::Child {
    pid_t pid = -1;
    int pidfd = -1;
    std::chrono::milliseconds grace{0};
    std::mutex mutex; // guards the fields below, and every signal and reap
    std::optional<Termination> termination;
    bool stopping = false; // asked to stop: what is left of its group goes when it ends
    std::optional<Clock::time_point> killAt; // when the group gets SIGKILL, if it still runs

    Child() = default;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child()
    {
        if (pidfd >= 0)
            ::close(pidfd);
    }
};

namespace {

using Child = Subprocess::Child;

// A moment for killed children to be reaped, beyond the grace period, when quitting.
constexpr std::chrono::milliseconds killedChildWait{1000};

// Called directly: the C library's own declarations of these are not usable from C++ everywhere.
int pidfdOpen(pid_t pid)
{
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfdSendSignal(int pidfd, int signal)
{
    return int(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// The children that quitting stops: not yet reaped, and not sessions of their own. Never
// destroyed, so that threads still reaping at exit find it intact.
struct Registry {
    std::mutex mutex;
    std::vector<std::shared_ptr<Child>> children;
    bool closed = false; // quitting: no such child starts any more
};

Registry &registry()
{
    static auto *instance = new Registry;
    return *instance;
}

void forget(const Child *child)
{
    Registry &all = registry();
    std::lock_guard lock(all.mutex);
    std::erase_if(all.children, [child](const auto &item) { return item.get() == child; });
}

// Sends the signal to the child's whole group. Callers hold the child's lock and have not reaped
// it, so its pid still names it (a zombie included), and the group's id cannot belong to another.
void signalGroup(Child &child, int signal)
{
    ::kill(-child.pid, signal);
    // A child that has left its group still gets the signal itself.
    if (::getpgid(child.pid) != child.pid)
        pidfdSendSignal(child.pidfd, signal);
}

Termination fromWaitInfo(const siginfo_t &info)
{
    if (info.si_code == CLD_EXITED)
        return {false, info.si_status};
    return {true, info.si_status};
}

// The termination once the child has ended, reaping it then; absent while it runs. Never blocks.
std::optional<Termination> reap(Child &child)
{
    std::lock_guard lock(child.mutex);
    if (child.termination)
        return child.termination;
    siginfo_t info{};
    int result;
    // Looked at without reaping first: while the ended child stays a zombie, its group's id is
    // still ours to signal.
    while ((result = ::waitid(P_PIDFD, id_t(child.pidfd), &info, WEXITED | WNOHANG | WNOWAIT)) != 0
           && errno == EINTR) { }
    if (result != 0) {
        // Reaped by someone else after all (SIGCHLD ignored): ended, how is unknown.
        child.termination = Termination{true, 0};
        forget(&child);
        return child.termination;
    }
    if (info.si_pid == 0)
        return std::nullopt;
    if (child.stopping)
        signalGroup(child, SIGKILL);
    siginfo_t reaped{};
    while (::waitid(P_PIDFD, id_t(child.pidfd), &reaped, WEXITED) != 0 && errno == EINTR) { }
    child.termination = fromWaitInfo(info);
    forget(&child);
    return child.termination;
}

// Waits until the child's pidfd reports its end, or the deadline passes. False on the deadline.
bool pollEnd(const Child &child, std::optional<Clock::time_point> deadline)
{
    pollfd ready{child.pidfd, POLLIN, 0};
    for (;;) {
        int timeout = -1;
        if (deadline) {
            const auto left
                    = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            timeout = int(std::max<std::chrono::milliseconds::rep>(0, left.count()));
        }
        const int result = ::poll(&ready, 1, timeout);
        if (result > 0)
            return true;
        if (result == 0)
            return false;
        if (errno != EINTR)
            return true; // nothing to wait on: let the reap find out
    }
}

std::optional<Termination> waitUntil(Child &child, std::optional<Clock::time_point> deadline)
{
    for (;;) {
        if (auto ended = reap(child))
            return ended;
        if (!pollEnd(child, deadline))
            return std::nullopt;
    }
}

// Kills the group once the deadline has passed, or as soon as the child ends (its leftovers).
void scheduleKill(const std::shared_ptr<Child> &child, Clock::time_point deadline)
{
    try {
        std::thread([child, deadline] {
            pollEnd(*child, deadline);
            std::lock_guard lock(child->mutex);
            if (!child->termination)
                signalGroup(*child, SIGKILL);
        }).detach();
    } catch (const std::system_error &) {
        // No thread for it: the group gets SIGKILL at once rather than perhaps never.
        qCWarning(lcPlatform) << "no thread to wait out a child's grace period; killing it";
        std::lock_guard lock(child->mutex);
        if (!child->termination)
            signalGroup(*child, SIGKILL);
    }
}

void stop(const std::shared_ptr<Child> &child, int signal, std::chrono::milliseconds grace)
{
    const auto deadline = Clock::now() + grace;
    {
        std::lock_guard lock(child->mutex);
        if (child->termination)
            return;
        if (signal == SIGTERM || signal == SIGKILL)
            child->stopping = true;
        signalGroup(*child, signal);
        // A shorter grace (quitting) overrides a longer one already running.
        if (signal != SIGTERM || (child->killAt && *child->killAt <= deadline))
            return;
        child->killAt = deadline;
    }
    scheduleKill(child, deadline);
}

// Owns the C strings an argv or envp points into.
struct CStrings {
    std::vector<QByteArray> storage;
    std::vector<char *> pointers;

    explicit CStrings(const QStringList &items)
    {
        storage.reserve(size_t(items.size()));
        for (const QString &item : items)
            storage.push_back(item.toLocal8Bit());
        for (QByteArray &item : storage)
            pointers.push_back(item.data());
        pointers.push_back(nullptr);
    }
};

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    std::vector<QByteArray> paths; // kept alive until the spawn
    std::vector<int> closeAfterSpawn;

    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        for (int fd : closeAfterSpawn)
            ::close(fd);
    }
};

// Arranges `target` (0, 1 or 2) in the child; returns our end of a pipe, or -1.
tl::expected<int, FileSystemError> arrange(SpawnSetup &setup, const Redirect &redirect, int target)
{
    switch (redirect.kind) {
    case Redirect::Kind::inherit: return -1;
    case Redirect::Kind::nullDevice:
        posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                         target == 0 ? O_RDONLY : O_WRONLY, 0);
        return -1;
    case Redirect::Kind::file: {
        setup.paths.push_back(QFile::encodeName(redirect.path));
        posix_spawn_file_actions_addopen(&setup.actions, target, setup.paths.back().constData(),
                                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
        return -1;
    }
    case Redirect::Kind::descriptor:
        posix_spawn_file_actions_adddup2(&setup.actions, redirect.descriptor, target);
        return -1;
    case Redirect::Kind::pipe: {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return tl::unexpected(fileSystemError("pipe", QString(), errno));
        const int childEnd = target == 0 ? ends[0] : ends[1];
        const int ourEnd = target == 0 ? ends[1] : ends[0];
        posix_spawn_file_actions_adddup2(&setup.actions, childEnd, target);
        setup.closeAfterSpawn.push_back(childEnd);
        return ourEnd;
    }
    }
    return -1;
}

bool isClosed()
{
    Registry &all = registry();
    std::lock_guard lock(all.mutex);
    return all.closed;
}

} // namespace

tl::expected<std::shared_ptr<Subprocess>, FileSystemError> Subprocess::start(const Options &options)
{
    if (!options.newSession && isClosed())
        return tl::unexpected(fileSystemError("spawn", options.program, ECANCELED));
    std::shared_ptr<Subprocess> process(new Subprocess);
    SpawnSetup setup;
    const Redirect *redirects[]
            = {&options.standardInput, &options.standardOutput, &options.standardError};
    int ourEnds[3] = {-1, -1, -1};
    for (int target = 0; target < 3; ++target) {
        auto end = arrange(setup, *redirects[target], target);
        if (!end) {
            for (int fd : ourEnds) {
                if (fd >= 0)
                    ::close(fd);
            }
            return tl::unexpected(end.error());
        }
        ourEnds[target] = *end;
    }
    process->m_stdinPipe = ourEnds[0];
    process->m_stdoutPipe = ourEnds[1];
    if (ourEnds[2] >= 0)
        ::close(ourEnds[2]); // a piped standard error is not offered; it would only block the child
    QByteArray workingDirectory;
    if (!options.workingDirectory.isEmpty()) {
        workingDirectory = QFile::encodeName(options.workingDirectory);
        posix_spawn_file_actions_addchdir_np(&setup.actions, workingDirectory.constData());
    }
    // Nothing of ours beyond the three streams: a descriptor that whoever launched us passed on,
    // or one opened without close-on-exec, is not the child's business.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    // The child starts with default signal handling and nothing blocked, whatever we set up.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.newSession) {
        flags |= POSIX_SPAWN_SETSID;
    } else {
        posix_spawnattr_setpgroup(&setup.attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&setup.attributes, flags);

    CStrings argv(QStringList{options.program} + options.arguments);
    std::optional<CStrings> envp;
    if (options.environment)
        envp.emplace(options.environment->toStringList());
    const QByteArray program = QFile::encodeName(options.program);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, program.constData(), &setup.actions, &setup.attributes,
                                    argv.pointers.data(), envp ? envp->pointers.data() : environ);
    if (error != 0)
        return tl::unexpected(fileSystemError("spawn", options.program, error));
    // The child cannot be reaped by anyone else, so its pid is still its own here.
    auto child = std::make_shared<Child>();
    child->pid = pid;
    child->grace = options.terminationGrace;
    child->pidfd = pidfdOpen(pid);
    if (child->pidfd < 0) {
        const int code = errno;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return tl::unexpected(fileSystemError("pidfd_open", options.program, code));
    }
    process->m_child = child;
    if (!options.newSession) {
        Registry &all = registry();
        std::unique_lock lock(all.mutex);
        if (all.closed) {
            // Quitting began while it started: it must not outlive us.
            lock.unlock();
            stop(child, SIGKILL, {});
            waitUntil(*child, std::nullopt);
            return tl::unexpected(fileSystemError("spawn", options.program, ECANCELED));
        }
        all.children.push_back(child);
    }
    return process;
}

Subprocess::~Subprocess()
{
    for (int fd : {m_stdinPipe, m_stdoutPipe}) {
        if (fd >= 0)
            ::close(fd);
    }
    if (!m_child || reap(*m_child))
        return;
    // Reap it once it ends, so that it never lingers as a zombie.
    try {
        std::thread([child = m_child] { waitUntil(*child, std::nullopt); }).detach();
    } catch (const std::system_error &) {
        qCWarning(lcPlatform) << "no thread to reap a child that still runs";
    }
}

pid_t Subprocess::pid() const
{
    return m_child->pid;
}

bool Subprocess::isRunning()
{
    return !reap(*m_child).has_value();
}

void Subprocess::terminate(int signal)
{
    stop(m_child, signal, m_child->grace);
}

Termination Subprocess::waitForExit()
{
    // The lock is held only to look and to reap, so terminate() from another thread gets through
    // while this waits.
    return *waitUntil(*m_child, std::nullopt);
}

std::optional<Termination> Subprocess::waitForExit(int timeoutMs)
{
    return waitUntil(*m_child, Clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs)));
}

bool Subprocess::stopAll(std::chrono::milliseconds grace)
{
    std::vector<std::shared_ptr<Child>> children;
    {
        Registry &all = registry();
        std::lock_guard lock(all.mutex);
        all.closed = true;
        children = all.children;
    }
    for (const auto &child : children)
        stop(child, SIGTERM, grace);
    const auto deadline = Clock::now() + grace + killedChildWait;
    bool ended = true;
    for (const auto &child : children)
        ended = waitUntil(*child, deadline).has_value() && ended;
    return ended;
}

} // namespace nimbra
