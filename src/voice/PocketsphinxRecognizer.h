#pragma once

#include "voice/VoiceCallServices.h"

#include <QString>

namespace nimbra {

class JobPool;

// Offline recognition with pocketsphinx and the acoustic and language models Debian installs
// (pocketsphinx-en-us: "en-US" only). A locale without its model folder is not available.
//
// A session decodes on a thread of the job pool. It goes on across the pauses pocketsphinx finds
// in the speech: the text of each utterance it closes is kept and the next one appended, and a
// result is reported whenever the session's text changes. Only the end of the audio gives a final
// result, so a pause never ends an utterance of the call by itself: the call's own silence commit
// does that.
class PocketsphinxRecognizer final : public SpeechRecognizer {
public:
    static inline const QString defaultModelRoot = QStringLiteral("/usr/share/pocketsphinx/model");
    static constexpr double decoderSampleRate = 16000;

    explicit PocketsphinxRecognizer(JobPool &jobs, QString modelRoot = defaultModelRoot);

    bool isAvailable(const QString &locale) override;
    std::unique_ptr<SpeechRecognitionTask> start(const QString &locale, double sampleRate,
                                                 Handler handler) override;

private:
    struct Model {
        QString acousticModel;
        QString languageModel;
        QString dictionary;
    };
    std::optional<Model> model(const QString &locale) const;

    JobPool &m_jobs;
    QString m_modelRoot;
};

} // namespace nimbra
