#pragma once

#include "platform/Errors.h"

#include <QString>

#include <variant>

namespace nimbra {

// Why a picture could not be turned into a bounded JPEG.
struct PhotoNormalizationError {
    enum class Kind {
        inputTooLarge,
        invalidImage,
        invalidDimensions,
        outputTooLarge,
        encodingFailed
    };
    Kind kind = Kind::invalidImage;

    static PhotoNormalizationError inputTooLarge() { return {Kind::inputTooLarge}; }
    static PhotoNormalizationError invalidImage() { return {Kind::invalidImage}; }
    static PhotoNormalizationError invalidDimensions() { return {Kind::invalidDimensions}; }
    static PhotoNormalizationError outputTooLarge() { return {Kind::outputTooLarge}; }
    static PhotoNormalizationError encodingFailed() { return {Kind::encodingFailed}; }

    // What the user sees.
    QString description() const;
    bool operator==(const PhotoNormalizationError &) const = default;
};

// A failure of the normaliser itself, or of the file system underneath (reading the picture,
// making the session folder), passed on unchanged.
using PhotoNormalizationFailure = std::variant<PhotoNormalizationError, FileSystemError>;
QString description(const PhotoNormalizationFailure &failure);

} // namespace nimbra
