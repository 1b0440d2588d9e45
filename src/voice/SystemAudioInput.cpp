/*
 * Captures the default input device and passes its sound to the tap. chooseFormat() sets m_device
 * and m_format as a pair, start() opens a source with them, and each readyRead then runs
 * readAvailable(), which converts the bytes by the same m_format.
 */
#include "voice/SystemAudioInput.h"

#include <QAudioSource>
#include <QMediaDevices>

#include <cstring>

namespace nimbra {

SystemAudioInput::SystemAudioInput() = default;

SystemAudioInput::~SystemAudioInput()
{
    stop();
}

void SystemAudioInput::chooseFormat()
{
    m_device = QMediaDevices::defaultAudioInput();
    // Cleared first, so that without a device the format stays invalid; inputFormat() then returns
    // an empty Format and start() an error.
    m_format = {};
    if (m_device.isNull())
        return;
    // Mono floats at the decoder's rate where the device offers them; else its own format.
    QAudioFormat wanted;
    wanted.setSampleRate(16000);
    wanted.setChannelCount(1);
    wanted.setSampleFormat(QAudioFormat::Float);
    m_format = m_device.isFormatSupported(wanted) ? wanted : m_device.preferredFormat();
}

AudioInput::Format SystemAudioInput::inputFormat()
{
    chooseFormat();
    if (m_device.isNull() || !m_format.isValid())
        return {};
    return {double(m_format.sampleRate()), m_format.channelCount()};
}

tl::expected<void, QString> SystemAudioInput::start()
{
    if (m_source)
        return {};
    // A pair already chosen by inputFormat() is kept, so the samples come at the rate the caller
    // was told.
    if (m_device.isNull() || !m_format.isValid())
        chooseFormat();
    if (m_device.isNull() || !m_format.isValid())
        return tl::unexpected(QStringLiteral("no audio input device"));
    m_source = std::make_unique<QAudioSource>(m_device, m_format);
    m_stream = m_source->start();
    if (!m_stream || m_source->error() != QAudio::NoError) {
        // The error is read before the source that holds it is destroyed. Resetting the source
        // keeps isRunning() false and lets a later start() try again.
        const QString why = QStringLiteral("the audio input did not start (error %1)")
                                    .arg(int(m_source->error()));
        m_source.reset();
        m_stream = nullptr;
        return tl::unexpected(why);
    }
    // With the source as context, the connection ends when the source is destroyed.
    QObject::connect(m_stream, &QIODevice::readyRead, m_source.get(), [this] { readAvailable(); });
    return {};
}

void SystemAudioInput::stop()
{
    if (!m_source)
        return;
    m_source->stop();
    m_source.reset();
    m_stream = nullptr;
}

void SystemAudioInput::readAvailable()
{
    if (!m_stream)
        return;
    // Read even when no tap is installed, so a tap set later does not receive old sound.
    const QByteArray bytes = m_stream->readAll();
    const int frameBytes = m_format.bytesPerFrame();
    if (frameBytes <= 0 || !m_tap)
        return;
    const qsizetype frames = bytes.size() / frameBytes;
    m_samples.resize(size_t(frames));
    for (qsizetype i = 0; i < frames; ++i) {
        // Stepping by whole frames passes over the other channels: 16-bit stereo has 4-byte
        // frames, so samples are read at bytes 0, 4, 8.
        const char *frame = bytes.constData() + i * frameBytes;
        m_samples[size_t(i)] = m_format.normalizedSampleValue(frame);
    }
    m_tap(m_samples.data(), frames);
}

} // namespace nimbra
