#pragma once

#include <QString>
#include <QStringList>

#include <tl/expected.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace nimbra {

// The platform pieces a voice call listens with, each behind a small interface so that the call's
// logic runs in tests without a microphone, a recogniser or a clock of its own.

// The microphone. The tap is called on the thread that owns the input (the main thread) with the
// samples of the first channel as 32-bit floats.
class AudioInput {
public:
    struct Format {
        double sampleRate = 0; // 0: no input
        int channelCount = 0;
    };
    using Tap = std::function<void(const float *samples, qsizetype frames)>;

    virtual ~AudioInput() = default;
    virtual Format inputFormat() = 0;
    virtual void installTap(Tap tap) = 0;
    virtual void removeTap() = 0; // also when none is installed
    // The error's description when the input cannot start.
    virtual tl::expected<void, QString> start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
};

// One recognition session: audio in, results out. Results carry the whole text so far; a final
// result ends the session, and so does an error without a result.
class SpeechRecognitionTask {
public:
    virtual ~SpeechRecognitionTask() = default;
    virtual void append(const float *samples, qsizetype frames) = 0;
    // No more audio: the session ends with a final result.
    virtual void endAudio() = 0;
    // Ends the session; nothing more is reported.
    virtual void cancel() = 0;
};

// Live speech recognition for a locale ("en-US").
class SpeechRecognizer {
public:
    struct Result {
        QString text;
        bool isFinal = false;
    };
    // Called on the main thread, in order: a result, or an error without one.
    using Handler = std::function<void(std::optional<Result> result, std::optional<QString> error)>;

    virtual ~SpeechRecognizer() = default;
    virtual bool isAvailable(const QString &locale) = 0;
    // Whether what the locale lacks is a recognition model installed on this computer (so waiting
    // will not help).
    virtual bool lacksModel(const QString & /*locale*/) { return false; }
    // A session over audio at `sampleRate`; none when the locale has no recogniser.
    virtual std::unique_ptr<SpeechRecognitionTask> start(const QString &locale, double sampleRate,
                                                         Handler handler)
            = 0;
};

// Whether the user lets the application recognise speech and use the microphone. The integer
// values are the ones the log shows.
enum class SpeechAuthorization { notDetermined = 0, denied = 1, restricted = 2, authorized = 3 };
enum class MicrophoneAuthorization {
    notDetermined = 0,
    restricted = 1,
    denied = 2,
    authorized = 3
};

class VoicePermissions {
public:
    virtual ~VoicePermissions() = default;
    virtual SpeechAuthorization speechStatus() = 0;
    // The answer may come on any thread.
    virtual void requestSpeech(std::function<void(SpeechAuthorization)> answer) = 0;
    virtual MicrophoneAuthorization microphoneStatus() = 0;
    virtual void requestMicrophone(std::function<void(bool granted)> answer) = 0;
};

// A desktop session has no per-application microphone or speech permission: both are granted.
class GrantedVoicePermissions final : public VoicePermissions {
public:
    SpeechAuthorization speechStatus() override { return SpeechAuthorization::authorized; }
    void requestSpeech(std::function<void(SpeechAuthorization)> answer) override
    {
        answer(SpeechAuthorization::authorized);
    }
    MicrophoneAuthorization microphoneStatus() override
    {
        return MicrophoneAuthorization::authorized;
    }
    void requestMicrophone(std::function<void(bool)> answer) override { answer(true); }
};

// Runs work once after a delay on the main thread.
class VoiceCallScheduler {
public:
    virtual ~VoiceCallScheduler() = default;
    virtual void schedule(std::chrono::milliseconds delay, std::function<void()> work) = 0;
};

// The main loop's timers.
class MainLoopScheduler final : public VoiceCallScheduler {
public:
    void schedule(std::chrono::milliseconds delay, std::function<void()> work) override;
};

struct VoiceCallServices {
    std::shared_ptr<SpeechRecognizer> recognizer;
    std::shared_ptr<AudioInput> audioInput;
    std::shared_ptr<VoicePermissions> permissions; // none: granted
    std::shared_ptr<VoiceCallScheduler> scheduler; // none: the main loop's timers
    // The user's preferred languages, first first; none: the system locale's.
    std::function<QStringList()> preferredLanguages;
};

} // namespace nimbra
