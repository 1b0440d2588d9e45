#pragma once

#include <QString>

namespace nimbra {

// Reads replies aloud with the runtime project's local speech model.
class LocalSpeechController {
public:
    // The speech model's public repository, and its folder in the hub cache (kept as written, so
    // a change of the repository shows up as a change here too).
    static inline const QString modelID
            = QStringLiteral("mlx-community/Qwen3-TTS-12Hz-0.6B-CustomVoice-4bit");
    static inline const QString modelCacheFolder
            = QStringLiteral("models--mlx-community--Qwen3-TTS-12Hz-0.6B-CustomVoice-4bit");

    // True when a snapshot in ~/.cache/huggingface/hub holds the model's configuration and
    // weights. Looks only under the home folder, whatever HF_HUB_CACHE or HF_HOME say; only reads
    // the file system, so it is safe on any thread.
    static bool modelIsDownloaded();
};

} // namespace nimbra
