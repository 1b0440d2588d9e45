// The offline recogniser on real speech: English made by espeak-ng, decoded by pocketsphinx with
// Debian's US English model.
#include "voice/PocketsphinxRecognizer.h"

#include "platform/JobPool.h"
#include "VoiceTestSupport.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <vector>

using namespace nimbra;
using namespace nimbra::test;

namespace {

// Checks which locales the recogniser offers for the model files it finds, and what a session
// reports from its first sound to its end. start returns a task, or null for a locale without a
// model; feed gives it samples, and endAudio, cancel or dropping the task ends the session.
// Reports gathers what the handler receives, in order. Decoding runs in the job pool, so a test
// must wait for a report or for the jobs to end before it judges the outcome.
constexpr int decodeWaitMs = 120000; // decoding is slow on a loaded machine under sanitizers

// The handler captures this, so a Reports object must stay in place until its session can report
// no more.
struct Reports {
    std::vector<SpeechRecognizer::Result> results;
    QStringList errors;
    SpeechRecognizer::Handler handler()
    {
        return [this](std::optional<SpeechRecognizer::Result> result,
                      std::optional<QString> error) {
            if (result)
                results.push_back(*result);
            if (error)
                errors.append(*error);
        };
    }
    // Looks at the last report only, so a final result followed by another report would not count.
    bool hasFinal() const { return !results.empty() && results.back().isFinal; }
};

// Feeds the sound in the microphone's 512-frame buffers.
void feed(SpeechRecognitionTask &task, const std::vector<float> &samples)
{
    // The last piece holds what is left: 1300 samples go out as 512, 512 and 276. There is no
    // delay between pieces, so the sound arrives faster than it would from a microphone.
    for (size_t at = 0; at < samples.size(); at += 512)
        task.append(samples.data() + at, qsizetype(std::min<size_t>(512, samples.size() - at)));
}

} // namespace

TEST(PocketsphinxRecognizer, OffersOnlyLocalesWithAnInstalledModel)
{
    JobPool jobs;
    PocketsphinxRecognizer recognizer(jobs);
    EXPECT_TRUE(recognizer.isAvailable(QStringLiteral("en-US")));
    // The last entry would resolve to the English model's own folder if it were used as a path, so
    // it shows that the locale is not simply joined to one. The zh-CN entry needs a machine
    // without a Chinese model.
    for (const char *locale : {"zh-CN", "fr-FR", "", "../en-us", "en-us/../en-us"}) {
        SCOPED_TRACE(locale);
        EXPECT_FALSE(recognizer.isAvailable(QString::fromUtf8(locale)));
        Reports reports;
        EXPECT_EQ(recognizer.start(QString::fromUtf8(locale), 16000, reports.handler()), nullptr);
    }
    // The same locale is refused when the recogniser is given an empty folder, so the folders
    // passed in replace the default ones.
    QTemporaryDir empty;
    PocketsphinxRecognizer elsewhere(jobs, {empty.path()});
    EXPECT_FALSE(elsewhere.isAvailable(QStringLiteral("en-US")));
}

TEST(PocketsphinxRecognizer, FindsAChineseModelInTheDataOrTheSystemFolder)
{
    // Files below the two model folders, "data/..." (the user's) and "system/..."; a folder
    // holding "mdef" is an acoustic model. Only presence is looked at, so empty files serve.
    struct Case {
        const char *name;
        std::vector<const char *> files;
        bool available;
    };
    // A model is complete when one folder holds its acoustic model, language model and dictionary
    // together. Spellings with a hyphen or an underscore are accepted, as are .lm or .lm.bin and
    // .dic or .dict. An incomplete set in the data folder does not hide a complete one in the
    // system folder, and parts from the two are not combined.
    const Case cases[] = {
            {"the CMU Sphinx release unpacked in the data folder",
             {"data/zh-cn/zh_cn.cd_cont_5000/mdef", "data/zh-cn/zh_cn.lm.bin",
              "data/zh-cn/zh_cn.dic"},
             true},
            {"the system's layout in the system folder",
             {"system/zh-cn/zh-cn/mdef", "system/zh-cn/zh-cn.lm.bin",
              "system/zh-cn/cmudict-zh-cn.dict"},
             true},
            {"a complete system model beside an incomplete one of the user's",
             {"data/zh-cn/zh_cn.lm.bin", "system/zh-cn/zh_cn/mdef", "system/zh-cn/zh_cn.lm",
              "system/zh-cn/zh_cn.dict"},
             true},
            {"no dictionary",
             {"data/zh-cn/zh_cn.cd_cont_5000/mdef", "data/zh-cn/zh_cn.lm.bin"},
             false},
            {"an acoustic folder without its model",
             {"data/zh-cn/zh_cn.cd_cont_5000/means", "data/zh-cn/zh_cn.lm.bin",
              "data/zh-cn/zh_cn.dic"},
             false},
            {"halves in the two folders",
             {"data/zh-cn/zh_cn.cd_cont_5000/mdef", "system/zh-cn/zh_cn.lm.bin",
              "system/zh-cn/zh_cn.dic"},
             false},
            {"another language's model",
             {"data/en-us/en-us/mdef", "data/en-us/en-us.lm.bin", "data/en-us/cmudict-en-us.dict"},
             false},
            {"nothing", {}, false},
    };
    JobPool jobs;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root;
        for (const char *file : c.files) {
            const QString path = root.filePath(QString::fromUtf8(file));
            // Opening a file for writing does not create its parent folders, so they are made
            // first.
            QDir().mkpath(QFileInfo(path).path());
            test::writeAll(path, "");
        }
        PocketsphinxRecognizer recognizer(
                jobs,
                {root.filePath(QStringLiteral("data")), root.filePath(QStringLiteral("system"))});
        EXPECT_EQ(recognizer.isAvailable(QStringLiteral("zh-CN")), c.available);
        // For this locale the two answers must be opposites in every row.
        EXPECT_EQ(recognizer.lacksModel(QStringLiteral("zh-CN")), !c.available);
    }
}

TEST(PocketsphinxRecognizer, KeepsTheSessionsTextAcrossPausesAndEndsOnlyWithTheAudio)
{
    // Words this synthetic voice and the general US English model agree on.
    const Sound first = speakEnglish(QStringLiteral("yes"));
    const Sound second = speakEnglish(QStringLiteral("hello world"));
    // The sounds are joined into one stream under a single rate, so a difference would distort the
    // second one.
    ASSERT_EQ(first.sampleRate, second.sampleRate);
    ASSERT_GT(first.samples.size(), 2000u);
    // Two utterances with a second of silence around them, as a microphone would hear them.
    std::vector<float> audio(size_t(first.sampleRate / 2), 0.0f);
    // The lead-in is half a second and the two later gaps a full one: at 16000 Hz that is 8000
    // zeros, then 16000 each time.
    audio.insert(audio.end(), first.samples.begin(), first.samples.end());
    audio.insert(audio.end(), size_t(first.sampleRate), 0.0f);
    audio.insert(audio.end(), second.samples.begin(), second.samples.end());
    audio.insert(audio.end(), size_t(first.sampleRate), 0.0f);

    JobPool jobs;
    PocketsphinxRecognizer recognizer(jobs);
    Reports reports;
    auto task = recognizer.start(QStringLiteral("en-US"), first.sampleRate, reports.handler());
    ASSERT_NE(task, nullptr);
    feed(*task, audio);
    // Both utterances are heard, the pause between them ends nothing.
    ASSERT_TRUE(test::waitUntil(
            [&] {
                // "world" occurs only in the second utterance, so its arrival proves that the
                // session went on after the pause.
                return !reports.results.empty()
                        && reports.results.back().text.contains(QStringLiteral("world"));
            },
            decodeWaitMs))
            << (reports.results.empty() ? std::string("no result")
                                        : reports.results.back().text.toStdString());
    // The audio has not been ended yet, so no result may be final.
    for (const auto &result : reports.results)
        EXPECT_FALSE(result.isFinal) << result.text.toStdString();

    task->endAudio();
    ASSERT_TRUE(test::waitUntil([&] { return reports.hasFinal(); }, decodeWaitMs));
    // The final report may repeat the text of the last partial one, which is why the loop at the
    // end leaves it out.
    const QString text = reports.results.back().text;
    // The space after "yes" shows that the first utterance was kept and joined to the second, not
    // replaced by it.
    EXPECT_TRUE(text.startsWith(QStringLiteral("yes "))) << text.toStdString();
    EXPECT_TRUE(text.endsWith(QStringLiteral("hello world"))) << text.toStdString();
    EXPECT_TRUE(reports.errors.isEmpty());
    // Every report carries the whole text so far.
    for (size_t i = 1; i + 1 < reports.results.size(); ++i)
        EXPECT_NE(reports.results[i].text, reports.results[i - 1].text);
}

TEST(PocketsphinxRecognizer, ACancelledSessionReportsNothingMore)
{
    const Sound sound = speakEnglish(QStringLiteral("hello world"));
    JobPool jobs;
    PocketsphinxRecognizer recognizer(jobs);
    Reports reports;
    auto task = recognizer.start(QStringLiteral("en-US"), 48000, reports.handler());
    ASSERT_NE(task, nullptr);
    // Cancelled before any sound, so the calls that follow also show that a cancelled task still
    // accepts samples and an end.
    task->cancel();
    feed(*task, sound.samples);
    task->endAudio();
    ASSERT_TRUE(jobs.waitForAll(std::chrono::milliseconds(decodeWaitMs)));
    // Reports may still be queued for this thread when the jobs are done. Without this call an
    // unwanted one would go unseen and the checks below would pass wrongly.
    QCoreApplication::processEvents();
    EXPECT_TRUE(reports.results.empty());
    EXPECT_TRUE(reports.errors.isEmpty());

    // Dropping a running session is its end too; nothing reaches the handler afterwards.
    task = recognizer.start(QStringLiteral("en-US"), sound.sampleRate, reports.handler());
    feed(*task, sound.samples);
    // Dropped straight after feeding, with neither endAudio nor cancel, so decoding may still be
    // under way.
    task.reset();
    ASSERT_TRUE(jobs.waitForAll(std::chrono::milliseconds(decodeWaitMs)));
    QCoreApplication::processEvents();
    // The same Reports object served both sessions, so it must still be empty after the second.
    EXPECT_TRUE(reports.results.empty());
}
