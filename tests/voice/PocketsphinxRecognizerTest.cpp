// The offline recogniser on real speech: English made by espeak-ng, decoded by pocketsphinx with
// Debian's US English model.
#include "voice/PocketsphinxRecognizer.h"

#include "platform/JobPool.h"
#include "support/TestSupport.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <vector>

using namespace nimbra;

namespace {

constexpr int decodeWaitMs = 120000; // decoding is slow on a loaded machine under sanitizers

struct Sound {
    double sampleRate = 0;
    std::vector<float> samples;
};

// Speaks `text` with espeak-ng (text on its standard input) and reads the 16-bit mono WAV back.
Sound speak(const QString &text)
{
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("speech.wav"));
    QProcess espeak;
    espeak.start(QStringLiteral("espeak-ng"),
                 {QStringLiteral("-v"), QStringLiteral("en-us"), QStringLiteral("-s"),
                  QStringLiteral("160"), QStringLiteral("-w"), file, QStringLiteral("--stdin")});
    espeak.write(text.toUtf8());
    espeak.closeWriteChannel();
    espeak.waitForFinished(-1);
    const QByteArray wav = test::readAll(file);
    Sound sound;
    // RIFF chunks after the 12-byte header: "fmt " for the rate, "data" for the samples.
    for (qsizetype at = 12; at + 8 <= wav.size();) {
        const QByteArray id = wav.mid(at, 4);
        const auto size = qsizetype(qFromLittleEndian<quint32>(wav.constData() + at + 4));
        const qsizetype body = at + 8;
        if (id == "fmt " && size >= 16)
            sound.sampleRate = qFromLittleEndian<quint32>(wav.constData() + body + 4);
        if (id == "data") {
            const qsizetype count = std::min(size, wav.size() - body) / 2;
            for (qsizetype i = 0; i < count; ++i)
                sound.samples.push_back(
                        float(qFromLittleEndian<qint16>(wav.constData() + body + 2 * i)) / 32768.f);
        }
        at = body + size + (size & 1);
    }
    return sound;
}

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
    const Sound first = speak(QStringLiteral("yes"));
    const Sound second = speak(QStringLiteral("hello world"));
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
    const Sound sound = speak(QStringLiteral("hello world"));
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
