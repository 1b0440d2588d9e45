/*
 * Reads one reply at a time by having a worker process turn its text into a WAV file, which is
 * then played. A reading has up to four pieces of shared state: the active message, the line still
 * to be sent, the request awaiting its answer and the folder holding the audio. speak() fills
 * them, the worker's events move the reading on, and finish() or stop() takes it down. The worker
 * outlives readings, so answers are matched to the pending request by file path. The model
 * download runs apart from this as a pool job and reports back through the same error text.
 */
#include "voice/LocalSpeechController.h"

#include "platform/FileOps.h"
#include "platform/JobPool.h"
#include "platform/Notify.h"
#include "platform/Paths.h"
#include "platform/Subprocess.h"
#include "voice/SpeechWorkerProcess.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>

namespace nimbra {

namespace {

const QString nothingToReadText = QStringLiteral("这条回答没有可朗读的文字。");
const QString modelMissingText = QStringLiteral("请先在设置 → 回答中下载本地语音模型。");
const QString requestFailedText = QStringLiteral("这条回答暂时无法生成语音，请重试或更换语音。");
const QString launchFailedText = QStringLiteral("本地语音服务启动失败。");
const QString connectionFailedText = QStringLiteral("本地语音服务连接失败。");
const QString workerErrorText = QStringLiteral("这条回答暂时无法生成语音，请重试。");
const QString cannotPlayText = QStringLiteral("生成成功，但音频无法播放。");
const QString playbackStoppedText = QStringLiteral("语音播放意外停止。");
const QString runtimeMissingText = QStringLiteral("缺少本地语音运行环境。");
const QString downloadFailedText = QStringLiteral("语音模型下载失败，请检查网络后重试。");

// What the download job hands back. An installError means the download was never tried; started
// stays false when Python could not be launched, and succeeded is set only after it ran.
struct DownloadOutcome {
    std::optional<QString> installError;
    bool started = false;
    bool succeeded = false;
};

} // namespace

LocalSpeechController::LocalSpeechController(LocalSpeechServices services, QObject *parent)
    : QObject(parent), m_services(std::move(services))
{
    // beginPlayback() calls this factory without checking it, so it must be set from here on.
    if (!m_services.makePlayback)
        m_services.makePlayback = makeSystemSpeechPlayback;
    refreshModelState();
    // A worker launched here is already running when the first speak() comes. If the launch fails,
    // finish() runs with no active message, so only the error text is left behind.
    if (m_isModelDownloaded && m_services.projectRoot) {
        if (const std::optional<QString> root = m_services.projectRoot())
            startWorker(*root);
    }
}

// The worker object's own end closes its input; the worker is waited for on another thread.
LocalSpeechController::~LocalSpeechController()
{
    // The player is stopped before the folder with its file is removed. The property setters are
    // not used, so no change is announced during destruction.
    dropPlayback();
    cleanup();
}

bool LocalSpeechController::modelIsDownloaded()
{
    // The home folder's cache, and the one the download used when HF_HUB_CACHE or HF_HOME moves
    // it elsewhere.
    QStringList hubs{paths::homeFolder() + QStringLiteral("/.cache/huggingface/hub")};
    // With neither cache moved, both paths are the same and the folder is searched once.
    if (const QString used = paths::huggingFaceHubFolder(); !hubs.contains(used))
        hubs.append(used);
    for (const QString &hub : hubs) {
        const QString snapshots = hub + u'/' + modelCacheFolder + QStringLiteral("/snapshots");
        // Hidden entries count too; a folder that cannot be listed gives no entries.
        const QStringList entries = QDir(snapshots).entryList(
                QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                QDir::Unsorted);
        for (const QString &entry : entries) {
            // Configuration and weights must lie in the same snapshot; a config.json in one and
            // weights in another do not count as a model.
            const QString snapshot = snapshots + u'/' + entry + u'/';
            if (!files::isReadableFile(snapshot + QStringLiteral("config.json")))
                continue;
            // An index is enough: the shards it names are not checked.
            if (files::isReadableFile(snapshot + QStringLiteral("model.safetensors"))
                || files::isReadableFile(snapshot + QStringLiteral("model.safetensors.index.json")))
                return true;
        }
    }
    return false;
}

pid_t LocalSpeechController::workerProcessId() const
{
    // The worker object stays in place after its process has ended, so its presence alone does not
    // prove a live process.
    return m_worker && m_worker->isRunning() ? m_worker->processId() : 0;
}

void LocalSpeechController::refreshModelState()
{
    setIsModelDownloaded(modelIsDownloaded());
}

void LocalSpeechController::speak(const QUuid &messageID, const QString &text,
                                  LocalVoicePreset voice, SpeechRatePreset speed,
                                  const QString &projectRoot)
{
    // From here on there is no active message, and a late answer to the previous request no longer
    // matches anything.
    stop();
    const QString speakable = speechText(text);
    if (speakable.isEmpty()) {
        // Both refusals set the state by hand: finish() takes the failed message from the active
        // one, and none is set yet.
        setErrorMessage(nothingToReadText);
        setFailedMessageID(messageID);
        if (m_onPlaybackFinished)
            m_onPlaybackFinished();
        return;
    }
    // The disk is looked at again for each reading, since the model may have been added or removed
    // since the last look.
    refreshModelState();
    if (!m_isModelDownloaded) {
        setErrorMessage(modelMissingText);
        setFailedMessageID(messageID);
        if (m_onPlaybackFinished)
            m_onPlaybackFinished();
        return;
    }
    // The message becomes active before anything below can fail, so that finish() can name it as
    // the failed one.
    setActiveMessageID(messageID);
    setIsPreparing(true);
    setErrorMessage(std::nullopt);
    setFailedMessageID(std::nullopt);

    // A folder of its own per request, so no two requests name the same file.
    const auto folder = files::createPrivateTempFolder(QStringLiteral("nimbra-speech-"));
    if (!folder) {
        finish(requestFailedText);
        return;
    }
    m_playbackDirectory = *folder;
    const QString file = *folder + QStringLiteral("/reply.wav");
    const QJsonObject request{
            {QStringLiteral("text"), speakable},
            {QStringLiteral("voice"), voicePreset::modelVoice(voice)},
            {QStringLiteral("language"), voicePreset::languageCode(voice)},
            {QStringLiteral("output"), file},
    };
    // Compact JSON escapes line breaks inside strings, so the newline added here is the only one
    // and ends the request.
    const QByteArray line = QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n';
    // The request is noted before the worker is started or written to, because the handlers for a
    // failed write, an early end and an answer all look for it.
    m_pendingWorkerRequest = PendingRequest{messageID, file, ratePreset::playbackRate(speed)};
    m_queuedWorkerPayload = line;
    // A failed launch has already been reported through finish(), so nothing is left to do here.
    if (!startWorker(projectRoot))
        return;
    // A worker that has announced itself gets the line now. For one just launched this call does
    // nothing, and the line waits for the ready event.
    sendQueuedWorkerPayloadIfReady();
}

void LocalSpeechController::stop()
{
    // Playback goes first, as it reads the file that cleanup() deletes.
    dropPlayback();
    cleanup();
    setActiveMessageID(std::nullopt);
    setIsPreparing(false);
    setFailedMessageID(std::nullopt);
    m_queuedWorkerPayload.reset();
    m_pendingWorkerRequest.reset();
}

bool LocalSpeechController::startWorker(const QString &projectRoot)
{
    // A running worker is kept even when projectRoot differs from the one it was launched with.
    if (m_worker && m_worker->isRunning())
        return true;
    auto launched = SpeechWorkerProcess::launch(projectRoot);
    if (!launched) {
        // Nothing may be written to the worker that was there before.
        m_worker.reset();
        m_workerReady = false;
        m_queuedWorkerPayload.reset();
        m_pendingWorkerRequest.reset();
        finish(launchFailedText);
        return false;
    }
    m_worker = std::move(*launched);
    // Readiness belongs to one process: the new worker must send its own ready event before a line
    // is written to it.
    m_workerReady = false;
    // What the previous worker left unfinished is no part of the new one's first line.
    m_workerOutput.reset();
    connect(m_worker.get(), &SpeechWorkerProcess::outputReceived, this,
            &LocalSpeechController::consumeWorkerOutput);
    connect(m_worker.get(), &SpeechWorkerProcess::ended, this, &LocalSpeechController::workerEnded);
    // A write may fail after write() has returned; it matters only while a request is unanswered.
    connect(m_worker.get(), &SpeechWorkerProcess::writeFailed, this, [this] {
        if (m_pendingWorkerRequest)
            finish(connectionFailedText);
    });
    return true;
}

void LocalSpeechController::sendQueuedWorkerPayloadIfReady()
{
    if (!m_workerReady || !m_queuedWorkerPayload)
        return;
    // The line is taken out of the queue before writing, so a second ready event cannot send it
    // twice.
    const QByteArray line = *std::exchange(m_queuedWorkerPayload, std::nullopt);
    if (!m_worker)
        return;
    if (!m_worker->write(line))
        finish(connectionFailedText);
}

void LocalSpeechController::workerEnded()
{
    m_workerReady = false;
    // A reading that waits for this worker would otherwise wait for ever.
    const bool waiting = m_pendingWorkerRequest || m_queuedWorkerPayload;
    m_pendingWorkerRequest.reset();
    m_queuedWorkerPayload.reset();
    // finish() clears the active message but leaves the pending request, so a reading that has
    // already failed, for example on a write, is not reported a second time here.
    if (waiting && m_activeMessageID)
        finish(connectionFailedText);
}

void LocalSpeechController::consumeWorkerOutput(const QByteArray &chunk)
{
    for (const SpeechWorkerEvent &event : m_workerOutput.consume(chunk)) {
        switch (event.kind) {
        case SpeechWorkerEvent::Kind::ready:
            m_workerReady = true;
            sendQueuedWorkerPayloadIfReady();
            break;
        case SpeechWorkerEvent::Kind::complete:
            // Each request has its own file, so the answer to a stopped reading names another path
            // and is passed over.
            if (m_pendingWorkerRequest && event.output == m_pendingWorkerRequest->file) {
                // The request is taken out before playback starts. From then on the WAV file is
                // enough, and a worker that ends while it plays does not fail the reading.
                const PendingRequest request = *std::exchange(m_pendingWorkerRequest, std::nullopt);
                m_queuedWorkerPayload.reset();
                beginPlayback(request.file, request.messageID, request.rate);
            }
            break;
        // An error that names no file is taken to concern the pending request.
        case SpeechWorkerEvent::Kind::error:
            // An error that names another request's file belongs to a reading already stopped.
            if (!m_pendingWorkerRequest
                || (event.output && *event.output != m_pendingWorkerRequest->file))
                break;
            finish(workerErrorText);
            break;
        }
    }
}

void LocalSpeechController::beginPlayback(const QString &file, const QUuid &messageID, float rate)
{
    if (m_activeMessageID != messageID)
        return;
    std::unique_ptr<SpeechPlayback> playback = m_services.makePlayback();
    SpeechPlayback *raw = playback.get();
    // Both the connection and m_playback are in place before start(), so an end signalled during
    // start() is received and recognised as the current player's.
    connect(raw, &SpeechPlayback::ended, this,
            [this, raw](SpeechPlayback::Outcome outcome) { playbackEnded(raw, outcome); });
    m_playback = std::move(playback);
    if (!raw->start(file, rate)) {
        finish(cannotPlayText);
        return;
    }
    // Preparing lasts through synthesis and ends only once the player has started.
    setIsPreparing(false);
}

void LocalSpeechController::playbackEnded(SpeechPlayback *playback, SpeechPlayback::Outcome outcome)
{
    // The pointer is only compared, never followed: a signal from a player that has been replaced
    // or dropped must not end the current reading.
    if (m_playback.get() != playback)
        return;
    switch (outcome) {
    case SpeechPlayback::Outcome::finished: finish(std::nullopt); break;
    case SpeechPlayback::Outcome::couldNotPlay: finish(cannotPlayText); break;
    case SpeechPlayback::Outcome::interrupted: finish(playbackStoppedText); break;
    }
}

void LocalSpeechController::finish(const std::optional<QString> &error)
{
    setErrorMessage(error);
    // This has to be read before the active message is cleared below. A normal end passes no error
    // and so clears both the text and the failed message.
    setFailedMessageID(error ? m_activeMessageID : std::nullopt);
    dropPlayback();
    setActiveMessageID(std::nullopt);
    setIsPreparing(false);
    cleanup();
    // The callback comes last, when all state is settled, so it may start the next reading itself.
    if (m_onPlaybackFinished)
        m_onPlaybackFinished();
}

void LocalSpeechController::cleanup()
{
    // The path is forgotten as it is taken, so calling this again, or with no reading, does
    // nothing.
    if (const std::optional<QString> folder = std::exchange(m_playbackDirectory, std::nullopt))
        (void)files::removeTree(*folder);
}

void LocalSpeechController::dropPlayback()
{
    if (!m_playback)
        return;
    // m_playback is empty before stop() is called, so an end signalled by stop() fails the
    // comparison in playbackEnded() and does not reach finish().
    std::unique_ptr<SpeechPlayback> playback = std::move(m_playback);
    playback->stop();
    // It may be the sender of the signal being handled.
    playback.release()->deleteLater();
}

void LocalSpeechController::downloadModel(const QString &projectRoot)
{
    if (m_isDownloadingModel)
        return;
    // The disk is asked directly, as the stored flag may be out of date.
    if (modelIsDownloaded()) {
        refreshModelState();
        setErrorMessage(std::nullopt);
        return;
    }
    const QString python = projectRoot + QStringLiteral("/.venv/bin/python");
    if (!files::isExecutableFile(python) || !m_services.jobs) {
        setErrorMessage(runtimeMissingText);
        return;
    }
    setIsDownloadingModel(true);
    setErrorMessage(std::nullopt);
    // The job captures copies and never the controller; members are touched only in the whenDone
    // handler below.
    auto future = m_services.jobs->run(
            [install = m_services.installVoiceSupport, projectRoot, python](const JobStop &) {
                DownloadOutcome outcome;
                if (install) {
                    outcome.installError = install(projectRoot);
                    if (outcome.installError)
                        return outcome;
                }
                Subprocess::Options options;
                options.program = python;
                // The model's name is placed inside a single-quoted Python string, so modelID must
                // not contain a quote or a backslash.
                options.arguments = {QStringLiteral("-c"),
                                     QStringLiteral("from huggingface_hub import "
                                                    "snapshot_download; snapshot_download('")
                                             + modelID + QStringLiteral("')")};
                options.workingDirectory = projectRoot;
                auto child = Subprocess::start(options);
                if (!child)
                    return outcome;
                outcome.started = true;
                // Blocks the pool's thread until the download process ends.
                outcome.succeeded = (*child)->waitForExit().succeeded();
                return outcome;
            });
    whenDone(future, this, [this](const DownloadOutcome &outcome) {
        setIsDownloadingModel(false);
        if (outcome.installError) {
            setErrorMessage(outcome.installError);
            return;
        }
        if (!outcome.started) {
            setErrorMessage(downloadFailedText);
            return;
        }
        // A clean exit is not enough: if Python returns 0 but no snapshot holds the configuration
        // and weights, the download still counts as failed.
        refreshModelState();
        if (!outcome.succeeded || !m_isModelDownloaded)
            setErrorMessage(downloadFailedText);
    });
}

// This setter and those below pair a member with its signal; writing the member directly would
// leave the property's listeners uninformed.
void LocalSpeechController::setActiveMessageID(const std::optional<QUuid> &value)
{
    assignAndNotify(this, m_activeMessageID, value, &LocalSpeechController::activeMessageIDChanged);
}

void LocalSpeechController::setIsPreparing(bool value)
{
    assignAndNotify(this, m_isPreparing, value, &LocalSpeechController::isPreparingChanged);
}

void LocalSpeechController::setErrorMessage(const std::optional<QString> &value)
{
    assignAndNotify(this, m_errorMessage, value, &LocalSpeechController::errorMessageChanged);
}

void LocalSpeechController::setFailedMessageID(const std::optional<QUuid> &value)
{
    assignAndNotify(this, m_failedMessageID, value, &LocalSpeechController::failedMessageIDChanged);
}

void LocalSpeechController::setIsModelDownloaded(bool value)
{
    assignAndNotify(this, m_isModelDownloaded, value,
                    &LocalSpeechController::isModelDownloadedChanged);
}

void LocalSpeechController::setIsDownloadingModel(bool value)
{
    assignAndNotify(this, m_isDownloadingModel, value,
                    &LocalSpeechController::isDownloadingModelChanged);
}

} // namespace nimbra
