#pragma once

#include "platform/Errors.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <tl/expected.hpp>

#include <memory>
#include <mutex>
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

// One child process: a program and its arguments (never a shell). Safe to terminate from any
// thread: the signal goes through a process descriptor, so it can never reach a reused pid.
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
        // A session of its own: a service that outlives us, untouched by our terminal's signals.
        bool newSession = false;
    };

    static tl::expected<std::shared_ptr<Subprocess>, FileSystemError> start(const Options &options);
    ~Subprocess();
    Subprocess(const Subprocess &) = delete;
    Subprocess &operator=(const Subprocess &) = delete;

    pid_t pid() const { return m_pid; }
    bool isRunning();
    // SIGTERM (or another signal); nothing happens once the child has ended.
    void terminate(int signal = 15);
    Termination waitForExit();
    // Absent when the child still runs after `timeoutMs`.
    std::optional<Termination> waitForExit(int timeoutMs);

    // Our ends of Redirect::pipe() streams (-1 otherwise); owned by this object until taken.
    int standardInputPipe() const { return m_stdinPipe; }
    int standardOutputPipe() const { return m_stdoutPipe; }
    int takeStandardInputPipe() { return std::exchange(m_stdinPipe, -1); }
    int takeStandardOutputPipe() { return std::exchange(m_stdoutPipe, -1); }

private:
    Subprocess() = default;
    std::optional<Termination> reap(bool block);

    pid_t m_pid = -1;
    int m_pidfd = -1;
    int m_stdinPipe = -1;
    int m_stdoutPipe = -1;
    std::mutex m_mutex; // guards m_termination and the reaping
    std::optional<Termination> m_termination;
};

} // namespace nimbra
