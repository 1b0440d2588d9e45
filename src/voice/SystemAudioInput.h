#pragma once

#include "voice/VoiceCallServices.h"

#include <QAudioDevice>
#include <QAudioFormat>

#include <memory>

class QAudioSource;
class QIODevice;

namespace nimbra {

// The default microphone through Qt Multimedia. Samples are read on the main thread as they
// arrive and handed to the tap as mono 32-bit floats (the first channel).
class SystemAudioInput final : public AudioInput {
public:
    SystemAudioInput();
    ~SystemAudioInput() override;

    Format inputFormat() override;
    void installTap(Tap tap) override { m_tap = std::move(tap); }
    void removeTap() override { m_tap = nullptr; }
    tl::expected<void, QString> start() override;
    void stop() override;
    bool isRunning() const override { return m_source != nullptr; }

private:
    void chooseFormat();
    void readAvailable();

    QAudioDevice m_device;
    QAudioFormat m_format;
    std::unique_ptr<QAudioSource> m_source;
    QIODevice *m_stream = nullptr;
    Tap m_tap;
    std::vector<float> m_samples;
};

} // namespace nimbra
