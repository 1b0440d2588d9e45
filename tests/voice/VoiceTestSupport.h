#pragma once

// What the voice tests share: a runtime project with the stand-in speech worker, the speech model's
// snapshot, playback that only records, and real English speech from espeak-ng.
#include "support/TestSupport.h"
#include "voice/LocalSpeechController.h"
#include "voice/SpeechPlayback.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <memory>
#include <utility>
#include <vector>
#include "BuildPaths.h"

namespace nimbra::test {

// Records what it was asked to play; the test ends the playback.
class RecordingPlayback final : public SpeechPlayback {
public:
    struct Log {
        QStringList files;
        QList<float> rates;
        QList<QByteArray> contents; // the file as it was when playback began
        int stops = 0;
        bool refuseStart = false;
        QPointer<SpeechPlayback> current;
    };
    explicit RecordingPlayback(std::shared_ptr<Log> log) : m_log(std::move(log)) { }
    bool start(const QString &file, float rate) override
    {
        m_log->files.append(file);
        m_log->rates.append(rate);
        m_log->contents.append(readAll(file));
        m_log->current = this;
        return !m_log->refuseStart;
    }
    void stop() override { ++m_log->stops; }
    void finish(Outcome outcome) { emit ended(outcome); }

private:
    std::shared_ptr<Log> m_log;
};

inline void layOutModel(const ScratchHome &home)
{
    const QString snapshot = home.filePath(QStringLiteral(".cache/huggingface/hub/")
                                           + LocalSpeechController::modelCacheFolder
                                           + QStringLiteral("/snapshots/0123abc"));
    QDir().mkpath(snapshot);
    writeAll(snapshot + QStringLiteral("/config.json"), "{}");
    writeAll(snapshot + QStringLiteral("/model.safetensors"), "w");
}

// A runtime project holding only what the worker's launch needs: the environment's python (the
// system's) and scripts/tts_worker.py, the stand-in's own or a scripted one.
inline QString makeProject(const ScratchHome &home, const QByteArray &workerScript = {})
{
    const QString root = home.filePath(QStringLiteral("project"));
    QDir().mkpath(root + QStringLiteral("/.venv/bin"));
    QDir().mkpath(root + QStringLiteral("/scripts"));
    QFile::link(QStringLiteral("/usr/bin/python3"), root + QStringLiteral("/.venv/bin/python"));
    const QString worker = root + QStringLiteral("/scripts/tts_worker.py");
    if (workerScript.isEmpty())
        QFile::copy(QStringLiteral(NIMBRA_SOURCE_DIR "/runtime-project/scripts/tts_worker.py"),
                    worker);
    else
        writeAll(worker, workerScript);
    return root;
}

// Duration in seconds and peak amplitude (0..1) of a sound file, as sox measures them.
inline std::pair<double, double> soxFacts(const QString &file)
{
    QProcess sox;
    sox.setProcessChannelMode(QProcess::MergedChannels);
    sox.start(QStringLiteral("sox"), {file, QStringLiteral("-n"), QStringLiteral("stat")});
    sox.waitForFinished(-1);
    double duration = 0, peak = 0;
    for (const QByteArray &line : sox.readAll().split('\n')) {
        const QList<QByteArray> parts = line.split(':');
        if (parts.size() != 2)
            continue;
        if (parts[0].trimmed() == "Length (seconds)")
            duration = parts[1].trimmed().toDouble();
        else if (parts[0].trimmed() == "Maximum amplitude")
            peak = parts[1].trimmed().toDouble();
    }
    return {duration, peak};
}

struct Sound {
    double sampleRate = 0;
    std::vector<float> samples;
};

// Speaks `text` with espeak-ng (text on its standard input) and reads the 16-bit mono WAV back.
inline Sound speakEnglish(const QString &text)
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
    const QByteArray wav = readAll(file);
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

} // namespace nimbra::test
