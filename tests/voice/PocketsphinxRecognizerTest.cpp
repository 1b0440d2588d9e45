// The offline recogniser on real speech: English made by espeak-ng, decoded by pocketsphinx with
// Debian's US English model.
#include "voice/PocketsphinxRecognizer.h"

#include "platform/JobPool.h"
#include "VoiceTestSupport.h"
#include "support/TestSupport.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <vector>

using namespace nimbra;
using namespace nimbra::test;

namespace {

constexpr int decodeWaitMs = 120000; // decoding is slow on a loaded machine under sanitizers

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
    bool hasFinal() const { return !results.empty() && results.back().isFinal; }
};

// Feeds the sound in the microphone's 512-frame buffers.
void feed(SpeechRecognitionTask &task, const std::vector<float> &samples)
{
    for (size_t at = 0; at < samples.size(); at += 512)
        task.append(samples.data() + at, qsizetype(std::min<size_t>(512, samples.size() - at)));
}

} // namespace

TEST(PocketsphinxRecognizer, OffersOnlyLocalesWithAnInstalledModel)
{
    JobPool jobs;
    PocketsphinxRecognizer recognizer(jobs);
    EXPECT_TRUE(recognizer.isAvailable(QStringLiteral("en-US")));
    for (const char *locale : {"zh-CN", "fr-FR", "", "../en-us", "en-us/../en-us"}) {
        SCOPED_TRACE(locale);
        EXPECT_FALSE(recognizer.isAvailable(QString::fromUtf8(locale)));
        Reports reports;
        EXPECT_EQ(recognizer.start(QString::fromUtf8(locale), 16000, reports.handler()), nullptr);
    }
    QTemporaryDir empty;
    PocketsphinxRecognizer elsewhere(jobs, empty.path());
    EXPECT_FALSE(elsewhere.isAvailable(QStringLiteral("en-US")));
}

TEST(PocketsphinxRecognizer, KeepsTheSessionsTextAcrossPausesAndEndsOnlyWithTheAudio)
{
    // Words this synthetic voice and the general US English model agree on.
    const Sound first = speakEnglish(QStringLiteral("yes"));
    const Sound second = speakEnglish(QStringLiteral("hello world"));
    ASSERT_EQ(first.sampleRate, second.sampleRate);
    ASSERT_GT(first.samples.size(), 2000u);
    // Two utterances with a second of silence around them, as a microphone would hear them.
    std::vector<float> audio(size_t(first.sampleRate / 2), 0.0f);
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
                return !reports.results.empty()
                        && reports.results.back().text.contains(QStringLiteral("world"));
            },
            decodeWaitMs))
            << (reports.results.empty() ? std::string("no result")
                                        : reports.results.back().text.toStdString());
    for (const auto &result : reports.results)
        EXPECT_FALSE(result.isFinal) << result.text.toStdString();

    task->endAudio();
    ASSERT_TRUE(test::waitUntil([&] { return reports.hasFinal(); }, decodeWaitMs));
    const QString text = reports.results.back().text;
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
    task->cancel();
    feed(*task, sound.samples);
    task->endAudio();
    ASSERT_TRUE(jobs.waitForAll(std::chrono::milliseconds(decodeWaitMs)));
    QCoreApplication::processEvents();
    EXPECT_TRUE(reports.results.empty());
    EXPECT_TRUE(reports.errors.isEmpty());

    // Dropping a running session is its end too; nothing reaches the handler afterwards.
    task = recognizer.start(QStringLiteral("en-US"), sound.sampleRate, reports.handler());
    feed(*task, sound.samples);
    task.reset();
    ASSERT_TRUE(jobs.waitForAll(std::chrono::milliseconds(decodeWaitMs)));
    QCoreApplication::processEvents();
    EXPECT_TRUE(reports.results.empty());
}
