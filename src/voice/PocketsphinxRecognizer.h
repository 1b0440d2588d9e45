#pragma once

#include "voice/VoiceCallServices.h"

#include <QString>
#include <QStringList>

namespace nimbra {

class JobPool;

// Offline recognition with pocketsphinx. A locale's model is the folder named by the locale in
// lower case ("en-us", "zh-cn") in one of the model folders, looked for in this order:
//
//   <data folder>/speech-models   models the user adds (Debian 12 packages no Mandarin model)
//   /usr/share/pocketsphinx/model the system's (pocketsphinx-en-us: "en-US")
//
// The locale's folder holds the acoustic model (a folder with "mdef", named as the locale or
// beginning with it, as "zh_cn.cd_cont_5000"), the language model "<locale>.lm.bin" (or ".lm",
// ".lm.dmp") and the dictionary "<locale>.dic", "<locale>.dict" or "cmudict-<locale>.dict"; in
// these names the locale may be written with "_" for "-". So the CMU Sphinx Mandarin model
// unpacked as it comes into <data folder>/speech-models/zh-cn is found. A locale without a
// complete model is not available.
//
// A session decodes on a thread of the job pool. It goes on across the pauses pocketsphinx finds
// in the speech: the text of each utterance it closes is kept and the next one appended, and a
// result is reported whenever the session's text changes. Only the end of the audio gives a final
// result, so a pause never ends an utterance of the call by itself: the call's own silence commit
// does that.
class PocketsphinxRecognizer final : public SpeechRecognizer {
public:
    static inline const QString systemModelRoot = QStringLiteral("/usr/share/pocketsphinx/model");
    static constexpr double decoderSampleRate = 16000;

    // The data folder's "speech-models", then the system's models.
    static QStringList defaultModelRoots();

    explicit PocketsphinxRecognizer(JobPool &jobs, QStringList modelRoots = defaultModelRoots());

    bool isAvailable(const QString &locale) override;
    bool lacksModel(const QString &locale) override;
    std::unique_ptr<SpeechRecognitionTask> start(const QString &locale, double sampleRate,
                                                 Handler handler) override;

private:
    struct Model {
        QString acousticModel;
        QString languageModel;
        QString dictionary;
        QString wordSeparator; // none for languages written without spaces
    };
    std::optional<Model> model(const QString &locale) const;

    JobPool &m_jobs;
    QStringList m_modelRoots;
};

} // namespace nimbra
