#pragma once

#include "voice/VoiceCallServices.h"

#include <QObject>
#include <QString>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace nimbra {

// The phase of a voice call, drawn by the call sheet. Two `unavailable` phases are equal only
// when their messages are.
struct VoiceCallPhase {
    enum class Kind { unavailable, idle, listening, thinking, speaking };
    Kind kind = Kind::idle;
    QString message; // unavailable only: what the sheet shows

    static VoiceCallPhase unavailable(const QString &message)
    {
        return {Kind::unavailable, message};
    }
    static VoiceCallPhase idle() { return {Kind::idle, {}}; }
    static VoiceCallPhase listening() { return {Kind::listening, {}}; }
    static VoiceCallPhase thinking() { return {Kind::thinking, {}}; }
    static VoiceCallPhase speaking() { return {Kind::speaking, {}}; }

    bool operator==(const VoiceCallPhase &) const = default;
};

// The hands-free voice call: listens with live speech recognition, commits an utterance 0.6 s after
// the last recognised text (or at a final result) and hands it to its owner, shows that the answer
// is prepared and read aloud, filters the answer's own voice out of what the microphone hears,
// lets the user's voice or a tap interrupt the answer, and restarts recognition after it stops.
//
// The owner (the chat controller) starts and ends the call, sets the two callbacks and reports the
// progress of each answer; this controller never calls the speech controller itself. What it
// logs (under com.orsk.nimbra.VoiceCall) never holds the recognised or spoken text.
//
// Main thread only; the permission answers, which may come on any thread, are brought here first.
class VoiceCallController : public QObject {
    Q_OBJECT
    Q_PROPERTY(nimbra::VoiceCallPhase phase READ phase NOTIFY phaseChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    Q_PROPERTY(QString transcript READ transcript NOTIFY transcriptChanged)
    Q_PROPERTY(QString lastUtterance READ lastUtterance NOTIFY lastUtteranceChanged)
    Q_PROPERTY(
            QString assistantTranscript READ assistantTranscript NOTIFY assistantTranscriptChanged)
    Q_PROPERTY(bool isMuted READ isMuted NOTIFY isMutedChanged)
    Q_PROPERTY(double inputLevel READ inputLevel NOTIFY inputLevelChanged)
    Q_PROPERTY(bool isActive READ isActive NOTIFY isActiveChanged)
public:
    static constexpr std::chrono::milliseconds silenceCommitDelay{600};
    static constexpr std::chrono::milliseconds echoRestartDelay{100};
    static constexpr std::chrono::milliseconds errorRestartDelay{250};

    explicit VoiceCallController(VoiceCallServices services, QObject *parent = nullptr);
    ~VoiceCallController() override;

    const VoiceCallPhase &phase() const { return m_phase; }
    QString statusText() const;
    const QString &transcript() const { return m_transcript; }
    const QString &lastUtterance() const { return m_lastUtterance; }
    const QString &assistantTranscript() const { return m_assistantTranscript; }
    bool isMuted() const { return m_isMuted; }
    double inputLevel() const { return m_inputLevel; }
    bool isActive() const { return m_shouldRemainActive; }

    // Called with each committed utterance (trimmed), once the phase is `thinking`.
    void setOnUtterance(std::function<void(const QString &)> callback)
    {
        m_onUtterance = std::move(callback);
    }
    // Called when the user's voice interrupts the answer being read aloud.
    void setOnInterruption(std::function<void()> callback)
    {
        m_onInterruption = std::move(callback);
    }

    void start();
    void end();
    void markThinking();
    void markSpeaking();
    void interruptAndListen();
    void setAssistantTranscript(const QString &text);
    void resumeAfterResponse();
    void showUnavailable(const QString &message);
    void toggleMute();

    // The recogniser's locale for the user's preferred languages, first first.
    static QString recognitionLocale(const QStringList &preferredLanguages);
    // Lower case, letters, marks and digits only.
    static QString normalizedSpeech(const QString &text);
    // Whether recognised text is most likely the answer's own voice coming back.
    static bool isLikelyPlaybackEcho(const QString &heard, const QString &answer);

signals:
    void phaseChanged();
    void statusTextChanged();
    void transcriptChanged();
    void lastUtteranceChanged();
    void assistantTranscriptChanged();
    void isMutedChanged();
    void inputLevelChanged();
    void isActiveChanged();

private:
    void requestPermissionsAndListen();
    void requestMicrophoneAndListen();
    void stopRecognition();
    void beginListening(std::optional<VoiceCallPhase> preserving = std::nullopt);
    void scheduleRestart(std::chrono::milliseconds delay, std::optional<VoiceCallPhase> preserving);
    void scheduleSilenceCommit();
    void commitTranscript();
    void handleRecognition(const QUuid &session,
                           const std::optional<SpeechRecognizer::Result> &result,
                           const std::optional<QString> &error);
    void meter(const float *samples, qsizetype frames);

    void setPhase(const VoiceCallPhase &phase);
    void setTranscript(const QString &text);
    void setLastUtterance(const QString &text);
    void setIsMuted(bool muted);
    void setInputLevel(double level);
    void setShouldRemainActive(bool active);

    VoiceCallServices m_services;

    VoiceCallPhase m_phase;
    QString m_transcript;
    QString m_lastUtterance;
    QString m_assistantTranscript;
    bool m_isMuted = false;
    double m_inputLevel = 0;
    std::function<void(const QString &)> m_onUtterance;
    std::function<void()> m_onInterruption;

    std::unique_ptr<SpeechRecognitionTask> m_task;
    bool m_shouldRemainActive = false;
    std::optional<QUuid> m_activeRecognitionSessionID;
    bool m_isAssistantAudioActive = false;
    // Each pending silence commit or restart runs only while its generation is still current.
    quint64 m_silenceGeneration = 0;
    quint64 m_restartGeneration = 0;
};

} // namespace nimbra
