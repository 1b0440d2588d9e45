/*
 * Recognises speech with pocketsphinx in a pool job, using model files found on disk for a locale.
 * The caller's samples are resampled to 16-bit audio and put into an inbox that the task and the
 * job share; the job drains it, decodes and sends partial texts, then one final text, back through
 * a relay. The inbox is jointly owned because the task may be destroyed while the job still runs.
 * Ending the audio lets the job finish what is queued, whereas cancelling makes it leave without a
 * final result.
 */
#include "voice/PocketsphinxRecognizer.h"

#include "platform/FileOps.h"
#include "platform/JobPool.h"
#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QObject>

#include <pocketsphinx.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace nimbra {

namespace {

// pocketsphinx keeps its log settings in globals: decoders are made one at a time.
std::mutex &decoderSetUpMutex()
{
    static std::mutex mutex;
    return mutex;
}

// What the main thread hands to the decoding job.
struct SessionInbox {
    // Guards every field below; whoever changes one notifies wake.
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<int16_t> audio;
    bool audioEnded = false;
    bool cancelled = false;
};

// Linear resampling of a stream to the decoder's rate, buffer by buffer.
class StreamResampler {
public:
    // The step is the number of input samples per output sample: an input at three times the
    // decoder's rate gives 3.
    explicit StreamResampler(double inputRate)
        : m_step(inputRate / PocketsphinxRecognizer::decoderSampleRate)
    { }

    void append(const float *samples, qsizetype frames, std::vector<int16_t> &out)
    {
        // Positions count from the previous buffer's last sample (index 0).
        const auto at
                = [&](qsizetype index) { return index == 0 ? m_previous : samples[index - 1]; };
        // Being below frames guarantees that the right-hand neighbour, samples[whole], exists.
        // With a step of 2.5 and 4 frames, positions 1 and 3.5 are output; 6 is too far and
        // becomes 2 in the next buffer.
        while (m_position < double(frames)) {
            const auto whole = qsizetype(m_position);
            const double fraction = m_position - double(whole);
            const double value = at(whole) * (1 - fraction) + at(whole + 1) * fraction;
            // Louder input is cut off, since it would not fit 16 bits: 1.0 and 1.7 both give
            // 32767, and -1.0 gives -32767.
            out.push_back(int16_t(std::lround(std::clamp(value, -1.0, 1.0) * 32767)));
            m_position += m_step;
        }
        // An empty buffer has no last sample and must leave the position as it is.
        if (frames > 0) {
            m_previous = samples[frames - 1];
            m_position -= double(frames);
        }
    }

private:
    double m_step;
    double m_position = 1; // the first sample of the first buffer
    // Its initial value is never used, because the position starts at 1 and falls below that only
    // after a buffer has been stored.
    float m_previous = 0;
};

// The caller's end of a session. The resampler is used outside the lock, so calls of append() must
// not overlap; the inbox is touched only under its mutex.
class PocketsphinxTask final : public QObject, public SpeechRecognitionTask {
public:
    PocketsphinxTask(double sampleRate) : m_resampler(sampleRate) { }
    ~PocketsphinxTask() override { cancel(); }

    void append(const float *samples, qsizetype frames) override
    {
        if (!samples || frames <= 0)
            return;
        std::vector<int16_t> converted;
        // Only an estimate: for a step below 2.5 the vector grows as needed.
        converted.reserve(size_t(double(frames) / 2.5) + 4);
        m_resampler.append(samples, frames, converted);
        std::lock_guard lock(m_inbox->mutex);
        // Audio that arrives after the end or a cancel is dropped, so the batch the job takes
        // together with audioEnded is the last one.
        if (m_inbox->audioEnded || m_inbox->cancelled)
            return;
        m_inbox->audio.insert(m_inbox->audio.end(), converted.begin(), converted.end());
        m_inbox->wake.notify_one();
    }

    void endAudio() override
    {
        std::lock_guard lock(m_inbox->mutex);
        m_inbox->audioEnded = true;
        m_inbox->wake.notify_one();
    }

    void cancel() override
    {
        // The job checks this before it takes waiting audio, so queued samples are not decoded any
        // more.
        std::lock_guard lock(m_inbox->mutex);
        m_inbox->cancelled = true;
        m_inbox->wake.notify_one();
    }

    std::shared_ptr<SessionInbox> inbox() const { return m_inbox; }

private:
    std::shared_ptr<SessionInbox> m_inbox = std::make_shared<SessionInbox>();
    StreamResampler m_resampler;
};

// The decoder's words joined with `separator`.
QString hypothesis(ps_decoder_t *decoder, const QString &separator)
{
    int32 score = 0;
    // The text is null when the decoder has recognised nothing. With an empty separator the words
    // "a b" become "ab".
    const char *text = ps_get_hyp(decoder, &score);
    return text ? QString::fromUtf8(text).simplified().replace(u' ', separator) : QString();
}

QString joined(const QString &kept, const QString &current, const QString &separator)
{
    // An empty side adds no separator, so a pause followed by silence leaves the kept text
    // unchanged.
    if (kept.isEmpty())
        return current;
    return current.isEmpty() ? kept : kept + separator + current;
}

// The first of `names` that is a readable file in `folder`.
std::optional<QString> firstFile(const QString &folder, const QStringList &names)
{
    // Earlier names win. The folder must end in a slash, as the names are appended directly.
    for (const QString &name : names) {
        if (files::isReadableFile(folder + name))
            return folder + name;
    }
    return std::nullopt;
}

// A folder holding an acoustic model, named `stem` or beginning with `stem` and a dot.
std::optional<QString> acousticModel(const QString &folder, const QStringList &stems)
{
    const auto holdsModel = [](const QString &path) {
        return files::isReadableFile(path + QStringLiteral("/mdef"));
    };
    // An exact name is preferred to one with a suffix.
    for (const QString &stem : stems) {
        if (holdsModel(folder + stem))
            return folder + stem;
    }
    QStringList patterns;
    for (const QString &stem : stems)
        patterns.append(stem + QStringLiteral(".*"));
    // Sorting by name makes the choice repeatable: "en-us.a" is tried before "en-us.b".
    for (const QString &name :
         QDir(folder).entryList(patterns, QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (holdsModel(folder + name))
            return folder + name;
    }
    return std::nullopt;
}

} // namespace

QStringList PocketsphinxRecognizer::defaultModelRoots()
{
    // The order matters: a complete model in the data folder is taken before the system's.
    return {paths::dataFolder() + QStringLiteral("/speech-models"), systemModelRoot};
}

PocketsphinxRecognizer::PocketsphinxRecognizer(JobPool &jobs, QStringList modelRoots)
    : m_jobs(jobs), m_modelRoots(std::move(modelRoots))
{ }

std::optional<PocketsphinxRecognizer::Model> PocketsphinxRecognizer::model(
        const QString &locale) const
{
    const QString name = locale.toLower();
    // The locale becomes part of a path, so a name with a slash, or one such as "..", is refused
    // because it could lead out of the model root.
    if (name.isEmpty() || name.contains(u'/') || name.startsWith(u'.'))
        return std::nullopt;
    // "en-US" gives the stems "en-us" and "en_us". Both are tried for file names, but the locale's
    // folder is always "en-us".
    QStringList stems{name};
    if (QString underscored = QString(name).replace(u'-', u'_'); underscored != name)
        stems.append(underscored);
    QStringList languageModels, dictionaries;
    for (const QString &stem : stems) {
        languageModels << stem + QStringLiteral(".lm.bin") << stem + QStringLiteral(".lm")
                       << stem + QStringLiteral(".lm.dmp") << stem + QStringLiteral(".lm.DMP");
        dictionaries << stem + QStringLiteral(".dic") << stem + QStringLiteral(".dict")
                     << QStringLiteral("cmudict-") + stem + QStringLiteral(".dict");
    }
    // Chinese and Japanese are written without spaces between words.
    const bool unspaced = name.startsWith(u"zh") || name.startsWith(u"ja");
    for (const QString &root : m_modelRoots) {
        const QString folder = root + u'/' + name + u'/';
        // All three parts must come from the same root; a root that lacks one is passed over as a
        // whole.
        const auto acoustic = acousticModel(folder, stems);
        const auto languageModel = firstFile(folder, languageModels);
        const auto dictionary = firstFile(folder, dictionaries);
        if (acoustic && languageModel && dictionary)
            return Model{*acoustic, *languageModel, *dictionary,
                         unspaced ? QString() : QStringLiteral(" ")};
    }
    return std::nullopt;
}

bool PocketsphinxRecognizer::isAvailable(const QString &locale)
{
    // Searches the disk on every call, so a model added later is found without a restart.
    return model(locale).has_value();
}

bool PocketsphinxRecognizer::lacksModel(const QString &locale)
{
    return !model(locale).has_value();
}

std::unique_ptr<SpeechRecognitionTask> PocketsphinxRecognizer::start(const QString &locale,
                                                                     double sampleRate,
                                                                     Handler handler)
{
    const std::optional<Model> found = model(locale);
    // A rate of zero would give a step of 0, and the resampling loop would never end. The negated
    // comparison refuses NaN as well.
    if (!found || !(sampleRate > 0))
        return nullptr;
    auto task = std::make_unique<PocketsphinxTask>(sampleRate);
    const Relay relay(task.get());
    const auto report
            = [relay, handler](std::optional<Result> result, std::optional<QString> error) {
                  relay.post([handler, result, error] { handler(result, error); });
              };
    // The job holds the inbox and copies of the model and handler, but not the task, which may be
    // gone before the job ends.
    m_jobs.run([inbox = task->inbox(), model = *found, report](const JobStop &stop) {
        ps_decoder_t *decoder = nullptr;
        cmd_ln_t *config = nullptr;
        {
            std::lock_guard lock(decoderSetUpMutex());
            // These arrays must outlive the calls below, which receive plain pointers into them.
            const QByteArray hmm = QFile::encodeName(model.acousticModel);
            const QByteArray lm = QFile::encodeName(model.languageModel);
            const QByteArray dict = QFile::encodeName(model.dictionary);
            config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-lm",
                                 lm.constData(), "-dict", dict.constData(), "-logfn", "/dev/null",
                                 nullptr);
            if (config)
                decoder = ps_init(config);
        }
        // Covers a refused configuration, a decoder that could not be made and an utterance that
        // did not begin. Audio can be processed only within a started utterance.
        if (!decoder || ps_start_utt(decoder) < 0) {
            if (decoder)
                ps_free(decoder);
            if (config)
                cmd_ln_free_r(config);
            report(std::nullopt, QStringLiteral("the speech decoder cannot start"));
            return;
        }
        const QString &separator = model.wordSeparator;
        QString kept; // the text of the utterances pocketsphinx has closed
        // The last partial text sent, kept so that an unchanged one is not sent again.
        QString reported;
        bool inSpeech = false;
        bool failed = false;
        bool ended = false;
        std::vector<int16_t> audio;
        while (!failed) {
            {
                std::unique_lock lock(inbox->mutex);
                // The pool's stop is not signalled: look at it now and then.
                inbox->wake.wait_for(lock, std::chrono::milliseconds(200), [&] {
                    return !inbox->audio.empty() || inbox->audioEnded || inbox->cancelled;
                });
                if (inbox->cancelled || stop.isRequested())
                    break;
                // The local vector is empty here, so the swap takes all waiting audio and holds
                // the lock only briefly.
                audio.swap(inbox->audio);
                // Read under the same lock as the swap: when it is true, this batch holds the last
                // of the audio.
                ended = inbox->audioEnded;
            }
            if (!audio.empty()) {
                // The last FALSE says that this is a piece of an utterance, not the whole of it.
                if (ps_process_raw(decoder, audio.data(), audio.size(), FALSE, FALSE) < 0)
                    failed = true;
                audio.clear();
                const bool speechNow = ps_get_in_speech(decoder) != 0;
                if (!failed && inSpeech && !speechNow) {
                    // A pause: keep what was said and listen on in a new utterance.
                    ps_end_utt(decoder);
                    // The text is fetched between closing one utterance and starting the next,
                    // which begins with none. If "hello" was kept and "world" has just ended, this
                    // gives "hello world".
                    kept = joined(kept, hypothesis(decoder, separator), separator);
                    failed = ps_start_utt(decoder) < 0;
                }
                inSpeech = speechNow;
                const QString text = joined(
                        kept, failed ? QString() : hypothesis(decoder, separator), separator);
                if (!failed && text != reported) {
                    reported = text;
                    report(Result{text, false}, std::nullopt);
                }
            }
            if (ended && !failed) {
                // Closing the utterance completes its search, so the final text may differ from
                // the last partial one. It is sent even when empty.
                ps_end_utt(decoder);
                report(Result{joined(kept, hypothesis(decoder, separator), separator), true},
                       std::nullopt);
                break;
            }
        }
        // A failure is reported in place of a final text; a cancelled session gets neither.
        if (failed)
            report(std::nullopt, QStringLiteral("the speech decoder failed"));
        // Every way out of the loop comes through here. The decoder keeps its own reference to the
        // configuration, so both are released.
        ps_free(decoder);
        cmd_ln_free_r(config);
    });
    return task;
}

} // namespace nimbra
