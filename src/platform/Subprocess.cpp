#include "platform/Subprocess.h"

#include "platform/FileOps.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

extern char **environ;

namespace nimbra {

namespace {

// Called directly: the C library's own declarations of these are not usable from C++ everywhere.
int pidfdOpen(pid_t pid)
{
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfdSendSignal(int pidfd, int signal)
{
    return int(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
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

Termination fromWaitInfo(const siginfo_t &info)
{
    if (info.si_code == CLD_EXITED)
        return {false, info.si_status};
    return {true, info.si_status};
}

} // namespace

tl::expected<std::shared_ptr<Subprocess>, FileSystemError> Subprocess::start(const Options &options)
{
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
    // The child starts with default signal handling and nothing blocked, whatever we set up.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.newSession)
        flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&setup.attributes, flags);

    CStrings argv(QStringList{options.program} + options.arguments);
    std::optional<CStrings> envp;
    if (options.environment)
        envp.emplace(options.environment->toStringList());
    const QByteArray program = QFile::encodeName(options.program);
    const int error
            = ::posix_spawn(&process->m_pid, program.constData(), &setup.actions, &setup.attributes,
                            argv.pointers.data(), envp ? envp->pointers.data() : environ);
    if (error != 0)
        return tl::unexpected(fileSystemError("spawn", options.program, error));
    // The child cannot be reaped by anyone else, so its pid is still its own here.
    process->m_pidfd = pidfdOpen(process->m_pid);
    if (process->m_pidfd < 0) {
        const int code = errno;
        ::kill(process->m_pid, SIGKILL);
        ::waitpid(process->m_pid, nullptr, 0);
        return tl::unexpected(fileSystemError("pidfd_open", options.program, code));
    }
    return process;
}

Subprocess::~Subprocess()
{
    for (int fd : {m_stdinPipe, m_stdoutPipe}) {
        if (fd >= 0)
            ::close(fd);
    }
    if (m_pidfd >= 0) {
        // A child still running is left to run; reap it later so it never lingers as a zombie.
        if (!reap(false)) {
            std::thread([pidfd = m_pidfd] {
                siginfo_t info{};
                ::waitid(P_PIDFD, id_t(pidfd), &info, WEXITED);
                ::close(pidfd);
            }).detach();
            return;
        }
        ::close(m_pidfd);
    }
}

std::optional<Termination> Subprocess::reap(bool block)
{
    std::lock_guard lock(m_mutex);
    if (m_termination)
        return m_termination;
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PIDFD, id_t(m_pidfd), &info, WEXITED | (block ? 0 : WNOHANG)) == 0)
            break;
        if (errno != EINTR)
            return std::nullopt;
    }
    if (info.si_pid == 0)
        return std::nullopt;
    m_termination = fromWaitInfo(info);
    return m_termination;
}

bool Subprocess::isRunning()
{
    return !reap(false).has_value();
}

void Subprocess::terminate(int signal)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_termination)
            return;
    }
    pidfdSendSignal(m_pidfd, signal);
}

Termination Subprocess::waitForExit()
{
    // Waiting without the lock lets terminate() from another thread get through meanwhile.
    pollfd ready{m_pidfd, POLLIN, 0};
    while (::poll(&ready, 1, -1) < 0 && errno == EINTR) { }
    return reap(true).value_or(Termination{true, 0});
}

std::optional<Termination> Subprocess::waitForExit(int timeoutMs)
{
    pollfd ready{m_pidfd, POLLIN, 0};
    int result;
    while ((result = ::poll(&ready, 1, timeoutMs)) < 0 && errno == EINTR) { }
    if (result == 0)
        return std::nullopt;
    return reap(true);
}

} // namespace nimbra
