#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace nimbra {

// Plays one finished reading. Behind an interface so that the speech controller runs without an
// audio device in tests.
class SpeechPlayback : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        finished, // played to its end
        couldNotPlay, // the file could not be opened, or playback never began
        interrupted, // playback began and then failed
    };

    using QObject::QObject;
    // Starts playing the file at `rate` (1.0: as recorded). False when it cannot even begin;
    // otherwise `ended` follows once, unless stop() comes first.
    virtual bool start(const QString &file, float rate) = 0;
    // Stops without `ended`.
    virtual void stop() = 0;

signals:
    void ended(nimbra::SpeechPlayback::Outcome outcome);
};

using SpeechPlaybackFactory = std::function<std::unique_ptr<SpeechPlayback>()>;

// Playback through Qt Multimedia on the default audio output.
std::unique_ptr<SpeechPlayback> makeSystemSpeechPlayback();

} // namespace nimbra
