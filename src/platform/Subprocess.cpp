#include "platform/Subprocess.h"

#include "platform/FileOps.h"
#include "platform/Log.h"

#include "platform/FunctionRef.h"

#include <QFile>
#include <QScopeGuard>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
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

// One standard stream of the child, as the child sets it up.
struct StreamPlan {
    Redirect::Kind kind = Redirect::Kind::nullDevice;
    const char *path = nullptr; // file
    int descriptor = -1; // descriptor, or the child's end of a pipe
};

// Everything the child does between fork and exec, prepared beforehand: after a fork of a
// threaded process the child may not allocate, so it only reads this and makes system calls.
struct ChildPlan {
    const char *program = nullptr;
    char *const *argv = nullptr;
    char *const *envp = nullptr;
    const char *workingDirectory = nullptr;
    StreamPlan streams[3];
    bool newSession = false;
    pid_t parent = -1; // a child that is not a session of its own dies with it
    int errorPipe = -1; // close-on-exec: the child writes errno here when it cannot exec
    rlim_t descriptorLimit = 1024;
};

[[noreturn]] void failInChild(const ChildPlan &plan, int code)
{
    while (::write(plan.errorPipe, &code, sizeof code) < 0 && errno == EINTR) { }
    ::_exit(127);
}

// Points `target` at `fd` and closes `fd`; fails the child on an error.
void moveTo(const ChildPlan &plan, int fd, int target)
{
    if (fd < 0)
        failInChild(plan, errno);
    if (fd != target) {
        if (::dup2(fd, target) < 0)
            failInChild(plan, errno);
        ::close(fd);
    }
}

void closeDescriptorsFrom(const ChildPlan &plan, unsigned first, unsigned last)
{
    if (first > last)
        return;
    if (::syscall(SYS_close_range, first, last, 0) == 0)
        return;
    for (rlim_t fd = first; fd <= last && fd < plan.descriptorLimit; ++fd)
        ::close(int(fd));
}

// The child's side of start(): async-signal-safe calls only.
[[noreturn]] void runChild(const ChildPlan &plan)
{
    // Default handling for every signal before anything could raise one; all are still blocked.
    struct sigaction defaults { };
    defaults.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number)
        ::sigaction(number, &defaults, nullptr);
    if (plan.newSession ? ::setsid() < 0 : ::setpgid(0, 0) != 0)
        failInChild(plan, errno);
    if (!plan.newSession) {
        // Ends with us, however we end: killed, we cannot stop it ourselves. We may have died
        // already, before it could ask.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            failInChild(plan, errno);
        if (::getppid() != plan.parent)
            ::_exit(127);
    }
    for (int target = 0; target < 3; ++target) {
        const StreamPlan &stream = plan.streams[target];
        switch (stream.kind) {
        case Redirect::Kind::inherit: break;
        case Redirect::Kind::nullDevice:
            moveTo(plan, ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY), target);
            break;
        case Redirect::Kind::file:
            moveTo(plan,
                   ::open(stream.path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode_t(0600)),
                   target);
            break;
        case Redirect::Kind::descriptor:
        case Redirect::Kind::pipe:
            if (stream.descriptor == target) {
                const int flags = ::fcntl(target, F_GETFD);
                if (flags < 0 || ::fcntl(target, F_SETFD, flags & ~FD_CLOEXEC) != 0)
                    failInChild(plan, errno);
            } else if (::dup2(stream.descriptor, target) < 0) {
                failInChild(plan, errno);
            }
            break;
        }
    }
    if (plan.workingDirectory && ::chdir(plan.workingDirectory) != 0)
        failInChild(plan, errno);
    // Nothing of ours beyond the three streams: a descriptor that whoever launched us passed on,
    // or one opened without close-on-exec, is not the child's business. The error pipe goes at
    // exec.
    closeDescriptorsFrom(plan, 3, unsigned(plan.errorPipe) - 1);
    closeDescriptorsFrom(plan, unsigned(plan.errorPipe) + 1, ~0U);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.program, plan.argv, plan.envp);
    failInChild(plan, errno);
}

// Forks and execs the child; its pid, or the error of a step before exec.
tl::expected<pid_t, int> forkChild(ChildPlan plan)
{
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0)
        return tl::unexpected(errno);
    // Above the standard streams, which the child replaces (they may be closed in us).
    if (errorPipe[1] < 3) {
        const int moved = ::fcntl(errorPipe[1], F_DUPFD_CLOEXEC, 3);
        const int code = errno;
        ::close(errorPipe[1]);
        if (moved < 0) {
            ::close(errorPipe[0]);
            return tl::unexpected(code);
        }
        errorPipe[1] = moved;
    }
    plan.errorPipe = errorPipe[1];
    // No handler of ours may run in the child before it has reset them.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0)
        runChild(plan);
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(errorPipe[1]);
    if (pid < 0) {
        ::close(errorPipe[0]);
        return tl::unexpected(forkError);
    }
    int code = 0;
    ssize_t got;
    while ((got = ::read(errorPipe[0], &code, sizeof code)) < 0 && errno == EINTR) { }
    ::close(errorPipe[0]);
    if (got == ssize_t(sizeof code)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
        return tl::unexpected(code);
    }
    return pid;
}

// The thread every child is forked from. A child that dies with us gets its signal when the
// thread that forked it ends, not only the process, so that thread must live as long as we do;
// the worker threads that start most children come and go.
class SpawnThread {
public:
    static void run(FunctionRef<void()> job)
    {
        static SpawnThread *instance = create();
        if (!instance) {
            job();
            return;
        }
        instance->perform(job);
    }

private:
    struct Request {
        FunctionRef<void()> job;
        bool done = false;
    };

    static SpawnThread *create()
    {
        auto *spawner = new SpawnThread; // never destroyed: the thread outlives every caller
        try {
            std::thread([spawner] { spawner->loop(); }).detach();
        } catch (const std::system_error &) {
            qCWarning(lcPlatform) << "no thread to start children from; they end with their "
                                     "starting thread";
            delete spawner;
            return nullptr;
        }
        return spawner;
    }

    void perform(FunctionRef<void()> job)
    {
        Request request{job};
        std::unique_lock lock(m_mutex);
        m_queue.push_back(&request);
        m_wake.notify_all();
        m_wake.wait(lock, [&] { return request.done; });
    }

    [[noreturn]] void loop()
    {
        // Signals for the process go to other threads.
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return !m_queue.empty(); });
            Request *request = m_queue.front();
            m_queue.pop_front();
            lock.unlock();
            request->job();
            lock.lock();
            request->done = true;
            m_wake.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Request *> m_queue;
};

// Arranges `target` (0, 1 or 2) in the child; returns our end of a pipe, or -1.
tl::expected<int, FileSystemError> arrange(StreamPlan &plan, std::vector<int> &closeAfterStart,
                                           const Redirect &redirect, int target,
                                           const QByteArray &path)
{
    plan.kind = redirect.kind;
    switch (redirect.kind) {
    case Redirect::Kind::inherit:
    case Redirect::Kind::nullDevice: return -1;
    case Redirect::Kind::file: plan.path = path.constData(); return -1;
    case Redirect::Kind::descriptor: plan.descriptor = redirect.descriptor; return -1;
    case Redirect::Kind::pipe: {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return tl::unexpected(fileSystemError("pipe", QString(), errno));
        plan.descriptor = target == 0 ? ends[0] : ends[1];
        closeAfterStart.push_back(plan.descriptor);
        return target == 0 ? ends[1] : ends[0];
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
    ChildPlan plan;
    std::vector<int> closeAfterStart;
    const auto closeChildEnds = qScopeGuard([&] {
        for (int fd : closeAfterStart)
            ::close(fd);
    });
    const Redirect *redirects[]
            = {&options.standardInput, &options.standardOutput, &options.standardError};
    QByteArray paths[3];
    int ourEnds[3] = {-1, -1, -1};
    for (int target = 0; target < 3; ++target) {
        if (redirects[target]->kind == Redirect::Kind::file)
            paths[target] = QFile::encodeName(redirects[target]->path);
        auto end = arrange(plan.streams[target], closeAfterStart, *redirects[target], target,
                           paths[target]);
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
        plan.workingDirectory = workingDirectory.constData();
    }
    CStrings argv(QStringList{options.program} + options.arguments);
    std::optional<CStrings> envp;
    if (options.environment)
        envp.emplace(options.environment->toStringList());
    const QByteArray program = QFile::encodeName(options.program);
    plan.program = program.constData();
    plan.argv = argv.pointers.data();
    plan.envp = envp ? envp->pointers.data() : environ;
    plan.newSession = options.newSession;
    plan.parent = ::getpid();
    if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        plan.descriptorLimit = limit.rlim_cur;

    tl::expected<pid_t, int> forked = tl::unexpected(0);
    SpawnThread::run([&] { forked = forkChild(plan); });
    if (!forked)
        return tl::unexpected(fileSystemError("spawn", options.program, forked.error()));
    const pid_t pid = *forked;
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
