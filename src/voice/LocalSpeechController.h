#pragma once

#include "voice/SpeechPlayback.h"
#include "voice/SpeechWorkerOutput.h"
#include "voice/VoicePresets.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace nimbra {

class JobPool;
class SpeechWorkerProcess;

// What the speech controller needs from the rest of the program; the composition root passes the
// real ones, tests their own.
struct LocalSpeechServices {
    // The usable runtime project (RuntimeLocator::resolvedProjectRoot), asked once at creation.
    std::function<std::optional<QString>()> projectRoot;
    // Installs the runtime project's voice packages, blocking; the error's text when it fails
    // (LocalRuntimeInstaller::installVoiceSupport). Runs on a thread of `jobs`.
    std::function<std::optional<QString>(const QString &projectRoot)> installVoiceSupport;
    JobPool *jobs = nullptr; // runs the model download; required for downloadModel()
    SpeechPlaybackFactory makePlayback; // none: Qt Multimedia
};

// Reads replies aloud with the runtime project's local speech model, through one long-lived speech
// worker (scripts/tts_worker.py) that turns text into WAV files on request. One reading at a time:
// speak() queues one request line for the worker, plays the file of its "complete" event at the
// chosen rate, and reports the end of every reading through `onPlaybackFinished`; stop() ends a
// reading silently.
//
// The worker is started at creation when the model and a project are present, else by the first
// reading, and reused while it runs. It is never ended during the run: a stopped reading's line is
// still worked on and its late answer skipped. A worker that ends while a reading waits for it
// fails that reading; the next reading launches a new one. When the controller goes (the
// application quits) the worker's input is closed, which ends it.
//
// Main thread only.
class LocalSpeechController : public QObject {
    Q_OBJECT
    Q_PROPERTY(
            std::optional<QUuid> activeMessageID READ activeMessageID NOTIFY activeMessageIDChanged)
    Q_PROPERTY(bool isPreparing READ isPreparing NOTIFY isPreparingChanged)
    Q_PROPERTY(std::optional<QString> errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(
            std::optional<QUuid> failedMessageID READ failedMessageID NOTIFY failedMessageIDChanged)
    Q_PROPERTY(bool isModelDownloaded READ isModelDownloaded NOTIFY isModelDownloadedChanged)
    Q_PROPERTY(bool isDownloadingModel READ isDownloadingModel NOTIFY isDownloadingModelChanged)
public:
    // The speech model's public repository, and its folder in the hub cache (kept as written, so
    // a change of the repository shows up as a change here too).
    static inline const QString modelID
            = QStringLiteral("mlx-community/Qwen3-TTS-12Hz-0.6B-CustomVoice-4bit");
    static inline const QString modelCacheFolder
            = QStringLiteral("models--mlx-community--Qwen3-TTS-12Hz-0.6B-CustomVoice-4bit");
    // Where the settings say the model is kept ("~" not expanded).
    static inline const QString modelCacheDisplayPath
            = QStringLiteral("~/.cache/huggingface/hub/") + modelCacheFolder;
    // The most user-perceived characters one reading sends to the worker.
    static constexpr qsizetype maximumSpeechCharacters = 3000;

    explicit LocalSpeechController(LocalSpeechServices services, QObject *parent = nullptr);
    ~LocalSpeechController() override;

    // True when a snapshot in ~/.cache/huggingface/hub, or in the hub cache that HF_HUB_CACHE or
    // HF_HOME name (where the download puts it), holds the model's configuration and weights.
    // Only reads the file system, so it is safe on any thread.
    static bool modelIsDownloaded();

    // The text the worker reads for a reply: no thinking sections, code blocks replaced by a
    // short notice, no Markdown markup, one line, at most 3000 characters; the first thinking
    // section when nothing else is left. Any thread.
    static QString speechText(const QString &reply);

    const std::optional<QUuid> &activeMessageID() const { return m_activeMessageID; }
    bool isPreparing() const { return m_isPreparing; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    const std::optional<QUuid> &failedMessageID() const { return m_failedMessageID; }
    bool isModelDownloaded() const { return m_isModelDownloaded; }
    bool isDownloadingModel() const { return m_isDownloadingModel; }

    // Called whenever a reading ends, well or not, and by speak()'s two refusals; never by stop().
    // The owner sets and clears it around a voice call.
    void setOnPlaybackFinished(std::function<void()> callback)
    {
        m_onPlaybackFinished = std::move(callback);
    }

    // Reads a message aloud; whatever was being read ends silently first. The project is the
    // caller's resolved runtime project.
    void speak(const QUuid &messageID, const QString &text, LocalVoicePreset voice,
               SpeechRatePreset speed, const QString &projectRoot);
    // Ends the reading silently: no callback, the error text kept.
    void stop();

    void refreshModelState();
    // Installs the voice packages, then downloads the model into the hub cache, in the background.
    void downloadModel(const QString &projectRoot);

    // The worker's process id while one has been launched and has not ended (0 otherwise).
    pid_t workerProcessId() const;

signals:
    void activeMessageIDChanged();
    void isPreparingChanged();
    void errorMessageChanged();
    void failedMessageIDChanged();
    void isModelDownloadedChanged();
    void isDownloadingModelChanged();

private:
    struct PendingRequest {
        QUuid messageID;
        QString file;
        float rate = 1.0f;
    };

    bool startWorker(const QString &projectRoot);
    void sendQueuedWorkerPayloadIfReady();
    void consumeWorkerOutput(const QByteArray &chunk);
    void workerEnded();
    void beginPlayback(const QString &file, const QUuid &messageID, float rate);
    void playbackEnded(SpeechPlayback *playback, SpeechPlayback::Outcome outcome);
    void finish(const std::optional<QString> &error);
    void cleanup();
    void dropPlayback();

    void setActiveMessageID(const std::optional<QUuid> &value);
    void setIsPreparing(bool value);
    void setErrorMessage(const std::optional<QString> &value);
    void setFailedMessageID(const std::optional<QUuid> &value);
    void setIsModelDownloaded(bool value);
    void setIsDownloadingModel(bool value);

    LocalSpeechServices m_services;

    std::optional<QUuid> m_activeMessageID;
    bool m_isPreparing = false;
    std::optional<QString> m_errorMessage;
    std::optional<QUuid> m_failedMessageID;
    bool m_isModelDownloaded = false;
    bool m_isDownloadingModel = false;

    std::function<void()> m_onPlaybackFinished;
    std::unique_ptr<SpeechPlayback> m_playback;
    std::optional<QString> m_playbackDirectory;
    std::unique_ptr<SpeechWorkerProcess> m_worker;
    SpeechWorkerOutput m_workerOutput;
    bool m_workerReady = false;
    std::optional<QByteArray> m_queuedWorkerPayload;
    std::optional<PendingRequest> m_pendingWorkerRequest;
};

} // namespace nimbra
