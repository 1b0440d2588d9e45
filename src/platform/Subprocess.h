#pragma once

#include "platform/Errors.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <tl/expected.hpp>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <sys/types.h>

namespace nimbra {

// How the child ended: an exit status, or a signal that killed it.
struct Termination {
    bool bySignal = false;
    int code = 0; // exit status, or the signal's number

    bool succeeded() const { return !bySignal && code == 0; }
    bool operator==(const Termination &) const = default;
};

// Where one of the child's standard streams goes.
struct Redirect {
    enum class Kind { nullDevice, inherit, file, descriptor, pipe };
    Kind kind = Kind::nullDevice;
    QString path; // file: created (mode 0600) or truncated, never through a link
    int descriptor = -1; // descriptor: an open descriptor of ours, left open

    static Redirect null() { return {}; }
    static Redirect inherit() { return {Kind::inherit}; }
    static Redirect toFile(const QString &path) { return {Kind::file, path}; }
    static Redirect toDescriptor(int fd) { return {Kind::descriptor, {}, fd}; }
    static Redirect pipe() { return {Kind::pipe}; }
};

// One child process: a program and its arguments (never a shell). The child inherits only its
// three standard streams, and leads a process group of its own, so that stopping it stops what it
// started as well. Unless it is a session of its own, it is killed when we die, even by SIGKILL,
// whichever thread started it. Safe to terminate from any thread: the child is never reaped behind
// our back, so neither its pid nor its group's id can have been reused by another process when we
// signal.
class Subprocess {
public:
    struct Options {
        QString program;
        QStringList arguments;
        QString workingDirectory; // empty: ours
        std::optional<QProcessEnvironment> environment; // absent: ours, unchanged
        Redirect standardInput = Redirect::null();
        Redirect standardOutput = Redirect::null();
        Redirect standardError = Redirect::null();
        // A session of its own: a service that outlives us, untouched by our terminal's signals
        // and left running when we quit or die.
        bool newSession = false;
        // How long the child has to end after SIGTERM before its whole group is killed.
        std::chrono::milliseconds terminationGrace{2000};
    };

    static tl::expected<std::shared_ptr<Subprocess>, FileSystemError> start(const Options &options);
    // A child still running is left to run (and reaped once it ends).
    ~Subprocess();
    Subprocess(const Subprocess &) = delete;
    Subprocess &operator=(const Subprocess &) = delete;

    pid_t pid() const;
    bool isRunning();
    // Signals the child's process group; nothing happens once the child has ended. SIGTERM and
    // SIGKILL ask it to stop: after SIGTERM the group is killed when the grace period has passed,
    // and whatever is left of the group when the child ends is killed with it, so no grandchild
    // outlives a stop and no wait for a child that ignores SIGTERM lasts without limit.
    void terminate(int signal = SIGTERM);
    Termination waitForExit();
    // Absent when the child still runs after `timeoutMs`.
    std::optional<Termination> waitForExit(int timeoutMs);

    // For quitting: every child of ours still running that is not a session of its own is asked
    // to stop, and what remains after `grace` is killed; waits for them to end, at most `grace`
    // and a moment for the kills. From then on no such child starts. True when all have ended.
    static bool stopAll(std::chrono::milliseconds grace);

    // Our ends of Redirect::pipe() streams (-1 otherwise); owned by this object until taken.
    int standardInputPipe() const { return m_stdinPipe; }
    int standardOutputPipe() const { return m_stdoutPipe; }
    int takeStandardInputPipe() { return std::exchange(m_stdinPipe, -1); }
    int takeStandardOutputPipe() { return std::exchange(m_stdoutPipe, -1); }

    struct Child; // what signalling and reaping share, kept while anyone may still signal or reap

private:
    Subprocess() = default;

    std::shared_ptr<Child> m_child;
    int m_stdinPipe = -1;
    int m_stdoutPipe = -1;
};

} // namespace nimbra
