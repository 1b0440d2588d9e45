#pragma once

#include "assistant/LocalIntegrationError.h"
#include "assistant/WindowText.h"

#include <QImage>
#include <QList>

#include <tl/expected.hpp>

namespace nimbra {

// Reads the lines of text on a picture: Chinese first, then English.
class TextRecognizer {
public:
    virtual ~TextRecognizer() = default;
    // Every line found, in no particular order; an empty list when the picture holds none.
    // Safe to call from several threads at once.
    virtual tl::expected<QList<TextObservation>, TextRecognitionError> recognize(
            const QImage &image) const = 0;
};

// Tesseract with its Simplified Chinese and English models. One engine per thread, made on the
// thread's first recognition and kept for the thread's life: making one takes longer than a
// reading, and an engine must never be shared between threads.
class TesseractTextRecognizer : public TextRecognizer {
public:
    // `dataFolder` empty: the engine's own default.
    explicit TesseractTextRecognizer(QString dataFolder = {});

    tl::expected<QList<TextObservation>, TextRecognitionError> recognize(
            const QImage &image) const override;

private:
    QString m_dataFolder;
};

} // namespace nimbra
