/*
 * Decides which local capabilities work by trying them out. checkAll() first looks for the
 * project's entry point, then asks three doctor subcommands for a JSON verdict, imports the voice
 * packages in the project's Python, and looks for the native model files. The child processes go
 * through runProbe(), which bounds each with the same time limit. Failures of any kind are folded
 * into `unavailable`, so callers get no reason.
 */
#include "runtime/ModelCapabilityChecker.h"

#include "platform/FileOps.h"
#include "platform/JsonReader.h"
#include "platform/Subprocess.h"
#include "voice/LocalSpeechController.h"

#include <QFile>

#include <unistd.h>

namespace nimbra {

namespace {

// Starts the probe and waits for it within the limit. Absent when it could not be started or did
// not end in time; an overrunning child is stopped (its group killed after the grace period) and
// reaped before this returns.
std::optional<Termination> runProbe(const Subprocess::Options &options,
                                    std::chrono::milliseconds limit)
{
    auto started = Subprocess::start(options);
    if (!started)
        return std::nullopt;
    const std::shared_ptr<Subprocess> process = *started;
    // The limit is narrowed to an int of milliseconds, so it has to stay below about 24 days.
    if (auto ended = process->waitForExit(int(limit.count())))
        return ended;
    process->terminate();
    // Waits without a limit, so the child has ended before the caller removes its output file.
    process->waitForExit();
    return std::nullopt;
}

} // namespace

ModelCapabilityChecker::ModelCapabilityChecker(std::chrono::milliseconds probeTimeLimit)
    : m_probeTimeLimit(probeTimeLimit)
{ }

// Without the entry point nothing is probed, and even voice and native, which do not use it, are
// reported unavailable. The probes run in sequence, so the time limit applies to each one: with 60
// seconds, four hanging children take at least four minutes.
CapabilityStatuses ModelCapabilityChecker::checkAll(const QString &projectRoot) const
{
    const QString executable = projectRoot + QStringLiteral("/.venv/bin/nimbra");
    if (!files::isExecutableFile(executable))
        return unavailableStatuses();
    CapabilityStatuses statuses;
    statuses.insert(LocalCapability::assistant,
                    checkDoctor(executable, projectRoot, QStringLiteral("open-doctor")));
    statuses.insert(LocalCapability::reasoning,
                    checkDoctor(executable, projectRoot, QStringLiteral("math-doctor")));
    statuses.insert(LocalCapability::vision,
                    checkDoctor(executable, projectRoot, QStringLiteral("vision-doctor")));
    statuses.insert(LocalCapability::voice, checkVoiceRuntime(projectRoot));
    statuses.insert(LocalCapability::native, checkNativeArtifacts(projectRoot));
    return statuses;
}

// Ready needs three things together: the command ends in time, it succeeds, and its output is a
// JSON object whose "ready" is true. The output goes to a private file instead of a pipe, so the
// child cannot block on a full pipe while this thread just waits for it.
CapabilityReadiness ModelCapabilityChecker::checkDoctor(const QString &executable,
                                                        const QString &projectRoot,
                                                        const QString &command) const
{
    constexpr auto unavailable = CapabilityReadiness::unavailable;
    auto output = files::createPrivateTempFile(QStringLiteral("nimbra-doctor-"),
                                               QStringLiteral(".json"), 0600);
    if (!output)
        return unavailable;
    // Whatever happens from here on, the file goes (the descriptor closes with `output`).
    const QByteArray outputPath = QFile::encodeName(output->path);
    // Holds a reference, so `outputPath` must be declared before it: locals are destroyed in
    // reverse order, and the path is then still alive when the file is unlinked.
    struct Remove {
        const QByteArray &path;
        ~Remove() { ::unlink(path.constData()); }
    } remove{outputPath};

    Subprocess::Options options;
    options.program = executable;
    options.arguments = {command};
    options.workingDirectory = projectRoot;
    options.standardOutput = Redirect::toDescriptor(output->fd.get());
    options.standardError = Redirect::null();
    const auto termination = runProbe(options, m_probeTimeLimit);
    // The close comes first in the condition so that it happens whatever the probe's result.
    // release() gives up ownership beforehand, or `output` would close the same descriptor number
    // a second time. A failed close can report a lost write, so it counts as a failure.
    if (::close(output->fd.release()) != 0 || !termination || !termination->succeeded())
        return unavailable;

    const auto bytes = files::readFile(output->path);
    if (!bytes)
        return unavailable;
    // The whole output must be one object: a log line before it, an array, 1 or "true" fail.
    const auto ready = json::decodeObject<bool>(*bytes, [](json::Value &root) {
        std::optional<bool> ready;
        json::readObject(root, "doctor report", json::lenient("ready", ready));
        return ready;
    });
    // Text that does not decode and an object without a usable "ready" both end as an empty
    // optional, which does not equal true.
    return ready.value_or(std::nullopt) == true ? CapabilityReadiness::ready : unavailable;
}

// Importing the packages shows that they are installed and loadable; the printed word is discarded
// and the exit status decides. The speech model is checked separately, and after a failed import
// that check is not reached.
CapabilityReadiness ModelCapabilityChecker::checkVoiceRuntime(const QString &projectRoot) const
{
    const QString python = projectRoot + QStringLiteral("/.venv/bin/python");
    if (!files::isExecutableFile(python))
        return CapabilityReadiness::unavailable;
    Subprocess::Options options;
    options.program = python;
    options.arguments
            = {QStringLiteral("-c"), QStringLiteral("import mlx_audio, misaki; print('ready')")};
    options.workingDirectory = projectRoot;
    options.standardOutput = Redirect::null();
    options.standardError = Redirect::null();
    const auto termination = runProbe(options, m_probeTimeLimit);
    return termination && termination->succeeded() && LocalSpeechController::modelIsDownloaded()
            ? CapabilityReadiness::ready
            : CapabilityReadiness::unavailable;
}

// Checks that both files can be read, not that their contents are usable. One missing file is
// enough for `unavailable`.
CapabilityReadiness ModelCapabilityChecker::checkNativeArtifacts(const QString &projectRoot)
{
    for (const char *artifact :
         {"/artifacts/demo/checkpoints/final.pt", "/artifacts/demo/tokenizer.model"}) {
        if (!files::isReadableFile(projectRoot + QLatin1StringView(artifact)))
            return CapabilityReadiness::unavailable;
    }
    return CapabilityReadiness::ready;
}

CapabilityStatuses ModelCapabilityChecker::unavailableStatuses()
{
    CapabilityStatuses statuses;
    // Goes through the enum's cases, so the map has an entry per capability and callers need not
    // handle a missing key.
    for (LocalCapability capability : allCases<LocalCapability>())
        statuses.insert(capability, CapabilityReadiness::unavailable);
    return statuses;
}

} // namespace nimbra
